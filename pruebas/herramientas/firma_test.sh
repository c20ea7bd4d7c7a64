#!/usr/bin/env bash
# Signing with a throw-away certificate authority and code-signing certificate (its key under a
# password): the build's signing script signs the three programs, they are packed as the build
# packs them (the build's own package writer and list) into the build's installer, which is
# signed in turn. osslsigncode verifies against that authority the installer and every program
# a silent test installation puts on disk (the three and the installer's own copy); the same check refuses a program changed after
# signing and an unsigned one. Without a certificate the script leaves the bytes as they are,
# and a wrong password signs nothing.
#   firma_test.sh <sources root> <build tree>
set -euo pipefail
raiz="$1" build="$2"
bin="$build/bin"
firmar="$raiz/herramientas/firmar.sh"
ejecutar="$build/ejecutar-wine"
trabajo="$(mktemp -d "${TMPDIR:-/tmp}/tavelora-firma.XXXXXX")"
trap 'rm -rf "$trabajo"' EXIT
fallos=0
falla() { echo "FALLO: $*"; fallos=$((fallos + 1)); }
programas=(TaveloraAgente.exe TaveloraNativoServicio.exe TaveloraNativoEscritorio.exe)

# The authority, and a code-signing certificate it issues.
cd "$trabajo"
contrasena="contraseña de prueba $RANDOM"
openssl req -x509 -newkey rsa:2048 -nodes -keyout autoridad.key -out autoridad.pem -days 2 \
  -subj "/CN=Autoridad de prueba de Tavelora" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes256 \
  -pass fd:3 -out firma.key 3<<<"$contrasena" 2>/dev/null
openssl req -new -key firma.key -passin fd:3 -subj "/CN=Firma de prueba de Tavelora" \
  -out firma.csr 3<<<"$contrasena"
printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=codeSigning" >firma.ext
openssl x509 -req -in firma.csr -CA autoridad.pem -CAkey autoridad.key -CAcreateserial -days 2 \
  -extfile firma.ext -out firma.pem 2>/dev/null

verifica() { osslsigncode verify -CAfile "$trabajo/autoridad.pem" -in "$1" >"$trabajo/verificacion" 2>&1; }
con_certificado() {
  TAVELORA_FIRMA_CERTIFICADO="$trabajo/firma.pem" TAVELORA_FIRMA_CLAVE="$trabajo/firma.key" \
    TAVELORA_FIRMA_CONTRASENA="$contrasena" "$@"
}

# Without a certificate: nothing changes, and the build's state says so.
mkdir sin-firma
cp "$bin/TaveloraAgente.exe" sin-firma/
env -u TAVELORA_FIRMA_CERTIFICADO bash "$firmar" archivo sin-firma/TaveloraAgente.exe
cmp -s "$bin/TaveloraAgente.exe" sin-firma/TaveloraAgente.exe || falla "sin certificado, el programa cambió"
env -u TAVELORA_FIRMA_CERTIFICADO bash "$firmar" estado estado
[ "$(cat estado)" = "sin firma" ] || falla "estado sin certificado: $(cat estado)"
# The state is rewritten when the signature asked for changes, and only then.
touch -d '2020-01-01' estado
env -u TAVELORA_FIRMA_CERTIFICADO bash "$firmar" estado estado
[ "$(stat -c %Y estado)" = "$(date -d 2020-01-01 +%s)" ] || falla "estado reescrito sin cambiar"
con_certificado bash "$firmar" estado estado
grep -qx "firma $(sha256sum <firma.pem | cut -d' ' -f1) sello ninguno" estado ||
  falla "estado con certificado: $(cat estado)"

# A wrong password signs nothing and leaves the program as it was.
mkdir mal
cp "$bin/TaveloraAgente.exe" mal/
if TAVELORA_FIRMA_CERTIFICADO=firma.pem TAVELORA_FIRMA_CLAVE=firma.key \
   TAVELORA_FIRMA_CONTRASENA="otra" bash "$firmar" archivo mal/TaveloraAgente.exe 2>/dev/null; then
  falla "firmó con una contraseña equivocada"
