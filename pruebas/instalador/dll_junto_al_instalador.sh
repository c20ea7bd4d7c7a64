#!/usr/bin/env bash
# A DLL planted beside the installer under the name of a system DLL that the installer uses but
# Windows does not serve from KnownDLLs must never be loaded. Each planted DLL leaves a marker
# when loaded; Wine is told to prefer such files (native first), as Windows' search order would
# for a DLL found in the program's folder.
#   1. a program that starts and does nothing shows which names the system itself loads for any
#      program (under Wine, its user32 loads version.dll): those names prove nothing and are left
#      out;
#   2. a program that loads the DLLs by name the naive way finds every other planted file, so the
#      planted files and the load order work;
#   3. a silent test installation and its uninstall by the installer in that folder succeed and
#      load none of them.
# Usage: dll_junto_al_instalador.sh EJECUTAR_WINE PREFIX INSTALLER LAUNCHER NAIVE_LOADER
#                                   PLANTED_DIR DLL...
set -euo pipefail
ejecutar="$1" prefijo="$2" instalador="$3" lanzador="$4" ingenua="$5" plantadas="$6"
shift 6
nombres=("$@")

sufijo="$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
win='C:\TaveloraNativo\pruebas-tmp\dll-'"$sufijo"
unix="$prefijo/drive_c/TaveloraNativo/pruebas-tmp/dll-$sufijo"
mkdir -p "$unix"/{base,ingenua,instalador}
trap 'rm -rf "$unix"' EXIT
cp "$instalador" "$unix/TaveloraNativoInstalar.exe"
cp "$ingenua" "$unix/carga_ingenua.exe"
for nombre in "${nombres[@]}"; do cp "$plantadas/$nombre.dll" "$unix/"; done
lista="$(IFS=,; echo "${nombres[*]}")"
export WINEDLLOVERRIDES="mscoree,mshtml=;$lista=n,b"

marcas() { (cd "$unix/$1" && ls -1 | sed 's/\.dll\.marca$//' | LC_ALL=C sort) || true; }
ultima_linea() { tr -d '\r' <"$1" | tail -n 1 | cut -d' ' -f2-; }

TAVELORA_MARCAS="$win\\base" "$ejecutar" "$win\\carga_ingenua.exe" || true
del_sistema="$(marcas base)"
echo "cargadas por el sistema para cualquier programa (no prueban nada): ${del_sistema:-ninguna}"

probadas=()
for nombre in "${nombres[@]}"; do
  grep -qx "$nombre" <<<"$del_sistema" || probadas+=("$nombre")
done
[ ${#probadas[@]} -gt 0 ] || { echo "FALLO: ningún nombre se puede probar"; exit 1; }
echo "probadas: ${probadas[*]}"

TAVELORA_MARCAS="$win\\ingenua" "$ejecutar" "$win\\carga_ingenua.exe" "${probadas[@]/%/.dll}" || true
for nombre in "${probadas[@]}"; do
  if ! grep -qx "$nombre" <<<"$(marcas ingenua)"; then
    echo "FALLO: la carga ingenua no encontró la DLL plantada $nombre.dll: la prueba no probaría nada"
    exit 1
  fi
done

# A whole installation and its uninstall, through the launcher that supplies the service
# failure actions Wine lacks, so that every step of the engine runs with the planted files there.
carpeta='C:\TaveloraNativo\pruebas-etapa8\TaveloraNativoUacPrueba-'"$sufijo"
ejecutar_instalador() {  # $1: log file name, then the installer's own options
  local registro="$1"
  shift
  set +e
  TAVELORA_MARCAS="$win\\instalador" "$ejecutar" "$lanzador" -- "$win\\TaveloraNativoInstalar.exe" \
    --silencioso --carpeta "$carpeta" --registro "$win\\$registro" "$@"
  local codigo=$?
  set -e
  echo "$registro: código $codigo, «$(ultima_linea "$unix/$registro")»"
  [ "$codigo" = 0 ] || { echo "FALLO: el instalador no terminó bien"; fallo=1; }
}
fallo=0
ejecutar_instalador instalar.log
grep -q "actualización: puesta" "$unix/instalar.log" ||
  { echo "FALLO: la instalación no llegó a ponerse"; fallo=1; }
ejecutar_instalador quitar.log --desinstalar --borrar-identidad

cargadas="$(marcas instalador)"
for nombre in "${probadas[@]}"; do
  if grep -qx "$nombre" <<<"$cargadas"; then
    echo "FALLO: el instalador cargó la DLL plantada junto a él: $nombre.dll"
    fallo=1
  fi
done
exit $fallo
