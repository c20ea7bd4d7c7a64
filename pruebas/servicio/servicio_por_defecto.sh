#!/usr/bin/env bash
# The default installation's service, under its fixed names, deployed by a program started through
# the stand-in launcher (which supplies the failure actions Wine's service manager refuses) and
# removed again. Fixed names need a prefix of their own: this never touches the build tree's.
# Usage: servicio_por_defecto.sh <folder of the built programs> <prefix folder> <sources root>
set -euo pipefail

bin="$(cd "$1" && pwd)"
export WINEPREFIX="$(realpath -m "$2")"
raiz="$3"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
if [ ! -f "$WINEPREFIX/.tavelora-listo" ]; then
  rm -rf "$WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  wineboot -i >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.tavelora-listo"
fi
wineserver -p </dev/null >/dev/null 2>&1 || true
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
bash "$raiz/sustitutos/registrar-sustitutos.sh" "$bin" wine
bash "$raiz/herramientas/wine/vigilante.sh" "$bin"

falla() { echo "FALLO: $*"; exit 1; }
# What reg query shows, or nothing when the key does not exist (reg says so on its output).
consulta() {
  local texto
  if texto="$(wine reg query "$@" 2>/dev/null)"; then tr -d '\r' <<<"$texto"; fi
}
paquete='C:\pruebas-servicio\paquete'
mkdir -p "$WINEPREFIX/drive_c/pruebas-servicio/paquete"
for programa in TaveloraAgente.exe TaveloraNativoServicio.exe TaveloraNativoEscritorio.exe; do
  cp "$bin/$programa" "$WINEPREFIX/drive_c/pruebas-servicio/paquete/"
done
desplegar() {
  wine "$bin/LanzadorSustitutos.exe" "$@" -- "$bin/desplegar_servicio.exe" desplegar \
    "$paquete\\TaveloraAgente.exe" "$paquete" 2>&1 | tr -d '\r'; return 0
}
clave='HKLM\SYSTEM\CurrentControlSet\Services\TaveloraNativoUac'
reglas='HKLM\SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy\FirewallRules'
copia='C:\Program Files\TaveloraNativo\agente\TaveloraAgente.exe'

salida="$(desplegar)"
grep -q '^servicio de aviso de permisos puesto (' <<<"$salida" || falla "no quedó puesto: $salida"
servicio="$(consulta "$clave")"
for esperado in 'DisplayName    REG_SZ    Tavelora (aviso de permisos)' \
  'REG_SZ    "C:\Program Files\TaveloraNativo\servicio\TaveloraNativoServicio.exe" --nombre "TaveloraNativoUac" --tuberia "\\.\pipe\TaveloraNativo-uac"' \
  'ObjectName    REG_SZ    LocalSystem' 'Start    REG_DWORD    0x2' 'Type    REG_DWORD    0x10' \
  'FailureActions    REG_BINARY    8051010000000000000000000300000014000000010000001027000001000000102700000100000010270000' \
  'FailureActionsOnNonCrashFailures    REG_DWORD    0x1'; do
  grep -qF "$esperado" <<<"$servicio" || falla "falta «$esperado» en $servicio"
done
todas="$(consulta "$reglas")"
for regla in "Protocol=17|App=$copia|Name=Tavelora nativo (copia protegida) (UDP)|" \
  "Protocol=6|App=$copia|Name=Tavelora nativo (copia protegida) (TCP)|"; do
  grep -qF "$regla" <<<"$todas" || falla "falta la regla $regla en $todas"
done

# Beside the older edition's service, the display name says which edition this is.
wine sc create TaveloraUac binPath= 'C:\windows\system32\cmd.exe' >/dev/null 2>&1 || true
salida="$(desplegar)"
grep -q '^desplegado=si' <<<"$salida" || falla "no se desplegó junto a la otra edición: $salida"
grep -qF 'DisplayName    REG_SZ    Tavelora nativo (aviso de permisos)' <<<"$(consulta "$clave")" ||
  falla "nombre visible sin cambiar"
wine sc delete TaveloraUac >/dev/null 2>&1 || true

# The launcher makes a chosen import fail on its n-th call.
salida="$(desplegar --fallo ChangeServiceConfig2W 2 5)"
grep -qF 'servicio de aviso de permisos: No se pudo configurar el reinicio tras un error del servicio.' \
  <<<"$salida" || falla "el fallo pedido no llegó: $salida"

wine "$bin/desplegar_servicio.exe" quitar >/dev/null 2>&1 || falla "no se quitó"
# The service manager drops the key once the stopped service's last handle is gone.
for _ in $(seq 50); do [ -z "$(consulta "$clave")" ] && break; sleep 0.2; done
[ -z "$(consulta "$clave")" ] || falla "el servicio sigue"
! grep -qF 'Tavelora nativo (copia protegida)' <<<"$(consulta "$reglas")" || falla "quedan reglas"
wine "$bin/desplegar_servicio.exe" quitar >/dev/null 2>&1 || falla "quitar lo que no está falló"
echo "servicio por defecto puesto, reconfigurado y quitado"
