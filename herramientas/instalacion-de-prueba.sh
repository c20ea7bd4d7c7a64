#!/usr/bin/env bash
# The installer's main job: a silent installation into a fresh test installation of the build
# tree's own Wine prefix, then its log and its exit code.
set -euo pipefail
raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$raiz/herramientas/preparar.sh"
cd "$raiz"

ejecutar="$raiz/build/ejecutar-wine"
"$ejecutar" --servidor-persistente
sufijo="$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
carpeta="C:\\TaveloraNativo\\pruebas-etapa8\\TaveloraNativoUacPrueba-$sufijo"
registro="C:\\TaveloraNativo\\pruebas-etapa8\\instalacion-$sufijo.log"
WINEPREFIX="$raiz/build/wine-prefijo" wine cmd /c mkdir 'C:\TaveloraNativo\pruebas-etapa8' 2>/dev/null || true

echo "Instalación de prueba en $carpeta"
set +e
"$ejecutar" "$raiz/build/bin/TaveloraNativoInstalar.exe" --silencioso --carpeta "$carpeta" --registro "$registro"
codigo=$?
set -e
echo "--- registro ($registro) ---"
archivo="$raiz/build/wine-prefijo/drive_c/TaveloraNativo/pruebas-etapa8/instalacion-$sufijo.log"
if [ -f "$archivo" ]; then cat "$archivo"; else echo "(sin registro)"; fi
echo "--- código de salida: $codigo ---"
"$ejecutar" --terminar-servidor
