#!/usr/bin/env bash
# Retakes the pictures of the progress window in docs/: what a person who double-clicks the
# installer sees. A real interactive install of a test installation (early, mid-way, the full bar
# and the final message), its uninstall and an install in high contrast, on a virtual screen, in a throw-away copy of the build
# tree's template prefix with the stand-ins registered. Run it after a build:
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
  exec xvfb-run -a -s "-screen 0 1024x768x24 -br" \
    bash "$raiz/herramientas/wine/en-prefijo-propio.sh" --sustitutos "$bin" "$build/wine-plantilla" \
    bash "${BASH_SOURCE[0]}" --dentro "$salida"
fi
salida="$2"

# No window manager runs on the virtual screen: the installer's windows draw their own frames.
wine reg add 'HKCU\Software\Wine\AppDefaults\TaveloraNativoInstalar.exe\X11 Driver' \
  /v Managed /d N /f >/dev/null 2>&1

# The window takes the system's message font: the prefix is given Windows' own (Segoe UI,
# 9 points; a LOGFONTW), where Wine's default is a smaller one of another face.
fuente="f4ffffff0000000000000000000000009001000000000001000000005300650067006f00650020005500490000"
fuente="$(printf '%-184s' "$fuente" | tr ' ' 0)"
wine reg add 'HKCU\Control Panel\Desktop\WindowMetrics' /v MessageFont /t REG_BINARY /d "$fuente" \
  /f >/dev/null 2>&1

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

# Milliseconds since the epoch of a log line's time stamp (UTC), the first line containing $1.
momento_linea() {
  local sello
  sello="$(grep -aF "$1" "$registro_unix" | head -n1 | cut -c1-24)"
  echo $(($(date -u -d "${sello%Z}" +%s%N) / 1000000))
}

echo "Instalación interactiva en $carpeta"
mkdir -p "$trabajo/fotos"
# The whole run is filmed, a frame as fast as the screen can be read, each named by its time.
(while [ ! -f "$trabajo/basta" ]; do
  import -window root "$trabajo/fotos/$(($(date +%s%N) / 1000000)).png"
done) &
camara=$!
wine "$bin/responder.exe" --espera 120 --pausa 1500 aceptar >"$trabajo/cuadros.txt" &
responder=$!
wine "$bin/LanzadorSustitutos.exe" -- "$bin/TaveloraNativoInstalar.exe" --carpeta "$carpeta" \
  --registro "$registro" &
instalador=$!
# The final message stays a moment before it is answered.
for _ in $(seq 1200); do [ -s "$trabajo/cuadros.txt" ] && break; sleep 0.05; done
sleep 0.5
touch "$trabajo/basta"
wait "$camara"
pantalla "$trabajo/p.png"; recortar "$trabajo/p.png" "$salida/ventana-4-mensaje.png"
wait "$responder" || true
set +e
wait "$instalador"
codigo=$?
set -e
echo "instalación: código $codigo; mensaje: $(cat "$trabajo/cuadros.txt")"

fotos=($(ls "$trabajo/fotos" | sort -n))
servicio="$(momento_linea 'instalación: paso servicio.')"
puesta="$(momento_linea 'actualización: puesta')"
principio="" mitad="" final=""
for foto in "${fotos[@]}"; do
  t="${foto%.png}"
  f="$trabajo/fotos/$foto"
  if [ -z "$principio" ]; then
    # The first frame with the window drawn in it.
    [ "$(ancho_visible "$f")" -gt 100 ] && [ "$(pista "$f")" -gt 0 ] && principio="$f"
  elif [ -z "$mitad" ] && [ "$t" -ge "$servicio" ]; then
    mitad="$f"
  elif [ -z "$final" ] && [ "$t" -ge "$puesta" ] && [ "$(ancho_visible "$f")" -gt 100 ] &&
    [ "$(pista "$f")" = 0 ]; then
    final="$f"
  fi
done
[ -n "$principio" ] && [ -n "$mitad" ] && [ -n "$final" ] ||
  { echo "faltan momentos entre ${#fotos[@]} capturas" >&2; exit 1; }
recortar "$principio" "$salida/ventana-1-principio.png"
recortar "$mitad" "$salida/ventana-2-mitad.png"
recortar "$final" "$salida/ventana-3-final.png"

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

# High contrast, as a user who turned it on sees it: the theme's colours in the prefix (Windows'
# "High Contrast Black"), and the launcher's stand-in reports the setting on, which Wine never
# does.
echo "Instalación interactiva en alto contraste"
for color in 'Window=0 0 0' 'WindowText=255 255 255' 'Hilight=26 235 255' 'HilightText=0 0 0' \
  'ActiveTitle=0 0 0' 'GradientActiveTitle=0 0 0' 'TitleText=255 255 255' \
  'ActiveBorder=255 255 255' 'WindowFrame=255 255 255' 'ButtonFace=0 0 0' 'ButtonText=255 255 255'; do
  wine reg add 'HKCU\Control Panel\Colors' /v "${color%%=*}" /d "${color#*=}" /f >/dev/null 2>&1
done
: >"$trabajo/cuadros.txt"
wine "$bin/responder.exe" --espera 120 aceptar >"$trabajo/cuadros.txt" &
responder=$!
wine "$bin/LanzadorSustitutos.exe" --contexto alto-contraste -- "$bin/TaveloraNativoInstalar.exe" \
  --carpeta "$carpeta" --registro "$registro" &
instalador=$!
# The line is counted from this run on: the log already holds the first install's.
antes="$(grep -caF 'instalación: paso servicio.' "$registro_unix" || true)"
llegada=""
for _ in $(seq 1200); do
  [ "$(grep -caF 'instalación: paso servicio.' "$registro_unix" || true)" -gt "$antes" ] &&
    llegada=1 && break
  sleep 0.05
done
[ -n "$llegada" ] || { echo "no llegó la línea «instalación: paso servicio.»" >&2; exit 1; }
sleep 0.3
pantalla "$trabajo/p.png"; recortar "$trabajo/p.png" "$salida/ventana-6-alto-contraste.png"
wait "$responder" || true
set +e
wait "$instalador"
codigo=$?
set -e
echo "instalación en alto contraste: código $codigo"
echo "capturas en $salida:"
ls "$salida"/ventana-*.png
