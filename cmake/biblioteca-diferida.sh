#!/usr/bin/env bash
# Makes a delay-load import library for one system DLL from the toolchain's own import library:
# every function that library imports becomes a delay-loaded import of the same name, so product
# code keeps calling the functions by name. Also leaves the export list (a .def file) beside it.
# Interface and library GUIDs that an import library lists among the functions (the
# accessibility DLL's does) are data, not code: they are left out, so that a reference to one
# takes the GUID itself from the uuid library instead of a delay-load thunk.
# Usage: biblioteca-diferida.sh NM DLLTOOL IMPORT_LIBRARY DLL_NAME OUTPUT.a
set -euo pipefail
nm="$1" dlltool="$2" importacion="$3" dll="$4" salida="$5"
carpeta="$(dirname "$salida")" nombre="$(basename "$salida")"
mkdir -p "$carpeta"
temporal="$(mktemp -d "$carpeta/.tmp-XXXXXX")"
trap 'rm -rf "$temporal"' EXIT
{
  echo "LIBRARY $dll"
  echo "EXPORTS"
  "$nm" "$importacion" | awk '$2 == "I" && $3 ~ /^__imp_/ { print substr($3, 7) }' |
    grep -Ev '^(IID|LIBID|CLSID)_' | LC_ALL=C sort -u
} >"$temporal/${nombre%.a}.def"
# dlltool names its internal symbols after the output path: run it where that path is just the
# file's name, so the build folder leaves no trace in the program.
(cd "$temporal" && "$dlltool" --input-def "${nombre%.a}.def" --output-delaylib "$nombre" --dllname "$dll")
mv "$temporal/${nombre%.a}.def" "$carpeta/"
mv "$temporal/$nombre" "$salida"
