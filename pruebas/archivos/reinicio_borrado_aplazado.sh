#!/usr/bin/env bash
# A deletion postponed to the next restart is recorded as a pending rename and carried out by the
# restart. Restarting Wine means ending its server, so this runs in a prefix of its own and
# never touches the build tree's shared one.
# Usage: reinicio_borrado_aplazado.sh <aplazar_borrado.exe> <prefix folder>
set -euo pipefail

ayudante="$1"
export WINEPREFIX="$2"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# Ends this prefix's server only, whatever happens below.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

if [ ! -f "$WINEPREFIX/.tavelora-listo" ]; then
  rm -rf "$WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  wineboot -i >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.tavelora-listo"
fi

carpeta_unix="$WINEPREFIX/drive_c/reinicio-prueba/aplazado"
cuenta_unix="$WINEPREFIX/drive_c/reinicio-prueba/cuenta"
rm -rf "$WINEPREFIX/drive_c/reinicio-prueba"

pendientes_ahora() {
  wine reg query 'HKLM\SYSTEM\CurrentControlSet\Control\Session Manager' \
    /v PendingFileRenameOperations 2>/dev/null | tr -d '\r' || true
}

# Outside a protected tree (as in a folder of a user's profile) nothing waits for the restart,
# where a link planted meanwhile would redirect it: the deletion fails instead.
resultado=0
wine "$ayudante" 'C:\reinicio-prueba\cuenta' 'C:\reinicio-prueba\protegido' 2>/dev/null || resultado=$?
[ "$resultado" -eq 4 ] || { echo "outside a protected tree: exit $resultado, not 4"; exit 1; }
[ -f "$cuenta_unix/retenido.exe" ] || { echo "the held file outside went at once"; exit 1; }
if grep -qiF 'reinicio-prueba\cuenta' <<<"$(pendientes_ahora)"; then
  echo "postponed outside a protected tree"; pendientes_ahora; exit 1
fi

codigo=0
wine "$ayudante" 'C:\reinicio-prueba\aplazado' || codigo=$?
[ "$codigo" -eq 0 ] || { echo "inside the protected tree: exit $codigo, not 0"; exit 1; }
# The held program waits under a name of its own, so that the restart cannot take a file put
# under its old name meanwhile.
[ ! -e "$carpeta_unix/retenido.exe" ] || { echo "the held file waits under its own name"; exit 1; }
aparte=("$carpeta_unix"/retenido.exe.quitar-*)
[ -f "${aparte[0]}" ] || { echo "the held file went at once"; exit 1; }
nombre_aparte="$(basename "${aparte[0]}")"

pendientes="$(pendientes_ahora)"
for ruta in "C:\\reinicio-prueba\\aplazado\\$nombre_aparte" 'C:\reinicio-prueba\aplazado'; do
  grep -qiF "$ruta" <<<"$pendientes" || { echo "not pending: $ruta"; echo "$pendientes"; exit 1; }
done

# The restart: end the server, then start any program.
wineserver -k
wineserver -w
wine cmd /c exit
wineserver -w

[ ! -e "${aparte[0]}" ] || { echo "the restart did not delete the file"; exit 1; }
[ ! -e "$carpeta_unix" ] || { echo "the restart did not delete the folder"; exit 1; }
[ -f "$cuenta_unix/retenido.exe" ] || { echo "the restart deleted what was never postponed"; exit 1; }
echo "postponed deletion carried out by the restart"
