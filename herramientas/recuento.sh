#!/usr/bin/env bash
# Runs the test command several times on one build and tallies what failed, each failure kept with
# its full output, so that a test that fails now and then is seen and can be read afterwards.
#
#   herramientas/recuento.sh [--cargada] <veces> [carpeta de resultados]
#
# --cargada loads the machine the way a second developer or CI job would: a clone of this
# commit in its own folder, with its own build tree and Wine prefixes, runs its whole test
# command over and over beside the measured runs (its results are tallied too, under carga/).
# The tree must be built first (herramientas/probar.sh or the commands of "Building by hand").
set -euo pipefail
raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$raiz"

cargada=0
if [ "${1:-}" = --cargada ]; then cargada=1; shift; fi
veces="${1:?usage: recuento.sh [--cargada] <veces> [results folder]}"
resultados="${2:-$raiz/build/recuento-$(date -u +%Y%m%dT%H%M%SZ)}"
mkdir -p "$resultados"

# One run of the test command; its log and the names of the tests that failed.
una_corrida() {  # <tree> <log>
  local arbol="$1" registro="$2" inicio codigo=0
  inicio=$(date +%s)
  (cd "$arbol" && xvfb-run -a ctest --preset windows --output-on-failure) >"$registro" 2>&1 || codigo=$?
  echo "segundos $(( $(date +%s) - inicio )) código $codigo" >>"$registro"
}

fallidas() {  # <log>: one failed test per line
  sed -n '/The following tests FAILED:/,$p' "$1" | sed -n 's/^[[:space:]]*[0-9]*[[:space:]]*-[[:space:]]*\([^ ]*\).*/\1/p'
}

carga_pid=""
terminar_carga() {
  [ -n "$carga_pid" ] || return 0
  kill -- "-$carga_pid" 2>/dev/null || true
  wait "$carga_pid" 2>/dev/null || true
  carga_pid=""
  WINEPREFIX="$clon/build/wine-prefijo" wineserver -k 2>/dev/null || true
}

if [ "$cargada" = 1 ]; then
  clon="$raiz/build/recuento-clon"
  if [ ! -d "$clon/.git" ]; then
    git clone -q --no-hardlinks "$raiz" "$clon"
  fi
  git -C "$clon" fetch -q "$raiz" HEAD && git -C "$clon" checkout -q --detach FETCH_HEAD
  (cd "$clon" && cmake --preset windows >/dev/null && cmake --build --preset windows >/dev/null)
  mkdir -p "$resultados/carga"
  # Its own process group, so that the whole loop (ctest, Wine and the tests) can be ended.
  set -m
  (
    n=0
    while :; do
      n=$((n + 1))
      una_corrida "$clon" "$resultados/carga/corrida-$n.log"
    done
  ) &
  carga_pid=$!
  set +m
  trap 'terminar_carga' EXIT
fi

for n in $(seq 1 "$veces"); do
  registro="$resultados/corrida-$n.log"
  una_corrida "$raiz" "$registro"
  lista="$(fallidas "$registro" | paste -sd ' ' -)"
  echo "corrida $n: $(tail -n 1 "$registro")${lista:+; fallan: $lista}" | tee -a "$resultados/resumen.txt"
done

if [ "$cargada" = 1 ]; then
  terminar_carga
  for registro in "$resultados"/carga/corrida-*.log; do
    [ -f "$registro" ] || continue
    if tail -n 1 "$registro" | grep -q '^segundos'; then
      lista="$(fallidas "$registro" | paste -sd ' ' -)"
      echo "carga $(basename "$registro" .log): $(tail -n 1 "$registro")${lista:+; fallan: $lista}"
    fi
  done | tee -a "$resultados/resumen.txt"
fi
echo "resultados en $resultados"
