#!/usr/bin/env bash
# Authenticode SHA-256 signatures for what the build publishes: the build signs the product's
# three programs right after they are linked and stripped (so the package carries them signed)
# and the installer after it (with that package inside). Nothing is signed unless a certificate
# is given for that one build: without it the build gives the same unsigned bytes as ever.
#
# A release:
#   herramientas/firmar.sh compilar --certificado <cert.pem> --clave <clave.pem> [--sello <url>]
# asks for the key's password (none is stored anywhere: it lives in that build's environment
# only) and builds the installer signed, with an RFC 3161 time stamp when a server is given.
#
# What the build calls:
#   firmar.sh archivo <programa.exe>...   signs each file in place, when TAVELORA_FIRMA_CERTIFICADO
#                                         names a certificate; leaves them untouched otherwise
#   firmar.sh estado <archivo>            writes which signature the build asks for (the
#                                         certificate's SHA-256 and the time-stamp server, or
#                                         "sin firma"), rewriting it only when that changes, so
#                                         that the signed programs are relinked and signed again
# taking from the environment TAVELORA_FIRMA_CERTIFICADO (PEM or DER, with its chain),
# TAVELORA_FIRMA_CLAVE (PEM or DER private key), TAVELORA_FIRMA_CONTRASENA (the key's password,
# handed to osslsigncode through a pipe, never on a command line) and TAVELORA_FIRMA_SELLO.
set -euo pipefail

uso() {
  echo "uso: $0 compilar --certificado <cert> --clave <clave> [--sello <url>]" >&2
  echo "     $0 archivo <programa>... | estado <archivo>" >&2
  exit 2
}

con_firma() { [ -n "${TAVELORA_FIRMA_CERTIFICADO:-}" ]; }

comprobar_ajustes() {
  [ -f "$TAVELORA_FIRMA_CERTIFICADO" ] ||
    { echo "firmar: no existe el certificado $TAVELORA_FIRMA_CERTIFICADO" >&2; exit 1; }
  [ -n "${TAVELORA_FIRMA_CLAVE:-}" ] && [ -f "$TAVELORA_FIRMA_CLAVE" ] ||
    { echo "firmar: falta la clave (TAVELORA_FIRMA_CLAVE)" >&2; exit 1; }
}

firmar_archivo() {
  local programa="$1"
  local firmado="$programa.firmando"
  local opciones=(-h sha256 -certs "$TAVELORA_FIRMA_CERTIFICADO" -key "$TAVELORA_FIRMA_CLAVE")
  [ -n "${TAVELORA_FIRMA_SELLO:-}" ] && opciones+=(-ts "$TAVELORA_FIRMA_SELLO")
  rm -f "$firmado"
  # Detached from any terminal: a wrong password must fail the build, not wait for a prompt.
  if [ -n "${TAVELORA_FIRMA_CONTRASENA+x}" ]; then
    setsid -w osslsigncode sign "${opciones[@]}" -readpass <(printf '%s' "$TAVELORA_FIRMA_CONTRASENA") \
      -in "$programa" -out "$firmado" >/dev/null
  else
    setsid -w osslsigncode sign "${opciones[@]}" -in "$programa" -out "$firmado" >/dev/null
  fi || { rm -f "$firmado"; echo "firmar: no se pudo firmar $programa" >&2; exit 1; }
  chmod --reference="$programa" "$firmado"
  mv -f "$firmado" "$programa"
  echo "firmado: $programa"
}

[ $# -ge 1 ] || uso
orden="$1"
shift
case "$orden" in
  archivo)
    [ $# -ge 1 ] || uso
    con_firma || exit 0
    comprobar_ajustes
    for programa in "$@"; do firmar_archivo "$programa"; done
    ;;
  estado)
    [ $# -eq 1 ] || uso
    if con_firma; then
      comprobar_ajustes
      estado="firma $(sha256sum <"$TAVELORA_FIRMA_CERTIFICADO" | cut -d' ' -f1)"
      estado+=" sello ${TAVELORA_FIRMA_SELLO:-ninguno}"
    else
      estado="sin firma"
    fi
    mkdir -p "$(dirname "$1")"
    if [ ! -f "$1" ] || [ "$(cat "$1")" != "$estado" ]; then echo "$estado" >"$1"; fi
    ;;
  compilar)
    certificado="" clave="" sello=""
    while [ $# -gt 0 ]; do
      case "$1" in
        --certificado) certificado="$(realpath "$2")"; shift 2 ;;
        --clave) clave="$(realpath "$2")"; shift 2 ;;
        --sello) sello="$2"; shift 2 ;;
        *) uso ;;
      esac
    done
    [ -n "$certificado" ] && [ -n "$clave" ] || uso
    if [ -z "${TAVELORA_FIRMA_CONTRASENA+x}" ]; then
      read -rsp "Contraseña de la clave (vacía si no tiene): " TAVELORA_FIRMA_CONTRASENA </dev/tty
      echo >&2
    fi
    export TAVELORA_FIRMA_CERTIFICADO="$certificado" TAVELORA_FIRMA_CLAVE="$clave"
    export TAVELORA_FIRMA_CONTRASENA TAVELORA_FIRMA_SELLO="$sello"
    [ -n "$TAVELORA_FIRMA_CONTRASENA" ] || unset TAVELORA_FIRMA_CONTRASENA
    comprobar_ajustes
    raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
    cd "$raiz"
    cmake --build --preset windows --target TaveloraNativoInstalar
    for programa in TaveloraNativoInstalar TaveloraAgente TaveloraNativoServicio \
                    TaveloraNativoEscritorio; do
      osslsigncode verify -in "build/bin/$programa.exe" >/dev/null 2>&1 ||
        echo "aviso: $programa.exe no verifica sin la autoridad de su certificado" \
             "(osslsigncode verify -CAfile <autoridad.pem> -in build/bin/$programa.exe)" >&2
    done
    ;;
  *) uso ;;
esac
