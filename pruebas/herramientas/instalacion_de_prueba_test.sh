#!/usr/bin/env bash
# The README's main job, its update and its uninstall, run for real in a prefix of their own (a
# temporary one here, as TAVELORA_PREFIJO_INSTALACION allows): the test installation, its service
# and its files land there, while the template and the tests' shared prefix stay as they were.
#   instalacion_de_prueba_test.sh <sources root> <build tree> <version> <next version>
set -euo pipefail
raiz="$1" build="$2" version="$3" siguiente="$4"
plantilla="$build/wine-plantilla"
compartido="$build/wine-prefijo"
trabajo="$(mktemp -d "${TMPDIR:-/tmp}/tavelora-trabajo-principal.XXXXXX")"
export TAVELORA_PREFIJO_INSTALACION="$trabajo/prefijo" TAVELORA_SIN_PREPARAR=1
limpiar() {
  WINEPREFIX="$TAVELORA_PREFIJO_INSTALACION" wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX="$TAVELORA_PREFIJO_INSTALACION" wineserver -w >/dev/null 2>&1 || true
  rm -rf "$trabajo"
}
trap limpiar EXIT
falla() { echo "FALLO: $*"; exit 1; }

bash "$raiz/herramientas/wine/plantilla.sh" comprobar "$plantilla" || falla "plantilla ya cambiada"

trabajo_principal() {
  local salida="$trabajo/salida-${1:-instalar}"
  local codigo=0
  bash "$raiz/herramientas/instalacion-de-prueba.sh" "$@" >"$salida" 2>&1 || codigo=$?
  cat "$salida"
  [ "$codigo" -eq 0 ] || falla "$*: código $codigo"
}

trabajo_principal
sufijo="$(sed -n 's|^quitar: *./herramientas/instalacion-de-prueba.sh quitar \([0-9a-f]*\)$|\1|p' \
  "$trabajo/salida-instalar")"
[ -n "$sufijo" ] || falla "la salida no da la orden para quitar"
nombre="TaveloraNativoUacPrueba-$sufijo"
relativa="drive_c/TaveloraNativo/pruebas-etapa8/$nombre"
grep -qx "versión instalada: $version" "$trabajo/salida-instalar" || falla "versión tras instalar"
[ -f "$TAVELORA_PREFIJO_INSTALACION/$relativa/instalacion10.json" ] ||
  falla "la instalación no está en el prefijo del trabajo principal"
grep -qF "$nombre" "$TAVELORA_PREFIJO_INSTALACION/system.reg" ||
  falla "el servicio no está en el registro del prefijo del trabajo principal"
for otro in "$plantilla" "$compartido"; do
  [ ! -e "$otro/$relativa" ] || falla "la instalación llegó a $otro"
  ! grep -qF "$nombre" "$otro/system.reg" || falla "el servicio llegó a $otro"
done

trabajo_principal actualizar "$sufijo"
grep -qx "versión instalada: $siguiente" "$trabajo/salida-actualizar" || falla "versión tras actualizar"

trabajo_principal quitar "$sufijo"
grep -qx "carpeta: no existe" "$trabajo/salida-quitar" || falla "la carpeta sigue tras quitar"
! grep -qF "$nombre" "$TAVELORA_PREFIJO_INSTALACION/system.reg" || falla "el servicio sigue tras quitar"

bash "$raiz/herramientas/wine/plantilla.sh" comprobar "$plantilla" ||
  falla "el trabajo principal cambió la plantilla"
echo "trabajo principal en un prefijo propio: instalar, actualizar y quitar, bien"
