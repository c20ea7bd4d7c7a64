#!/usr/bin/env bash
# The progress window of the real installer, run interactively, in a throw-away copy of the build
# tree's prefix: there no agent of another test can answer the installer's request to show its
# window, and the screen resolution can be changed. First at the prefix's 96 dpi, then at 144.
#   ventana_real.sh <folder of the built programs> <template prefix> <sources root>
set -euo pipefail
bin="$(cd "$1" && pwd)"
plantilla="$2"
raiz="$3"

if [ "${TAVELORA_PREFIJO_PROPIO:-}" != 1 ]; then
  exec bash "$raiz/herramientas/wine/en-prefijo-propio.sh" --sustitutos "$bin" "$plantilla" \
    bash "${BASH_SOURCE[0]}" "$@"
fi

bash "$raiz/pruebas/instalador/ventanas_sin_gestor.sh" wine
TAVELORA_PPP=96 wine "$bin/pruebas_ventana_real.exe" --gtest_color=no

wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
TAVELORA_PPP=144 wine "$bin/pruebas_ventana_real.exe" --gtest_color=no \
  --gtest_filter='VentanaReal.PrimeraInstalacionInteractiva'
TAVELORA_PPP=144 wine "$bin/pruebas_instalador.exe" --gtest_color=no \
  --gtest_filter='ProgressWindowRun.TheWindowAsAPersonSeesIt'
