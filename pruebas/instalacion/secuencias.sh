#!/usr/bin/env bash
# Seeded random sequences of installer runs, failures and restarts on test installations, one
# step per call of secuencias_instalacion.exe, which keeps each sequence's state in the prefix.
# A restart ends this prefix's Wine server: run it only in a prefix of its own, through
# herramientas/wine/en-prefijo-propio.sh --sustitutos <bin> <template prefix> bash secuencias.sh ...
#
# Usage: secuencias.sh <bin> [--corta] <sequences> <steps>     new random seeds, each printed
#        secuencias.sh <bin> [--corta] --semilla <seed> <steps> one sequence again, from its seed
#        secuencias.sh <bin> [--corta] --segundos <s> <steps>   sequences until the time is up
# Ends with 1 when a sequence broke an invariant; the others still run.
set -uo pipefail

bin="$(realpath "$1")"
shift
corta=""
if [ "${1:-}" = "--corta" ]; then
  corta="--corta"
  shift
fi
semillas=()
secuencias=0
segundos=0
case "${1:-}" in
  --semilla) semillas=("$2"); secuencias=1; shift 2 ;;
  --segundos) segundos="$2"; secuencias=1000000; shift 2 ;;
  *) secuencias="$1"; shift ;;
esac
pasos="${1:?faltan los pasos}"
[ -n "${WINEPREFIX:-}" ] && [ "${TAVELORA_PREFIJO_PROPIO:-}" = 1 ] || {
  echo "secuencias.sh reinicia el servidor de Wine: solo en un prefijo propio" >&2
  exit 2
}
exe="$bin/secuencias_instalacion.exe"

reiniciar() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  wineserver -p </dev/null >/dev/null 2>&1 || true
  # The first program of the new "boot" carries out the pending renames and starts the
  # automatic services.
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
  bash "$(dirname "$(realpath "$0")")/../../herramientas/wine/vigilante.sh" "$bin"
}

inicio=$SECONDS
rotas=()
total_pasos=0
hechas=0
for ((k = 0; k < secuencias; k++)); do
  if [ "$segundos" -gt 0 ] && [ $((SECONDS - inicio)) -ge "$segundos" ]; then break; fi
  if [ ${#semillas[@]} -gt 0 ]; then
    semilla="${semillas[0]}"
  else
    semilla="$(od -An -N6 -tu8 /dev/urandom | tr -d ' ')"
  fi
  wine "$exe" nueva "$semilla" "$pasos" $corta </dev/null || { echo "no se pudo empezar"; exit 2; }
  rota=0
  for ((i = 0; i < pasos; i++)); do
    wine "$exe" paso "$semilla" </dev/null
    r=$?
    total_pasos=$((total_pasos + 1))
    if [ "$r" -eq 3 ]; then
      reiniciar
      wine "$exe" tras-reinicio "$semilla" </dev/null
      r=$?
    fi
    if [ "$r" -ne 0 ]; then
      rota=1
      break
    fi
  done
  hechas=$((hechas + 1))
  if [ "$rota" -eq 1 ]; then
    rotas+=("$semilla")
    echo "ROTA la semilla $semilla; se repite con:"
    echo "  herramientas/wine/en-prefijo-propio.sh --sustitutos build/bin build/wine-plantilla \\"
    echo "    bash pruebas/instalacion/secuencias.sh build/bin $corta --semilla $semilla $pasos"
  fi
  wine "$exe" limpiar "$semilla" </dev/null >/dev/null 2>&1 || true
done
echo "secuencias: $hechas, pasos: $total_pasos, rotas: ${#rotas[@]} ${rotas[*]:-}"
[ ${#rotas[@]} -eq 0 ]
