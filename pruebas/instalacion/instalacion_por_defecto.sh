#!/usr/bin/env bash
# The default installation (Program Files, the service "TaveloraNativoUac", the account's default
# task, the common Start menu and the public desktop, ProgramData): a first install, an update and
# an uninstall of the real installer through the stand-in launcher, in a throw-away prefix of its
# own, since test installations leave these places alone by design.
# Usage, inside a throw-away prefix with the stand-ins registered:
#   en-prefijo-propio.sh --sustitutos <bin> <template prefix> bash instalacion_por_defecto.sh <bin>
set -euo pipefail
[ "${TAVELORA_PREFIJO_PROPIO:-}" = 1 ] || { echo "solo en un prefijo propio" >&2; exit 2; }
bin="$(cd "$1" && pwd)"

falla() { echo "FALLO: $*"; exit 1; }
consulta() {
  local texto
  if texto="$(wine reg query "$@" 2>/dev/null)"; then tr -d '\r' <<<"$texto"; fi
}
c="$WINEPREFIX/drive_c"
instalacion="$c/Program Files/TaveloraNativo"
registro="$instalacion/instalacion10.log"
usuario="$(wine cmd /c echo %USERNAME% 2>/dev/null | tr -d '\r')"
# Wine keeps the folder in lower case, which a Unix path must match.
tarea="$c/windows/system32/tasks/Tavelora/Inicio automatico nativo - $usuario"
menu="$c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tavelora.lnk"
escritorio="$c/users/Public/Desktop/Tavelora.lnk"
servicio='HKLM\SYSTEM\CurrentControlSet\Services\TaveloraNativoUac'
desinstalar='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TaveloraNativo'
reglas='HKLM\SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy\FirewallRules'
copia='C:\Program Files\TaveloraNativo\agente\TaveloraAgente.exe'

instalar() {  # installer, options...
  local programa="$1"
  shift
  set +e
  wine "$bin/LanzadorSustitutos.exe" -- "$bin/$programa" --silencioso "$@" </dev/null >/dev/null 2>&1
  local codigo=$?
  set -e
  [ "$codigo" -eq 0 ] || falla "$programa $* terminó con $codigo: $(tail -n 3 "$registro" 2>/dev/null | tr -d '\r')"
}
agente_en_marcha() {
  for _ in $(seq 50); do
    pgrep -f 'Program Files.TaveloraNativo.agente.TaveloraAgente.exe' >/dev/null && return 0
    sleep 0.2
  done
  return 1
}

# First install.
instalar TaveloraNativoInstalar.exe
tail -n 1 "$registro" | grep -q 'actualización: puesta 0.19.67.0' || falla "registro: $(cat "$registro")"
grep -q 'instalación: se pide al servicio abrir las sesiones que estaban abiertas.' "$registro" ||
  falla "no se pidió abrir la sesión propia"
datos="$(consulta "$servicio")"
for esperado in 'DisplayName    REG_SZ    Tavelora (aviso de permisos)' \
  'REG_SZ    "C:\Program Files\TaveloraNativo\servicio\TaveloraNativoServicio.exe" --nombre "TaveloraNativoUac" --tuberia "\\.\pipe\TaveloraNativo-uac"' \
  'FailureActionsOnNonCrashFailures    REG_DWORD    0x1'; do
  grep -qF "$esperado" <<<"$datos" || falla "falta «$esperado» en $datos"
done
for archivo in servicio/TaveloraNativoServicio.exe agente/TaveloraAgente.exe TaveloraNativoInstalar.exe \
  LEEME.txt LICENCIAS-TERCEROS.txt pre-inicio/pre-inicio.json; do
  [ -f "$instalacion/$archivo" ] || falla "falta $archivo"
done
grep -qF "\"tarea\": \"\\\\Tavelora\\\\Inicio automatico nativo - $usuario\"" "$instalacion/instalacion10.json" ||
  falla "registro de instalación: $(cat "$instalacion/instalacion10.json")"
[ -f "$tarea" ] || falla "falta la tarea $tarea"
[ -f "$menu" ] || falla "falta el acceso del menú Inicio"
[ -f "$escritorio" ] || falla "falta el acceso del escritorio público"
grep -qF 'DisplayVersion    REG_SZ    0.19.67' <<<"$(consulta "$desinstalar")" || falla "entrada de desinstalación"
grep -qF "App=$copia|Name=Tavelora nativo (copia protegida) (TCP)|" <<<"$(consulta "$reglas")" || falla "regla TCP"
agente_en_marcha || falla "el servicio no abrió el agente en la sesión del instalador"

