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

# A program that ends without a word is named with its exit code.
correr() {
  local codigo=0
  "$@" || codigo=$?
  if [ "$codigo" != 0 ]; then
    echo "ventana_real: terminó con el código $codigo: ${*: -2}" >&2
    exit "$codigo"
  fi
}

bash "$raiz/pruebas/instalador/ventanas_sin_gestor.sh" wine
TAVELORA_PPP=96 correr wine "$bin/pruebas_ventana_real.exe" --gtest_color=no

# The largest text size: Windows' message font (Segoe UI, 9 points) at 225 %, as a LOGFONTW in
# the prefix, which Wine honours; taken away again for the runs below.
fuente="e5ffffff0000000000000000000000009001000000000001000000005300650067006f00650020005500490000"
fuente="$(printf '%-184s' "$fuente" | tr ' ' 0)"
wine reg add 'HKCU\Control Panel\Desktop\WindowMetrics' /v MessageFont /t REG_BINARY /d "$fuente" \
  /f >/dev/null 2>&1
TAVELORA_TEXTO_GRANDE=1 TAVELORA_PPP=96 correr wine "$bin/pruebas_ventana_real.exe" \
  --gtest_color=no --gtest_filter='VentanaReal.AltoContrasteYTextoGrande'
wine reg delete 'HKCU\Control Panel\Desktop\WindowMetrics' /v MessageFont /f >/dev/null 2>&1

wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
TAVELORA_PPP=144 correr wine "$bin/pruebas_ventana_real.exe" --gtest_color=no \
  --gtest_filter='VentanaReal.PrimeraInstalacionInteractiva'
# Wine's own error lines are kept here: this program has once ended without a word.
WINEDEBUG=-all,err+all TAVELORA_PPP=144 correr wine "$bin/pruebas_instalador.exe" --gtest_color=no \
  --gtest_filter='ProgressWindowRun.TheWindowAsAPersonSeesIt:ProgressWindowRun.LargerTextGrowsTheWindowAndNothingIsCut'
