#!/usr/bin/env bash
# What the build publishes is stripped, as an administrator's tools read it: no DWARF sections
# and no COFF symbol table in the installer or the three programs. Each carries a debug link
# naming the file beside it and that file's CRC, and that file reads a crash: an address in the
# program's entry function resolves to its function and source line.
#   despojados_test.sh <folder of the built programs>
set -euo pipefail
bin="$1"
herramienta() { "x86_64-w64-mingw32-$1" "${@:2}"; }
trabajo="$(mktemp -d "${TMPDIR:-/tmp}/tavelora-despojados.XXXXXX")"
trap 'rm -rf "$trabajo"' EXIT
fallos=0
falla() { echo "FALLO: $*"; fallos=$((fallos + 1)); }

# Program, its entry function, the source file that defines it.
casos=(
  "TaveloraNativoInstalar.exe|wWinMain|instalador/main.cpp"
  "TaveloraAgente.exe|wWinMain|producto/agente/main.cpp"
  "TaveloraNativoServicio.exe|wmain|producto/servicio/main.cpp"
  "TaveloraNativoEscritorio.exe|wWinMain|producto/escritorio/src/main.cpp"
)
for caso in "${casos[@]}"; do
  IFS='|' read -r programa entrada fuente <<<"$caso"
  exe="$bin/$programa"
  depuracion="$exe.debug"
  secciones="$(herramienta objdump -h "$exe" | awk '$1 ~ /^[0-9]+$/ {print $2}')"
  if grep -q '^\.debug_' <<<"$secciones"; then
    falla "$programa: secciones DWARF: $(grep '^\.debug_' <<<"$secciones" | tr '\n' ' ')"
  fi
  rm -f "$trabajo/enlace"
  herramienta objcopy --dump-section ".gnu_debuglink=$trabajo/enlace" "$exe" "$trabajo/copia" \
    2>/dev/null || true
  python3 - "$exe" "$trabajo/enlace" "$depuracion" "$programa" <<'PY' || fallos=$((fallos + 1))
import os, struct, sys, zlib
exe, enlace, depuracion, programa = sys.argv[1:]
datos = open(exe, "rb").read()
pe = struct.unpack_from("<I", datos, 0x3C)[0]
# The header may still point past the sections: the string table that holds the long name
# ".gnu_debuglink" lies there. No symbol may.
cuantos = struct.unpack_from("<I", datos, pe + 4 + 12)[0]
if cuantos:
    sys.exit(f"FALLO: {programa}: tabla de símbolos COFF con {cuantos} símbolos")
if not os.path.exists(enlace):
    sys.exit(f"FALLO: {programa}: sin enlace de depuración")
datos = open(enlace, "rb").read()
nombre = datos.split(b"\0", 1)[0].decode()
crc = struct.unpack("<I", datos[-4:])[0]
if nombre != programa + ".debug":
    sys.exit(f"FALLO: {programa}: el enlace nombra {nombre}")
if crc != zlib.crc32(open(depuracion, "rb").read()):
    sys.exit(f"FALLO: {programa}: el CRC del enlace no es el de {depuracion}")
PY
  direccion="$(herramienta nm "$depuracion" | awk -v f="$entrada" '$3 == f {print $1}')"
  [ -n "$direccion" ] || { falla "$programa: $entrada no está en $depuracion"; continue; }
  lugar="$(herramienta addr2line -f -e "$depuracion" "0x$direccion" | tr '\n' ' ')"
  [[ "$lugar" =~ ^$entrada\ (.*/)?$fuente:[0-9]+ ]] ||
    falla "$programa: $entrada se lee como «$lugar», no en $fuente"
done
[ "$fallos" -eq 0 ] || { echo "$fallos fallos"; exit 1; }
echo "despojados: ${#casos[@]} programas con su depuración al lado"
