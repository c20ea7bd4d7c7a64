#!/usr/bin/env bash
# Builds one commit twice from clean copies in two folders of different names and lengths (and
# under different time zones), then compares byte for byte what is published: the installer, the
# product's three programs (stripped), the package the installer carries, and the four debug
# files kept beside the programs. Prints the SHA-256 of each file and exits 0 when every pair is
# identical, 1 when one differs (both copies are then kept for a look with cmp -l or objdump -p),
# 2 on a usage or build error.
#
#   herramientas/comprobar-reproducible.sh [commit]      (HEAD by default)
#
# On demand only: two clean builds take several minutes. Run it on a machine already set up by
# herramientas/preparar.sh.
set -euo pipefail

raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
commit="${1:-HEAD}"
if ! revision="$(git -C "$raiz" rev-parse --verify --quiet "$commit^{commit}")"; then
  echo "comprobar-reproducible: no es un commit: $commit" >&2
  exit 2
fi

trabajo="$(mktemp -d "${TMPDIR:-/tmp}/tavelora-reproducible.XXXXXX")"
copias=("$trabajo/a/TaveloraNativo" "$trabajo/otra-carpeta-bastante-mas-larga/fuentes")
zonas=("UTC" "America/Lima")
publicados=(bin/TaveloraNativoInstalar.exe bin/TaveloraAgente.exe bin/TaveloraNativoServicio.exe
            bin/TaveloraNativoEscritorio.exe paquete/paquete.bin
            bin/TaveloraNativoInstalar.exe.debug bin/TaveloraAgente.exe.debug
            bin/TaveloraNativoServicio.exe.debug bin/TaveloraNativoEscritorio.exe.debug)

# Ends the Wine server that the package writer's run left in a copy's prefix, and only that one.
terminar_servidores() {
  for copia in "${copias[@]}"; do
    if [ -x "$copia/build/ejecutar-wine" ]; then
      "$copia/build/ejecutar-wine" --terminar-servidor >/dev/null 2>&1 || true
    fi
  done
}
trap terminar_servidores EXIT

echo "Commit $revision, copias en $trabajo"
for i in 0 1; do
  copia="${copias[$i]}"
  mkdir -p "$copia"
  git -C "$raiz" archive "$revision" | tar -x -C "$copia"
  echo "Compilando en $copia (TZ=${zonas[$i]})"
  if ! (cd "$copia" && export TZ="${zonas[$i]}" &&
        cmake --preset windows >"$trabajo/configurar-$i.log" 2>&1 &&
        cmake --build --preset windows --target TaveloraNativoInstalar \
          >"$trabajo/compilar-$i.log" 2>&1); then
    echo "comprobar-reproducible: la compilación falló; véase $trabajo/*-$i.log" >&2
    exit 2
  fi
done
terminar_servidores

distintos=0
for archivo in "${publicados[@]}"; do
  uno="${copias[0]}/build/$archivo"
  otro="${copias[1]}/build/$archivo"
  resumen="$(sha256sum "$uno" | cut -d' ' -f1)"
  if cmp -s "$uno" "$otro"; then
    echo "idéntico  $resumen  $archivo"
  else
    distintos=1
    echo "DISTINTO  $archivo: $(cmp -l "$uno" "$otro" 2>/dev/null | wc -l) bytes distintos," \
         "tamaños $(stat -c %s "$uno") y $(stat -c %s "$otro")"
  fi
done

if [ "$distintos" -ne 0 ]; then
  echo "Las dos copias quedan en $trabajo para compararlas."
  exit 1
fi
# Each copy holds a build tree and a Wine prefix (about 1 GB together): keep nothing on success.
rm -rf "$trabajo"
echo "Las dos compilaciones dan los mismos bytes."
