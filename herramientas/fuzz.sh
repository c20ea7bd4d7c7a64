#!/usr/bin/env bash
# The inflater's fuzz targets (fuzz/inflador): a native build with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, checked against zlib.
#
#   herramientas/fuzz.sh compilar                       builds the targets and the seed corpus
#   herramientas/fuzz.sh corto <objetivo> [segundos]    short run from the seeds (tests: 25 s);
#                                                       what it finds is not kept, a failure is
#   herramientas/fuzz.sh largo <objetivo> [segundos] [-- opciones de libFuzzer]
#                                                       runs until stopped (Ctrl-C) or for that
#                                                       long, growing the kept corpus
#   herramientas/fuzz.sh reproducir <objetivo> <entrada>...
#
# Targets: "diferencial" (every input as a zlib stream, against zlib) and "ida_vuelta" (input
# compressed by zlib with settings it chooses, decoded with the bound at its size, below and
# above). Everything lives in TAVELORA_FUZZ_DIR (default build-fuzz/ beside the sources):
# compilacion/ (the build), semillas/<objetivo>/, corpus/<objetivo>/ (kept by "largo" and read by
# "corto"), hallazgos/<objetivo>/ (inputs that failed: crash-*, leak-*, timeout-*, ...).
set -euo pipefail

raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${TAVELORA_FUZZ_DIR:-$raiz/build-fuzz}"
compilacion="$dir/compilacion"
# Inputs of the seed corpus are at most a few kilobytes; longer ones mostly slow the search.
opciones_comunes=(-max_len=16384 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1)
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

uso() {
  sed -n '5,11p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

objetivo_valido() {
  case "${1:-}" in
    diferencial | ida_vuelta) ;;
    *) echo "fuzz: objetivo desconocido: ${1:-(ninguno)} (diferencial o ida_vuelta)" >&2; exit 2 ;;
  esac
}

compilar() {
  cmake -S "$raiz/fuzz/inflador" -B "$compilacion" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$compilacion" -j2
  rm -rf "$dir/semillas"
  "$compilacion/semillas_inflar" "$dir/semillas/diferencial" "$dir/semillas/ida_vuelta"
}

# Runs a target on the corpus folder `$3` (and further folders in the arguments) with its log in
# the file `$2`; shows the summary, or the end of the log on failure.
ejecutar() {
  local objetivo="$1" registro="$2" corpus="$3"
  shift 3
  mkdir -p "$dir/hallazgos/$objetivo"
  local estado=0
  "$compilacion/inflar_$objetivo" "${opciones_comunes[@]}" \
    -artifact_prefix="$dir/hallazgos/$objetivo/" "$corpus" "$@" >"$registro" 2>&1 || estado=$?
  if [ "$estado" -ne 0 ]; then
    tail -n 60 "$registro"
    echo "fuzz: $objetivo falló (código $estado); la entrada queda en $dir/hallazgos/$objetivo/," \
         "el registro en $registro" >&2
    return "$estado"
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$registro" || true
  echo "fuzz: $objetivo sin fallos ($(find "$corpus" -type f | wc -l) entradas en el corpus)"
}

orden="${1:-}"
[ -n "$orden" ] || uso
shift
case "$orden" in
  compilar)
    compilar
    ;;
  corto)
    objetivo_valido "${1:-}"
    objetivo="$1"
    segundos="${2:-25}"
    [ -x "$compilacion/inflar_$objetivo" ] || compilar
    # A throw-away corpus that starts from the seeds and from whatever the long runs kept.
    trabajo="$dir/corto/$objetivo"
    rm -rf "$trabajo"
    mkdir -p "$trabajo/corpus"
    fuentes=("$dir/semillas/$objetivo")
    [ -d "$dir/corpus/$objetivo" ] && fuentes+=("$dir/corpus/$objetivo")
    # libFuzzer writes what it finds into the first corpus folder only.
    ejecutar "$objetivo" "$trabajo/registro.txt" "$trabajo/corpus" \
      -max_total_time="$segundos" "${fuentes[@]}"
    ;;
  largo)
    objetivo_valido "${1:-}"
    objetivo="$1"
    shift
    segundos=0
    if [ $# -gt 0 ] && [ "$1" != "--" ]; then segundos="$1"; shift; fi
    [ "${1:-}" = "--" ] && shift
    [ -x "$compilacion/inflar_$objetivo" ] || compilar
    corpus="$dir/corpus/$objetivo"
    mkdir -p "$corpus" "$dir/hallazgos/$objetivo"
    limite=()
    [ "$segundos" -gt 0 ] && limite=(-max_total_time="$segundos")
    echo "fuzz: $objetivo; corpus en $corpus, hallazgos en $dir/hallazgos/$objetivo/"
    exec "$compilacion/inflar_$objetivo" "${opciones_comunes[@]}" \
      -artifact_prefix="$dir/hallazgos/$objetivo/" "${limite[@]}" "$@" \
      "$corpus" "$dir/semillas/$objetivo"
    ;;
  reproducir)
    objetivo_valido "${1:-}"
    objetivo="$1"
    shift
    [ $# -gt 0 ] || uso
    [ -x "$compilacion/inflar_$objetivo" ] || compilar
    exec "$compilacion/inflar_$objetivo" "$@"
    ;;
  *)
    uso
    ;;
esac
