#!/usr/bin/env bash
# Under Xvfb no window manager runs, and Wine waits up to 2 s for one whenever a managed window
# goes away. The programs whose windows the tests open and close draw their own frames instead.
#   ventanas_sin_gestor.sh <command that runs a Windows program>...
set -euo pipefail
for programa in pruebas_instalador.exe TaveloraNativoInstalar.exe; do
  "$@" reg add "HKCU\\Software\\Wine\\AppDefaults\\$programa\\X11 Driver" /v Managed /d N /f >/dev/null
done
