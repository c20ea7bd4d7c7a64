#!/usr/bin/env bash
# The progress window on a screen set to 144 dots per inch: the window tests of pruebas_instalador
# in a prefix of their own whose screen resolution is 144, so the build tree's prefix keeps 96.
#   ventana_144ppp.sh <folder of the built programs> <prefix folder> <sources root>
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
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
bash "$raiz/pruebas/instalador/ventanas_sin_gestor.sh" wine
TAVELORA_PPP=144 wine "$bin/pruebas_instalador.exe" --gtest_color=no \
  --gtest_filter='ProgressWindowRun.TheWindowAsAPersonSeesIt'
