#!/usr/bin/env bash
# What a management tool relies on, tried on the default installation with the real installer in
# a throw-away prefix of its own: the winget manifest's own switches (read from the generated
# manifest, never retyped here), its success and expected return codes, its apps-and-features
# entry against the Uninstall entry the run writes, a busy run, an update rolled back, the quiet
# uninstall command that entry holds, the Intune detection rule after every run, and the
# commands of the README's deployment section, taken from the README itself, run one after the
# other as an administrator would copy them.
# Usage, inside a throw-away prefix with the stand-ins registered:
#   en-prefijo-propio.sh --sustitutos <bin> <template prefix> \
#     bash contrato.sh <bin> <manifest folder> <README.md> <python3>
set -euo pipefail
[ "${TAVELORA_PREFIJO_PROPIO:-}" = 1 ] || { echo "solo en un prefijo propio" >&2; exit 2; }
bin="$(cd "$1" && pwd)"
manifiesto="$(cd "$2" && pwd)"
readme="$3"
python="$4"
herramienta="$(dirname "$(realpath "$0")")/../../herramientas/winget/manifiesto.py"

falla() { echo "FALLO: $*"; exit 1; }
valor() { "$python" "$herramienta" valor "$manifiesto" "$@"; }
consulta() {
  local texto
  if texto="$(wine reg query "$@" 2>/dev/null)"; then tr -d '\r' <<<"$texto"; fi
}
# One REG_SZ value of a key, or nothing.
valor_registro() {  # key, value
  consulta "$1" /v "$2" | sed -n "s/^ *$2 *REG_SZ *//p"
}
c="$WINEPREFIX/drive_c"
instalacion="$c/Program Files/TaveloraNativo"
servicio='HKLM\SYSTEM\CurrentControlSet\Services\TaveloraNativoUac'

# What the manifest says.
silencioso="$(valor installer InstallerSwitches.Silent)"
[ "$(valor installer InstallerSwitches.SilentWithProgress)" = "$silencioso" ] ||
  falla "SilentWithProgress no es el modo silencioso"
