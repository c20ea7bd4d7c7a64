#!/usr/bin/env bash
# Places the older Electron edition's footprint (stand-in programs, service "TaveloraUac" running,
# tasks in "\Tavelora", processes, per-account installation and its Uninstall entry, shortcuts,
# firewall rules, identity and data files) in a Wine prefix, so that a person can try the
# migration and retirement by hand with the real installer.
#
# It uses the real names and places (Program Files, the account's folders): use a prefix made
# for it, never the build tree's shared test prefix. For example, from the build tree:
#   herramientas/wine/plantilla.sh copiar build/wine-plantilla /tmp/prueba-electron
#   herramientas/colocar-electron.sh /tmp/prueba-electron build/bin
#   WINEPREFIX=/tmp/prueba-electron wine build/bin/TaveloraNativoInstalar.exe --silencioso
#   WINEPREFIX=/tmp/prueba-electron wineserver -k; rm -rf /tmp/prueba-electron
#
# Usage: colocar-electron.sh <prefix> <build-bin-folder>
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "uso: $0 <prefijo-wine> <carpeta-bin-de-la-compilación>" >&2
  exit 2
fi
export WINEPREFIX="$(realpath "$1")"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
bin="$(realpath "$2")"
raiz="$(dirname "$(realpath "$0")")/.."

for archivo in colocar_electron.exe TaveloraElectronSustituto.exe sustituto_tareas.dll; do
  [ -f "$bin/$archivo" ] || { echo "falta $bin/$archivo: compila sus objetivos" >&2; exit 2; }
done
# Wine links the account's Desktop, Documents and the like to the Unix home; here they become
# real folders of the prefix, so that nothing written for the account reaches outside it.
for enlace in "$WINEPREFIX"/drive_c/users/*/*; do
  if [ -L "$enlace" ]; then
    rm -- "$enlace"
    mkdir -- "$enlace"
  fi
done
# Wine's own Task Scheduler and firewall drop what they are given; the stand-ins keep it.
bash "$raiz/sustitutos/registrar-sustitutos.sh" "$bin" wine >/dev/null
# The programs it leaves running would hold this script's output open for as long as they run:
# the tool writes to a file of its own, shown afterwards.
salida="$(mktemp)"
codigo=0
wine "$bin/colocar_electron.exe" </dev/null >"$salida" 2>&1 || codigo=$?
grep -v '^wine: Read access denied' "$salida" || true
rm -f "$salida"
exit $codigo
