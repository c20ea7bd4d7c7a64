#!/usr/bin/env bash
# The installer's main job on a test installation, run silently through the stand-in launcher
# (which supplies the service failure actions Wine lacks), then its log and a short summary of
# what is installed.
#   instalacion-de-prueba.sh                      a first install on a new test installation
#   instalacion-de-prueba.sh actualizar <sufijo>  an update of it to the next product version
#   instalacion-de-prueba.sh quitar <sufijo>      its uninstall (keeping the identity)
# It works in a Wine prefix of its own, build/wine-instalacion (TAVELORA_PREFIJO_INSTALACION
# names another), copied on first use from the build tree's template: neither the template nor
# the tests' prefix ever sees these installations, their service, tasks or links.
# TAVELORA_SIN_PREPARAR=1 skips the package check and the build (for a tree already built).
set -euo pipefail
raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
accion="${1:-instalar}"
case "$accion" in
  instalar) sufijo="$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" ;;
  actualizar | quitar)
    sufijo="${2:-}"
    [[ "$sufijo" =~ ^[0-9a-fA-F]{8,64}$ ]] || { echo "uso: $0 [actualizar|quitar <sufijo>]" >&2; exit 2; }
    ;;
  *) echo "uso: $0 [actualizar|quitar <sufijo>]" >&2; exit 2 ;;
esac
if [ "${TAVELORA_SIN_PREPARAR:-}" != 1 ]; then source "$raiz/herramientas/preparar.sh"; fi
cd "$raiz"

bin="$raiz/build/bin"
export WINEPREFIX="$(realpath -m "${TAVELORA_PREFIJO_INSTALACION:-$raiz/build/wine-instalacion}")"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  rm -rf "$WINEPREFIX"
  bash "$raiz/herramientas/wine/plantilla.sh" copiar "$raiz/build/wine-plantilla" "$WINEPREFIX"
fi
# A server of this prefix only, kept up for the run and ended afterwards; the first program also
# starts Wine's own services, detached from our output.
wineserver -k >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
bash "$raiz/sustitutos/registrar-sustitutos.sh" "$bin" wine >/dev/null
bash "$raiz/herramientas/wine/vigilante.sh" "$bin"

nombre="TaveloraNativoUacPrueba-$sufijo"
carpeta="C:\\TaveloraNativo\\pruebas-etapa8\\$nombre"
unix="$WINEPREFIX/drive_c/TaveloraNativo/pruebas-etapa8/$nombre"
# Outside the test root, so that it outlives an uninstall and nothing but the installer makes
# the root's folders: on Windows a folder a user makes in C:\ lets Authenticated Users change it,
# and the installer refuses to use it (see the launcher's context permisos-de-windows).
registro="C:\\windows\\temp\\$nombre-instalador.log"
registro_unix="$WINEPREFIX/drive_c/windows/temp/$nombre-instalador.log"
case "$accion" in
  instalar) instalador="$bin/TaveloraNativoInstalar.exe"; opciones=() ;;
  actualizar) instalador="$bin/TaveloraNativoInstalar-siguiente.exe"; opciones=(--actualizar) ;;
  quitar) instalador="$bin/TaveloraNativoInstalar.exe"; opciones=(--desinstalar) ;;
esac

echo "$accion: $carpeta"
lineas_antes=0
[ -f "$registro_unix" ] && lineas_antes="$(wc -l <"$registro_unix")"
set +e
# TAVELORA_CONTEXTO names one of the launcher's contexts (see the README) for this run.
contexto=()
[ -n "${TAVELORA_CONTEXTO:-}" ] && contexto=(--contexto "$TAVELORA_CONTEXTO")
wine "$bin/LanzadorSustitutos.exe" "${contexto[@]}" -- "$instalador" --silencioso --carpeta "$carpeta" \
  --registro "$registro" "${opciones[@]}"
codigo=$?
set -e
echo "--- registro ($registro) ---"
if [ -f "$registro_unix" ]; then tail -n "+$((lineas_antes + 1))" "$registro_unix" | tr -d '\r'; else echo "(sin registro)"; fi
echo "--- código de salida: $codigo ---"

echo "--- resumen ---"
estado="$({ wine sc query "$nombre" 2>/dev/null || true; } | tr -d '\r' | awk '/STATE/ {print $4}')"
echo "servicio $nombre: ${estado:-no existe}"
agentes="$(pgrep -fc "pruebas-etapa8.$nombre.agente.TaveloraAgente.exe" || true)"
echo "agentes de la copia en marcha: $agentes (una instalación de prueba abre el agente solo en las sesiones donde ya estaba abierto)"
if [ -d "$unix" ]; then
  version="$(sed -n 's/.*"version": "\(.*\)".*/\1/p' "$unix/instalacion10.json" 2>/dev/null || true)"
  echo "versión instalada: ${version:-ninguna}"
  echo "archivos:"
  (cd "$unix" && find . -maxdepth 2 -not -name '.' | sort | sed 's|^\./|  |')
else
  echo "carpeta: no existe"
fi
if [ -d "$unix-identidad" ]; then echo "identidad conservada en $carpeta-identidad"; fi
if [ "$accion" = instalar ]; then
  echo "actualizar: ./herramientas/instalacion-de-prueba.sh actualizar $sufijo"
  echo "quitar:     ./herramientas/instalacion-de-prueba.sh quitar $sufijo"
fi
exit "$codigo"