registro_switch="$(valor installer InstallerSwitches.Log)"
mapfile -t exitos < <(valor installer InstallerSuccessCodes 2>/dev/null || true)
exitos+=(0)  # winget's own success code, which the schema keeps out of the list
mapfile -t esperados < <(valor installer ExpectedReturnCodes | "$python" -c '
import json, sys
for linea in sys.stdin:
    d = json.loads(linea)
    print(d["InstallerReturnCode"], d["ReturnResponse"])')
producto="$(valor installer ProductCode)"
nombre="$(valor installer AppsAndFeaturesEntries.0.DisplayName)"
editor="$(valor installer AppsAndFeaturesEntries.0.Publisher)"
mostrada="$(valor installer AppsAndFeaturesEntries.0.DisplayVersion)"
[ "$nombre" = "$(valor locale PackageName)" ] && [ "$editor" = "$(valor locale Publisher)" ] ||
  falla "el nombre o el editor de la entrada no son los del paquete"
sha="$(valor installer Installers.0.InstallerSha256)"
[ "$sha" = "$(sha256sum "$bin/TaveloraNativoInstalar.exe" | cut -d' ' -f1 | tr a-f A-F)" ] ||
  falla "el SHA-256 del manifiesto no es el del instalador de la compilación"
clave="HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$producto"

# A command line as Windows splits the simple ones used here: words apart by spaces, double
# quotes around a word, backslashes as they are. "palabras" prints one word per line, "resto"
# what follows the first word.
partir() {  # palabras|resto, text
  "$python" - "$1" "$2" <<'FIN'
import sys
modo, texto = sys.argv[1], sys.argv[2]
palabras, actual, dentro, hay, fin_primera = [], "", False, False, None
for i, ch in enumerate(texto):
    if ch == '"':
        dentro, hay = not dentro, True
    elif ch in " \t" and not dentro:
        if hay:
            palabras.append(actual)
            if fin_primera is None:
                fin_primera = i
        actual, hay = "", False
    else:
        actual, hay = actual + ch, True
if hay:
    palabras.append(actual)
print("\n".join(palabras) if modo == "palabras" else
      ("" if fin_primera is None else texto[fin_primera:].strip()))
FIN
}
palabras() { partir palabras "$1"; }
# Runs a Windows command line through the stand-in launcher (options before "--"); the exit code
# goes to $codigo.
correr() {  # launcher options..., --, program, switches text
  local lanzador=() programa switches
  while [ "$1" != "--" ]; do lanzador+=("$1"); shift; done
  programa="$2"
  switches="$3"
  local argumentos=()
  mapfile -t argumentos < <(palabras "$switches")
  set +e
  wine "$bin/LanzadorSustitutos.exe" "${lanzador[@]}" -- "$programa" "${argumentos[@]}" \
    </dev/null >/dev/null 2>&1
  codigo=$?
  set -e
}
es_exito() {
  local e
  for e in "${exitos[@]}"; do [ "$e" = "$1" ] && return 0; done
  return 1
}
# The Intune rule as data, evaluated as Intune does: the key in the view it names, the value
# compared as a version with the rule's operator. Prints the detected version, or nothing.
detectada() {
  local regla="$manifiesto/deteccion-intune.json" ruta vista actual
  ruta="$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["keyPath"])' "$regla")"
  vista="$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["check32BitOn64System"])' "$regla")"
  [ "$vista" = False ] || falla "la regla no mira la vista de 64 bits"
  actual="$(consulta "$ruta" /reg:64 /v DisplayVersion | sed -n 's/^ *DisplayVersion *REG_SZ *//p')"
  [ -n "$actual" ] || return 0
  "$python" - "$regla" "$actual" <<'EOF'
import json, sys
regla = json.load(open(sys.argv[1]))
assert regla["valueName"] == "DisplayVersion" and regla["detectionType"] == "version"
def v(t):
    partes = [int(p) for p in t.split(".")]
    return partes + [0] * (4 - len(partes))
a, b = v(sys.argv[2]), v(regla["detectionValue"])
ok = {"equal": a == b, "notEqual": a != b, "greaterThan": a > b,
      "greaterThanOrEqual": a >= b, "lessThan": a < b, "lessThanOrEqual": a <= b}[regla["operator"]]
if ok:
    print(sys.argv[2])
EOF
}
# procesos: the processes of this prefix only.
source "$(dirname "$(realpath "$0")")/../../herramientas/wine/procesos-del-prefijo.sh"
instalada_completa() {  # what went before
  [ -f "$instalacion/agente/TaveloraAgente.exe" ] || falla "$1: no está la copia del agente"
  for _ in $(seq 50); do
    wine sc query TaveloraNativoUac 2>/dev/null | tr -d '\r' | grep -q RUNNING && return 0
    sleep 0.2
  done
  falla "$1: el servicio no está en marcha"
}

# 1. The manifest's install: its silent and log switches, as winget puts them together.
echo "1. instalar con los interruptores del manifiesto"
registro_winget='C:\winget-instalar.log'
correr -- "$bin/TaveloraNativoInstalar.exe" "$silencioso ${registro_switch//<LOGPATH>/$registro_winget}"
es_exito "$codigo" || falla "la instalación con los interruptores del manifiesto terminó con $codigo"
grep -q 'actualización: puesta' "$c/winget-instalar.log" || falla "el registro pedido no tiene la instalación"
instalada_completa "instalación del manifiesto"
[ "$(valor_registro "$clave" DisplayName)" = "$nombre" ] || falla "DisplayName: $(consulta "$clave")"
[ "$(valor_registro "$clave" Publisher)" = "$editor" ] || falla "Publisher: $(consulta "$clave")"
[ "$(valor_registro "$clave" DisplayVersion)" = "$mostrada" ] || falla "DisplayVersion: $(consulta "$clave")"
[ "$(detectada)" = "$mostrada" ] || falla "la regla de detección no ve la instalación"

# 2. A second run while the first holds the lock: the first waits for an agent that ignores the
# close request (10 s), the second answers "busy", and the manifest lists that code.
echo "2. una segunda corrida mientras la primera tiene el cerrojo"
wine taskkill /F /IM TaveloraAgente.exe >/dev/null 2>&1 || true
echo '{"ignoraCerrar": true}' >"$instalacion/agente/comportamiento.json"
wine "C:\\Program Files\\TaveloraNativo\\agente\\TaveloraAgente.exe" --prueba-instalador10 \
  </dev/null >/dev/null 2>&1 &
for _ in $(seq 50); do [ -n "$(procesos 'TaveloraNativo.agente.TaveloraAgente.exe')" ] && break; sleep 0.2; done
[ -n "$(procesos 'TaveloraNativo.agente.TaveloraAgente.exe')" ] || falla "el agente terco no arrancó"
sleep 1
registro_primera="$c/winget-primera.log"
rm -f "$registro_primera"
( correr -- "$bin/TaveloraNativoInstalar.exe" \
    "$silencioso ${registro_switch//<LOGPATH>/C:\\winget-primera.log}"; echo "$codigo" >"$c/primera.codigo" ) &
primera=$!
for _ in $(seq 450); do grep -q 'instalación: paso cerrar.' "$registro_primera" 2>/dev/null && break; sleep 0.2; done
grep -q 'instalación: paso cerrar.' "$registro_primera" || falla "la primera corrida no llegó a cerrar el agente"
correr -- "$bin/TaveloraNativoInstalar.exe" "$silencioso ${registro_switch//<LOGPATH>/C:\\winget-segunda.log}"
segunda=$codigo
# The agents the first run starts once it has ended the stubborn one behave again.
rm -f "$instalacion/agente/comportamiento.json"
wait "$primera"
[ "$(cat "$c/primera.codigo")" = 0 ] || falla "la primera corrida terminó con $(cat "$c/primera.codigo")"
[ "$segunda" = 170 ] || falla "la segunda corrida terminó con $segunda: $(tail -n 1 "$c/winget-segunda.log")"
printf '%s\n' "${esperados[@]}" | grep -qx '170 installInProgress' ||
  falla "el manifiesto no lista 170 como installInProgress: ${esperados[*]}"
[ "$(detectada)" = "$mostrada" ] || falla "la regla de detección no ve la instalación tras el 170"

# 3. An update that fails once the Uninstall entry is written is rolled back: the entry and the
# rule show the version that is back.
echo "3. una actualización que falla y vuelve atrás"
correr --fallo-valor RegCreateKeyExW 1 5 5 --tras 'instalación: licencias de terceros y código MPL junto al programa.' \
  -- "$bin/TaveloraNativoInstalar-siguiente.exe" \
  "$silencioso $(valor installer InstallerSwitches.Upgrade) ${registro_switch//<LOGPATH>/C:\\winget-vuelta.log}"
[ "$codigo" = 1 ] || falla "la actualización con un fallo terminó con $codigo"
grep -qF 'actualización: vuelta atrás: No se pudo crear la entrada en Programas y características.' \
  "$c/winget-vuelta.log" || falla "sin vuelta atrás: $(tail -n 3 "$c/winget-vuelta.log")"
instalada_completa "vuelta atrás"
[ "$(valor_registro "$clave" DisplayVersion)" = "$mostrada" ] || falla "tras volver atrás: $(consulta "$clave")"
[ "$(detectada)" = "$mostrada" ] || falla "la regla de detección no ve la versión devuelta"

# 4. The Uninstall entry's quiet command removes the installation.
echo "4. QuietUninstallString"
quitar="$(valor_registro "$clave" QuietUninstallString)"
[ -n "$quitar" ] || falla "sin QuietUninstallString"
programa="$(palabras "$quitar" | sed -n 1p)"
correr -- "$programa" "$(partir resto "$quitar")"
[ "$codigo" = 0 ] || falla "QuietUninstallString terminó con $codigo"
[ -z "$(consulta "$clave")" ] || falla "queda la entrada de desinstalación"
[ -z "$(consulta "$servicio")" ] || falla "queda el servicio"
[ -z "$(detectada)" ] || falla "la regla de detección ve la instalación quitada"
# Run from the installed copy, that copy waits for the restart; nothing else of it is left.
[ -z "$(find "$instalacion" -type f ! -name '*.quitar-*' 2>/dev/null)" ] ||
  falla "queda en la carpeta: $(find "$instalacion" -type f)"

# 5. The README's commands, in its order, taken from the first code block of its deployment
# section; as a management tool runs them (LocalSystem in session 0). The downloaded installer
# is the build's; the update's is the next release, which the build makes for the tests.
mapfile -t ordenes < <(awk '/^## Deploying to many machines/ {s=1; next}
  s && /^## / {exit}
  s && /^```/ {if (b) exit; b=1; next}
  s && b && NF {print}' "$readme")
[ ${#ordenes[@]} -eq 3 ] || falla "la sección del README no tiene las tres órdenes: ${ordenes[*]}"
# The next release's installer carries the next version's programs.
siguiente_mostrada="$("$python" "$herramienta" version "$bin/../programas-siguiente/TaveloraAgente.exe")"
for i in 0 1 2; do
  orden="${ordenes[$i]}"
  echo "5. README: $orden"
  programa="$(palabras "$orden" | sed -n 1p)"
  resto="$(partir resto "$orden")"
  case "$i" in
    0) ejecutable="$bin/TaveloraNativoInstalar.exe" ;;
    1) ejecutable="$bin/TaveloraNativoInstalar-siguiente.exe" ;;
    2) ejecutable="$programa" ;;
  esac
  [ "$i" -eq 2 ] || [ "$programa" = TaveloraNativoInstalar.exe ] || falla "orden del README: $orden"
  correr --contexto sistema-sesion-0 -- "$ejecutable" "$resto"
  [ "$codigo" = 0 ] || falla "«$orden» terminó con $codigo"
  registro_orden="$(palabras "$orden" | grep -A1 -x -- --registro | tail -n 1)"
  [ -n "$registro_orden" ] || falla "«$orden» no pide un registro"
  # Wine keeps C:\Windows\Temp in lower case: the file is looked for without regard to case.
  relativa="$(tr '\\' / <<<"${registro_orden#[Cc]:\\}")"
  registro_unix="$(find "$c/" -ipath "$c/$relativa" -print -quit)"
  [ -n "$registro_unix" ] && [ -s "$registro_unix" ] || falla "«$orden» no dejó su registro"
  case "$i" in
    0) instalada_completa "README, instalar"
       [ "$(detectada)" = "$mostrada" ] || falla "README, instalar: la regla no la ve" ;;
    1) instalada_completa "README, actualizar"
       siguiente="${siguiente_mostrada%.0}"
       [ "$(valor_registro "$clave" DisplayVersion)" = "$siguiente" ] || falla "README, actualizar: $(consulta "$clave")"
       # The shipped rule names this build's version; the next release's rule names its own.
       [ -z "$(detectada)" ] || falla "README, actualizar: la regla de esta versión aún la ve" ;;
    2) [ -z "$(consulta "$clave")" ] || falla "README, quitar: queda la entrada"
       [ -z "$(detectada)" ] || falla "README, quitar: la regla aún la ve" ;;
  esac
done
echo "contrato de despliegue: bien"
