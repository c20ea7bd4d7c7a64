#!/usr/bin/env bash
# The template prefix is copied only as it was made: each way a run can leave a trace in it (a
# registry file rewritten, a file added, one removed, a folder link changed) makes the check and
# the copy refuse it, and a refused copy leaves nothing behind. The template here is a small
# folder shaped like a prefix, sealed as the real one is after it is made.
#   plantilla_test.sh <sources root>
set -euo pipefail
plantilla_sh="$1/herramientas/wine/plantilla.sh"
trabajo="$(mktemp -d "${TMPDIR:-/tmp}/tavelora-plantilla-prueba.XXXXXX")"
trap 'rm -rf "$trabajo"' EXIT
fallos=0
falla() { echo "FALLO: $*"; fallos=$((fallos + 1)); }

nueva_plantilla() {
  local p="$trabajo/plantilla"
  rm -rf "$p" "$trabajo/copia"
  mkdir -p "$p/drive_c/windows/system32" "$p/drive_c/users/yo/Desktop" "$p/dosdevices"
  printf 'WINE REGISTRY Version 2\n[Software\\\\Wine]\n"Version"="win10"\n' >"$p/user.reg"
  printf 'WINE REGISTRY Version 2\n' >"$p/system.reg"
  echo dll >"$p/drive_c/windows/system32/kernel32.dll"
  ln -s ../drive_c "$p/dosdevices/c:"
  touch -d '2020-01-01 00:00:00' "$p/user.reg" "$p/system.reg"
  bash "$plantilla_sh" sellar "$p"
}

# Case name and what a run did to the template.
casos=(
  "sin cambios|true"
  "registro reescrito con el mismo tamaño|sed -i 's/win10/win11/' \"\$p/system.reg\" \"\$p/user.reg\""
  "registro con la misma forma y otra hora|touch \"\$p/system.reg\""
  "servicio añadido al registro|echo '[System\\\\CurrentControlSet\\\\Services\\\\X]' >>\"\$p/system.reg\""
  "archivo nuevo en drive_c|mkdir -p \"\$p/drive_c/TaveloraNativo\" && echo x >\"\$p/drive_c/TaveloraNativo/a\""
  "enlace nuevo en el escritorio|echo x >\"\$p/drive_c/users/yo/Desktop/Tavelora.lnk\""
  "archivo quitado|rm \"\$p/drive_c/windows/system32/kernel32.dll\""
  "unidad que apunta a otro sitio|ln -sfn / \"\$p/dosdevices/c:\""
)
for caso in "${casos[@]}"; do
  nombre="${caso%%|*}"
  accion="${caso#*|}"
  nueva_plantilla
  p="$trabajo/plantilla"
  eval "$accion"
  intacta=0
  [ "$nombre" = "sin cambios" ] && intacta=1
  if bash "$plantilla_sh" comprobar "$p" 2>"$trabajo/error"; then comprobada=1; else comprobada=0; fi
  if bash "$plantilla_sh" copiar "$p" "$trabajo/copia" 2>>"$trabajo/error"; then copiada=1; else copiada=0; fi
  if [ "$comprobada" -ne "$intacta" ] || [ "$copiada" -ne "$intacta" ]; then
    falla "$nombre: comprobada=$comprobada copiada=$copiada, se esperaba $intacta"
    cat "$trabajo/error"
  fi
  if [ "$intacta" -eq 1 ]; then
    # The copy is the template (links kept as links), without its fingerprint: a copy is no
    # template of its own.
    diff -r --no-dereference "$p" "$trabajo/copia" >"$trabajo/diferencias" 2>&1 || true
    [ "$(cat "$trabajo/diferencias")" = "Only in $p: .tavelora-plantilla" ] ||
      { falla "$nombre: la copia difiere"; cat "$trabajo/diferencias"; }
    bash "$plantilla_sh" comprobar "$p" 2>/dev/null || falla "$nombre: copiarla cambió la plantilla"
  else
    [ ! -e "$trabajo/copia" ] && [ -z "$(compgen -G "$trabajo/copia*")" ] ||
      falla "$nombre: una copia rechazada dejó algo"
    grep -q "plantilla" "$trabajo/error" || falla "$nombre: sin mensaje"
  fi
done

# A copy never lands on a prefix that is there already (it would mix two prefixes).
nueva_plantilla
mkdir "$trabajo/copia"
echo previo >"$trabajo/copia/propio"
if bash "$plantilla_sh" copiar "$trabajo/plantilla" "$trabajo/copia" 2>/dev/null; then
  falla "copiada sobre un prefijo existente"
fi
[ "$(ls "$trabajo/copia")" = propio ] || falla "el prefijo existente cambió"

[ "$fallos" -eq 0 ] || { echo "$fallos fallos"; exit 1; }
echo "plantilla: ${#casos[@]} casos y la copia sobre un prefijo existente, bien"