fi
cmp -s "$bin/TaveloraAgente.exe" mal/TaveloraAgente.exe || falla "una firma fallida cambió el programa"
[ "$(ls mal)" = TaveloraAgente.exe ] || falla "una firma fallida dejó archivos: $(ls mal)"

# The three programs signed, packed with the build's list, in the build's installer, signed.
mkdir programas
for programa in "${programas[@]}"; do cp "$bin/$programa" programas/; done
con_certificado bash "$firmar" archivo "${programas[@]/#/programas/}" >/dev/null
argumentos=()
while IFS=$'\t' read -r nombre archivo; do
  archivo="${archivo#Z:}"
  case "$nombre" in
    TaveloraAgente.exe | TaveloraNativoServicio.exe | TaveloraNativoEscritorio.exe)
      argumentos+=("$trabajo/programas/$nombre") ;;
    LEEME.txt) argumentos+=("$archivo") ;;
    *) argumentos+=("$nombre=$archivo") ;;
  esac
done <"$build/paquete/contenido.txt"
"$ejecutar" "$bin/empaquetar.exe" "$trabajo/paquete.bin" "${argumentos[@]}" >/dev/null
"$ejecutar" "$bin/reversionar.exe" paquete "$bin/TaveloraNativoInstalar.exe" \
  "$trabajo/TaveloraNativoInstalar.exe" "$trabajo/paquete.bin" >/dev/null
con_certificado bash "$firmar" archivo TaveloraNativoInstalar.exe >/dev/null
verifica TaveloraNativoInstalar.exe || { falla "el instalador no verifica"; cat verificacion; }

# What a silent test installation puts on disk is what was signed, intact.
sufijo="$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
nombre="TaveloraNativoUacPrueba-$sufijo"
carpeta="C:\\TaveloraNativo\\pruebas-etapa8\\$nombre"
prefijo="$(sed -n 's/^export WINEPREFIX="\(.*\)"$/\1/p' "$ejecutar")"
unix="$prefijo/drive_c/TaveloraNativo/pruebas-etapa8/$nombre"
instalador() {
  "$ejecutar" "$bin/LanzadorSustitutos.exe" -- "$trabajo/TaveloraNativoInstalar.exe" --silencioso \
    --carpeta "$carpeta" --registro "$carpeta-instalador.log" "$@" >/dev/null 2>&1
}
codigo=0
instalador || codigo=$?
if [ "$codigo" -ne 0 ]; then
  falla "la instalación con el instalador firmado terminó con $codigo"
  tr -d '\r' <"$unix-instalador.log" || true
else
  encontrados="$(cd "$unix" && find . -iname '*.exe' -printf '%f\n' | LC_ALL=C sort | tr '\n' ' ')"
  # The three programs, and the installer's own copy that later removes the installation.
  esperados="TaveloraAgente.exe TaveloraNativoEscritorio.exe TaveloraNativoInstalar.exe"
  esperados+=" TaveloraNativoServicio.exe "
  [ "$encontrados" = "$esperados" ] ||
    falla "programas instalados: $encontrados"
  while IFS= read -r -d '' instalado; do
    verifica "$instalado" || { falla "no verifica: $instalado"; cat verificacion; }
  done < <(find "$unix" -iname '*.exe' -print0)
fi
instalador --desinstalar --borrar-identidad || falla "quitar la instalación de prueba"
rm -f "$unix-instalador.log"

# The check itself refuses what it must: a byte changed after signing, and no signature.
cp programas/TaveloraAgente.exe cambiado.exe
byte="$(od -An -tu1 -j 4096 -N 1 cambiado.exe | tr -d ' ')"
printf "\\x$(printf %02x $((255 - byte)))" | dd of=cambiado.exe bs=1 seek=4096 conv=notrunc status=none
casos=("cambiado.exe|un byte cambiado tras firmar" "$bin/TaveloraAgente.exe|sin firma")
for caso in "${casos[@]}"; do
  if verifica "${caso%%|*}"; then falla "verifica un programa ${caso#*|}"; fi
done

[ "$fallos" -eq 0 ] || { echo "$fallos fallos"; exit 1; }
echo "firma: instalador y programas instalados firmados e íntegros"
