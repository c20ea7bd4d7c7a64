#!/usr/bin/env bash
# The build tree's template Wine prefix: a fresh prefix set to report Windows 10 that no program
# ever runs in. Every prefix of the tree (the tests' shared one, the main job's, throw-away
# copies) is a copy of it, so that nothing a run leaves behind (a service set to start on its
# own, tasks, links, files) reaches a later copy. A fingerprint taken when the template is made
# is checked before each copy: a template some run has changed is refused, not copied.
#
#   plantilla.sh hacer <template>            makes the template if it is not there yet
#   plantilla.sh sellar <template>           takes the fingerprint of a prefix made by hand
#   plantilla.sh comprobar <template>        exit 0 when the template is as it was made
#   plantilla.sh copiar <template> <prefix>  makes the template if needed, checks it, copies it
#
# Concurrent first uses wait for each other (a lock beside each folder).
set -euo pipefail

marca=".tavelora-plantilla"

uso() {
  echo "uso: $0 hacer|sellar|comprobar <plantilla> | copiar <plantilla> <prefijo>" >&2
  exit 2
}

# Names, kinds, sizes, times and link targets of everything in the prefix but the fingerprint
# itself: Wine rewrites its registry files and touches its folders whenever a program runs there.
huella() {
  (cd "$1" && find . -mindepth 1 -path "./$marca" -prune -o \
    -printf '%P\t%y\t%s\t%T@\t%l\n' | LC_ALL=C sort | sha256sum | cut -d' ' -f1)
}

sellar() {
  local resumen
  resumen="$(huella "$1")"
  echo "$resumen" >"$1/$marca"
}

comprobar() {
  local plantilla="$1"
  if [ ! -f "$plantilla/$marca" ]; then
    echo "plantilla sin huella (no hecha por $0): $plantilla" >&2
    return 1
  fi
  if [ "$(huella "$plantilla")" != "$(cat "$plantilla/$marca")" ]; then
    echo "la plantilla cambió desde que se hizo (algo se ejecutó en ella): $plantilla" >&2
    echo "bórrala y se hará de nuevo: rm -rf '$plantilla'" >&2
    return 1
  fi
}

hacer() {
  local plantilla="$1"
  [ -f "$plantilla/$marca" ] && return 0
  mkdir -p "$(dirname "$plantilla")"
  exec 8>"$plantilla.lock"
  flock 8
  if [ ! -f "$plantilla/$marca" ]; then
    rm -rf "$plantilla"
    (
      export WINEPREFIX="$plantilla" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
      wineboot -i >/dev/null 2>&1
      wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
      # Everything Wine writes (the registry files above all) is on disk once its server ends.
      wineserver -w
    )
    sellar "$plantilla"
  fi
  exec 8>&-
}

[ $# -ge 2 ] || uso
orden="$1"
plantilla="$(realpath -m "$2")"
case "$orden" in
  hacer) [ $# -eq 2 ] || uso; hacer "$plantilla" ;;
  sellar) [ $# -eq 2 ] || uso; sellar "$plantilla" ;;
  comprobar) [ $# -eq 2 ] || uso; comprobar "$plantilla" ;;
  copiar)
    [ $# -eq 3 ] || uso
    destino="$(realpath -m "$3")"
    [ ! -e "$destino" ] || { echo "ya existe: $destino" >&2; exit 1; }
    hacer "$plantilla"
    comprobar "$plantilla"
    mkdir -p "$(dirname "$destino")"
    cp -a "$plantilla" "$destino.copiando"
    rm -f "$destino.copiando/$marca"
    mv "$destino.copiando" "$destino"
    ;;
  *) uso ;;
esac
