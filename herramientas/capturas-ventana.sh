#!/usr/bin/env bash
# Retakes the pictures of the progress window in docs/: what a person who double-clicks the
# installer sees. A real interactive install of a test installation (early, mid-way, the full bar
# and the final message) and its uninstall, on a virtual screen, in a throw-away copy of the build
# tree's prefix with the stand-ins registered. Run it after a build:
#   herramientas/capturas-ventana.sh [carpeta de salida]     (docs/ by default)
set -euo pipefail
raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$raiz/build"
bin="$build/bin"

if [ "${1:-}" != "--dentro" ]; then
  salida="$(realpath -m "${1:-$raiz/docs}")"
  for programa in TaveloraNativoInstalar.exe LanzadorSustitutos.exe responder.exe; do
    [ -f "$bin/$programa" ] || { echo "falta $bin/$programa: compila primero" >&2; exit 1; }
  done
  mkdir -p "$salida"
  # The template prefix is made on first use.
  "$build/ejecutar-wine" cmd /c exit >/dev/null 2>&1 || true
  exec xvfb-run -a -s "-screen 0 1024x768x24 -br" \
    bash "$raiz/herramientas/wine/en-prefijo-propio.sh" --sustitutos "$bin" "$build/wine-prefijo" \
    bash "${BASH_SOURCE[0]}" --dentro "$salida"
fi
salida="$2"

# No window manager runs on the virtual screen: the installer's windows draw their own frames.
wine reg add 'HKCU\Software\Wine\AppDefaults\TaveloraNativoInstalar.exe\X11 Driver' \
  /v Managed /d N /f >/dev/null 2>&1

trabajo="$(mktemp -d)"
trap 'rm -rf "$trabajo"' EXIT
sufijo="$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
carpeta="C:\\TaveloraNativo\\pruebas-etapa8\\TaveloraNativoUacPrueba-$sufijo"
mkdir -p "$WINEPREFIX/drive_c/TaveloraNativo/capturas"
registro='C:\TaveloraNativo\capturas\registro.log'
registro_unix="$WINEPREFIX/drive_c/TaveloraNativo/capturas/registro.log"

# The screen, cut down to what is on it (the root is black).
pantalla() { import -window root "$1"; }
recortar() { convert "$1" -trim +repage "$2"; }
ancho_visible() { convert "$1" -trim -format '%w' info: 2>/dev/null || echo 0; }
# Pixels of the bar's empty track: none once the bar is full.
pista() { convert "$1" -fill black +opaque '#DCE3E8' -fill white -opaque '#DCE3E8' \
  -format '%[fx:round(mean*w*h)]' info:; }
esperar_linea() {
  for _ in $(seq 1200); do
    grep -qF "$1" "$registro_unix" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no llegó la línea «$1»" >&2
  return 1
}
esperar_ventana() {
  for _ in $(seq 600); do
    pantalla "$trabajo/p.png"
    [ "$(ancho_visible "$trabajo/p.png")" -gt 100 ] && return 0
    sleep 0.05
  done
  echo "no apareció la ventana" >&2
  return 1
}

echo "Instalación interactiva en $carpeta"
wine "$bin/responder.exe" --espera 120 --pausa 1500 aceptar >"$trabajo/cuadros.txt" &
responder=$!
wine "$bin/LanzadorSustitutos.exe" -- "$bin/TaveloraNativoInstalar.exe" --carpeta "$carpeta" \
  --registro "$registro" &
instalador=$!

esperar_ventana
sleep 0.3
pantalla "$trabajo/p.png"; recortar "$trabajo/p.png" "$salida/ventana-1-principio.png"
esperar_linea 'instalación: paso servicio.'
sleep 0.5
pantalla "$trabajo/p.png"; recortar "$trabajo/p.png" "$salida/ventana-2-mitad.png"
esperar_linea 'actualización: puesta'
# The full bar shows for 400 ms once the worker is done: every frame until the final message.
n=0
while kill -0 "$responder" 2>/dev/null && ! [ -s "$trabajo/cuadros.txt" ]; do
  n=$((n + 1))
  pantalla "$trabajo/final-$n.png"
done
# The final message stays a moment before it is answered.
sleep 0.5
pantalla "$trabajo/p.png"; recortar "$trabajo/p.png" "$salida/ventana-4-mensaje.png"
llena=""
for i in $(seq "$n"); do
  if [ "$(ancho_visible "$trabajo/final-$i.png")" -gt 100 ] && [ "$(pista "$trabajo/final-$i.png")" = 0 ]; then
    llena="$trabajo/final-$i.png"
    break
  fi
done
[ -n "$llena" ] || { echo "ningún cuadro mostró la barra llena ($n capturas)" >&2; exit 1; }
recortar "$llena" "$salida/ventana-3-final.png"
wait "$responder" || true
set +e
wait "$instalador"
codigo=$?
set -e
echo "instalación: código $codigo; mensaje: $(cat "$trabajo/cuadros.txt")"

echo "Desinstalación interactiva"
: >"$trabajo/cuadros.txt"
wine "$bin/responder.exe" --espera 120 si si aceptar >"$trabajo/cuadros.txt" &
responder=$!
wine "$bin/LanzadorSustitutos.exe" -- "$bin/TaveloraNativoInstalar.exe" --desinstalar \
  --carpeta "$carpeta" --registro "$registro" &
instalador=$!
esperar_linea 'desinstalación: paso cerrar.'
pantalla "$trabajo/p.png"; recortar "$trabajo/p.png" "$salida/ventana-5-desinstalar.png"
wait "$responder" || true
set +e
wait "$instalador"
codigo=$?
set -e
echo "desinstalación: código $codigo"
echo "capturas en $salida:"
ls "$salida"/ventana-*.png