# Update: the agent reserves its rest and is closed; the previous service programs wait in
# "anterior\servicio".
instalar TaveloraNativoInstalar-siguiente.exe --actualizar
tail -n 1 "$registro" | grep -q 'actualización: puesta 0.19.68.0' || falla "actualización: $(tail -n 5 "$registro")"
[ -f "$instalacion/anterior/servicio/TaveloraNativoServicio.exe" ] || falla "sin respaldo del servicio"
[ -f "$instalacion/TaveloraNativoInstalar.exe.anterior" ] || falla "sin instalador anterior"
grep -qF 'DisplayVersion    REG_SZ    0.19.68' <<<"$(consulta "$desinstalar")" || falla "versión mostrada"
[ -f "$escritorio" ] && [ -f "$tarea" ] || falla "la actualización tocó el escritorio o la tarea"
agente_en_marcha || falla "sin agente tras actualizar"

# Uninstall, keeping the machine's data folder.
mkdir -p "$c/ProgramData/TaveloraNativo"
echo '{}' >"$c/ProgramData/TaveloraNativo/identidad.json"
instalar TaveloraNativoInstalar.exe --desinstalar --registro 'C:\quitar.log'
for _ in $(seq 50); do [ -z "$(consulta "$servicio")" ] && break; sleep 0.2; done
[ -z "$(consulta "$servicio")" ] || falla "el servicio sigue"
[ -z "$(consulta "$desinstalar")" ] || falla "la entrada de desinstalación sigue"
! grep -qF 'Tavelora nativo (copia protegida)' <<<"$(consulta "$reglas")" || falla "quedan reglas"
for quedo in "$instalacion" "$tarea" "$menu" "$escritorio"; do
  [ ! -e "$quedo" ] || falla "queda $quedo"
done
[ -f "$c/ProgramData/TaveloraNativo/identidad.json" ] || falla "se borró la identidad sin pedirlo"
! pgrep -f 'Program Files.TaveloraNativo.agente.TaveloraAgente.exe' >/dev/null || falla "queda un agente"

# With the older Electron edition on the machine: a first install that fails after pausing it
# gives it back; the next one brings its identity over and removes it.
rm -rf "$c/ProgramData/TaveloraNativo"
bash "$(dirname "$(realpath "$0")")/../../herramientas/colocar-electron.sh" "$WINEPREFIX" "$bin" >/dev/null
electron='HKLM\SYSTEM\CurrentControlSet\Services\TaveloraUac'
estado_electron() { wine sc query TaveloraUac 2>/dev/null | tr -d '\r' | awk '/STATE/ {print $4}'; }
[ "$(estado_electron)" = RUNNING ] || falla "la Electron colocada no está en marcha"
set +e
wine "$bin/LanzadorSustitutos.exe" --fallo-valor RegCreateKeyExW 1 5 5 \
  --tras 'instalación: licencias de terceros y código MPL junto al programa.' \
  -- "$bin/TaveloraNativoInstalar.exe" --silencioso --registro 'C:\electron.log' </dev/null >/dev/null 2>&1
codigo=$?
set -e
electron_log="$c/electron.log"
[ "$codigo" -eq 1 ] || falla "el fallo inyectado terminó con $codigo: $(cat "$electron_log")"
for linea in 'instalación: paso electron.' \
  'actualización: vuelta atrás: No se pudo crear la entrada en Programas y características.' \
  'electron: servicio devuelto como estaba'; do
  grep -qF "$linea" "$electron_log" || falla "falta «$linea» en $(cat "$electron_log")"
done
[ ! -e "$instalacion" ] || falla "queda la instalación fallida"
for _ in $(seq 50); do [ "$(estado_electron)" = RUNNING ] && break; sleep 0.2; done
[ "$(estado_electron)" = RUNNING ] || falla "la Electron no volvió a estar en marcha"

instalar TaveloraNativoInstalar.exe
for linea in 'instalación: paso electron.' 'instalación: paso quitar electron.' 'electron: servicio quitado' \
  'electron: el servicio del nativo se llama ahora «Tavelora (aviso de permisos)»'; do
  grep -qF "$linea" "$registro" || falla "falta «$linea» en $(cat "$registro")"
done
grep -q '^.\{25\}migración: ' "$registro" || falla "sin línea de migración"
tail -n 1 "$registro" | grep -q 'actualización: puesta 0.19.67.0' || falla "registro: $(tail -n 5 "$registro")"
[ -z "$(consulta "$electron")" ] || falla "el servicio de la Electron sigue"
grep -qF 'DisplayName    REG_SZ    Tavelora (aviso de permisos)' <<<"$(consulta "$servicio")" ||
  falla "nombre visible del servicio nativo"
echo "instalación por defecto puesta, actualizada y quitada; la Electron devuelta tras un fallo y retirada después"
