#!/usr/bin/env bash
# Runs a command in a throw-away copy of the template Wine prefix (herramientas/wine/plantilla.sh,
# made here if it is not there yet, refused if some run has changed it), with a Wine server of
# its own, and removes the copy afterwards, whatever the command's outcome. For everything that
# must use the default installation's fixed names (Program Files, real service and task names),
# which the shared prefix of the build tree keeps free.
#
# Usage: en-prefijo-propio.sh [--sustitutos <folder of the built stand-ins>] <template-prefix> <command> [args]
# (the template of a build tree is build/wine-plantilla)
# The command sees WINEPREFIX set to the copy (and TAVELORA_PREFIJO_PROPIO=1); "wine <program>"
# inside it runs there. With --sustitutos the COM stand-ins (Task Scheduler, firewall) of that
# folder are registered in the copy.
set -euo pipefail
sustitutos=""
if [ "${1:-}" = "--sustitutos" ]; then
  sustitutos="$(realpath "$2")"
  shift 2
fi
if [ $# -lt 2 ]; then
  echo "uso: $0 [--sustitutos <carpeta>] <prefijo-plantilla> <orden> [argumentos...]" >&2
  exit 2
fi
plantilla="$(realpath -m "$1")"
shift

temporal="$(mktemp -d "${TMPDIR:-/tmp}/tavelora-prefijo.XXXXXX")"
export WINEPREFIX="$temporal/prefijo"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export TAVELORA_PREFIJO_PROPIO=1

limpiar() {
  # Only this copy's server: its processes (services included) end with it.
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$temporal"
}
trap limpiar EXIT

bash "$(dirname "$(realpath "$0")")/plantilla.sh" copiar "$plantilla" "$WINEPREFIX"
# Wine links the account's Desktop, Documents and the like to the Unix home; here they become
# real folders of the prefix, so that nothing written for the account reaches outside it.
for enlace in "$WINEPREFIX"/drive_c/users/*/*; do
  if [ -L "$enlace" ]; then
    rm -- "$enlace"
    mkdir -- "$enlace"
  fi
done
wineserver -p </dev/null >/dev/null 2>&1 || true
# Wine's own services start with the first program; started here, detached from the output.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

if [ -n "$sustitutos" ]; then
  bash "$(dirname "$(realpath "$0")")/../../sustitutos/registrar-sustitutos.sh" "$sustitutos" wine \
    >/dev/null
  bash "$(dirname "$(realpath "$0")")/vigilante.sh" "$sustitutos"
fi

set +e
"$@"
codigo=$?
set -e
exit $codigo
