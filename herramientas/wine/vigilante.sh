#!/usr/bin/env bash
# Starts the bench's recovery watcher (VigilanteRecuperacion.exe, what the service manager does
# on a service's failure) in the prefix WINEPREFIX names, detached from every output, and waits
# until it has taken its place. The failure-actions stand-in then finds it running and starts
# none from inside a program: under Wine a started program keeps its starter's Unix error output
# whatever its standard handles say, and the watcher outlives its starter, so a shell or test
# runner reading that output would wait until the prefix's server ends.
# Usage: vigilante.sh <folder of the built programs>   (nothing is done when the watcher is absent)
set -euo pipefail
vigilante="$(realpath -m "${1:?falta la carpeta de los programas}")/VigilanteRecuperacion.exe"
[ -f "$vigilante" ] || exit 0
: "${WINEPREFIX:?WINEPREFIX sin poner}"
setsid wine "$vigilante" </dev/null >/dev/null 2>&1 &
# Each check is a short program of its own; a loaded machine may need several seconds for the
# first start of a prefix.
for _ in $(seq 120); do
  if wine "$vigilante" --en-marcha </dev/null >/dev/null 2>&1; then exit 0; fi
  sleep 0.5
done
echo "vigilante.sh: el vigilante de recuperación no arrancó en $WINEPREFIX" >&2
exit 1
