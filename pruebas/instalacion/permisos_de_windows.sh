#!/usr/bin/env bash
# The system drive as Windows secures it (the launcher's "permisos-de-windows" context, which
# Wine itself cannot give): first what the bench answers for C:\, ProgramData and Program Files,
# then the default installation over the Electron edition and an older version's data folder,
# its update and its uninstall, run by a technician's elevated credentials in a standard user's
# session, where what that user made is someone else's.
# Usage, inside a throw-away prefix with the stand-ins registered:
#   en-prefijo-propio.sh --sustitutos <bin> <template prefix> bash permisos_de_windows.sh <bin>
set -euo pipefail
[ "${TAVELORA_PREFIJO_PROPIO:-}" = 1 ] || { echo "solo en un prefijo propio" >&2; exit 2; }
bin="$(cd "$1" && pwd)"

falla() { echo "FALLO: $*"; exit 1; }
c="$WINEPREFIX/drive_c"
datos="$c/ProgramData/TaveloraNativo"
registro="$c/Program Files/TaveloraNativo/instalacion10.log"
contexto=(--contexto permisos-de-windows)
ver() {  # path...: one line per item, as the stand-in answers
  wine "$bin/LanzadorSustitutos.exe" "${contexto[@]}" -- "$bin/ver_permisos.exe" ver "$@" \
    </dev/null 2>/dev/null | tr -d '\r'
}
como_administrador() {  # verb args...: an elevated administrator's program makes or secures it
  wine "$bin/LanzadorSustitutos.exe" "${contexto[@]}" -- "$bin/ver_permisos.exe" "$@" \
    </dev/null >/dev/null 2>&1 || falla "ver_permisos $*"
}
# The entries that grant a right in the mask to the SID, as "flags:mask" (hex), one per line.
entradas() {  # line SID
  tr ' ' '\n' <<<"$1" | awk -F: -v sid="$2" '$1 == "A" && $4 == sid { print $2 ":" $3 }'
}
# Whether an effective (not inherit-only) allow entry gives the SID any of the rights.
concede() {  # line SID mask
  local entrada
  while IFS=: read -r banderas mascara; do
    [ -n "$banderas" ] || continue
    (( (0x$banderas & 0x08) == 0 && (0x$mascara & $3) != 0 )) && return 0
  done <<<"$(entradas "$1" "$2")"
  return 1
}
dueno() { sed -n 's/.* dueno=\([^ ]*\).*/\1/p' <<<"$1"; }
usuario="$(wine "$bin/LanzadorSustitutos.exe" -- "$bin/ver_permisos.exe" ver 'C:\windows' \
  </dev/null 2>/dev/null | tr -d '\r' | sed -n 's/.* dueno=\([^ ]*\).*/\1/p')"
[ -n "$usuario" ] || falla "no se lee el usuario de Wine"
TI=S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464
# Rights that change an item or what it holds: write/add file, append/add folder, delete child,
# delete, write DAC, write owner, generic write and all.
CAMBIAR=$((0x2 | 0x4 | 0x40 | 0x10000 | 0x40000 | 0x80000 | 0x40000000 | 0x10000000))

# 1. What the bench answers, against the defaults of a Windows system drive.
mkdir -p "$c/hecha-por-usuario" "$c/ProgramData/del-usuario"
como_administrador carpeta 'C:\ProgramData\del-administrador'
como_administrador carpeta 'C:\Program Files\del-administrador'
como_administrador archivo 'C:\Program Files\del-administrador\programa.exe' programa
raiz="$(ver 'C:\')"
[ "$(dueno "$raiz")" = "$TI" ] || falla "C:\\ no es de TrustedInstaller: $raiz"
linea="$(ver 'C:\hecha-por-usuario')"
[ "$(dueno "$linea")" = "$usuario" ] || falla "una carpeta de C:\\ no es de quien la hizo: $linea"
concede "$linea" S-1-5-11 0x10000 || falla "Authenticated Users no pueden modificar una carpeta de C:\\: $linea"
linea="$(ver 'C:\ProgramData\del-usuario')"
[ "$(dueno "$linea")" = "$usuario" ] || falla "una carpeta de ProgramData no es de quien la hizo: $linea"
concede "$linea" S-1-5-32-545 0x4 || falla "Users no pueden crear en una carpeta de ProgramData: $linea"
concede "$linea" "$usuario" 0x10000000 || concede "$linea" "$usuario" 0x1f01ff ||
  falla "CREATOR OWNER no da control total a quien la hizo: $linea"
linea="$(ver 'C:\ProgramData\del-administrador')"
[ "$(dueno "$linea")" = S-1-5-32-544 ] || falla "lo que hace un administrador no es de Administradores: $linea"
concede "$linea" S-1-5-32-545 0x4 || falla "la carpeta del administrador en ProgramData no hereda lo de Users: $linea"
linea="$(ver 'C:\Program Files\del-administrador')"
concede "$linea" "$TI" 0x10000 || falla "una carpeta de Program Files sin TrustedInstaller: $linea"
if concede "$linea" S-1-5-32-545 "$CAMBIAR"; then falla "Users pueden cambiar Program Files: $linea"; fi
linea="$(ver 'C:\Program Files\del-administrador\programa.exe')"
if concede "$linea" "$TI" 0x10000; then falla "TrustedInstaller en un archivo: $linea"; fi
concede "$linea" S-1-5-18 0x10000 || falla "un archivo de Program Files sin SYSTEM: $linea"

# SetFileSecurityW leaves what a folder already holds as it was; SetNamedSecurityInfoW passes
# the folder's new entries down.
for forma in archivo nombre; do
  como_administrador carpeta "C:\\ProgramData\\p-$forma"
  como_administrador carpeta "C:\\ProgramData\\p-$forma\\dentro"
  como_administrador "proteger-$forma" "C:\\ProgramData\\p-$forma"
  padre="$(ver "C:\\ProgramData\\p-$forma")"
  hijo="$(ver "C:\\ProgramData\\p-$forma\\dentro")"
  grep -q 'protegida=1' <<<"$padre" || falla "no quedó protegida: $padre"
  if concede "$padre" S-1-5-32-545 0x4; then falla "Users siguen en la carpeta protegida: $padre"; fi
  if [ "$forma" = archivo ]; then
    concede "$hijo" S-1-5-32-545 0x4 || falla "SetFileSecurityW llegó a lo de dentro: $hijo"
  elif concede "$hijo" S-1-5-32-545 0x4; then
    falla "SetNamedSecurityInfoW no llegó a lo de dentro: $hijo"
  fi
done
echo "banco: lo que responde por C:\\, ProgramData y Program Files es lo de Windows"

# 2. The installer, run by a technician's credentials in the signed-in user's session: what
# that user made is someone else's.
instalar() {  # log, installer, options...
  local log="$1" programa="$2"
  shift 2
  set +e
  wine "$bin/LanzadorSustitutos.exe" --contexto elevado-con-otra-cuenta "${contexto[@]}" -- \
    "$bin/$programa" --silencioso --registro "$log" "$@" </dev/null >/dev/null 2>&1
  local codigo=$?
  set -e
  [ "$codigo" -eq 0 ] || {
    echo "--- $log:"
    tr -d '\r' <"$c/${log#C:\\}" 2>/dev/null | tail -n 25
    falla "$programa $* terminó con $codigo"
  }
}
# Neither the folders nor the files of the installation nor of its data let anyone else change them.
protegidas() {  # path...
  local carpeta linea quien
  for carpeta in "$@"; do
    linea="$(ver "$carpeta")"
    case "$(dueno "$linea")" in S-1-5-18 | S-1-5-32-544) ;; *) falla "dueño ajeno: $linea" ;; esac
    for quien in S-1-5-32-545 S-1-5-11 S-1-1-0 "$usuario"; do
      if concede "$linea" "$quien" "$CAMBIAR"; then falla "$quien puede cambiar $carpeta: $linea"; fi
    done
  done
}
bash "$(dirname "$(realpath "$0")")/../../herramientas/colocar-electron.sh" "$WINEPREFIX" "$bin" >/dev/null

# (a) A version that protected its data folder with SetFileSecurityW: the folder is the
# installer's, but a folder made in it before keeps ProgramData's "Users may create", and the
# user added a file to it.
como_administrador carpeta 'C:\ProgramData\TaveloraNativo'
como_administrador carpeta 'C:\ProgramData\TaveloraNativo\historial'
como_administrador archivo 'C:\ProgramData\TaveloraNativo\historial\conexiones.json' '[1]'
como_administrador proteger-archivo 'C:\ProgramData\TaveloraNativo'
echo 'del usuario' >"$datos/historial/plantado.json"
linea="$(ver 'C:\ProgramData\TaveloraNativo\historial')"
concede "$linea" S-1-5-32-545 0x4 || falla "la carpeta de antes no conserva lo de Users: $linea"
instalar 'C:\instalar-1.log' TaveloraNativoInstalar.exe
[ -f "$datos/historial/conexiones.json" ] || falla "se apartó una carpeta de datos del producto"
[ ! -e "$datos/historial/plantado.json" ] || falla "lo que plantó el usuario sigue a la vista"
protegidas 'C:\ProgramData\TaveloraNativo' 'C:\ProgramData\TaveloraNativo\historial' \
  'C:\ProgramData\TaveloraNativo\historial\conexiones.json' \
  'C:\Program Files\TaveloraNativo' 'C:\Program Files\TaveloraNativo\servicio'
instalar 'C:\quitar-1.log' TaveloraNativoInstalar.exe --desinstalar --borrar-identidad
[ ! -e "$datos" ] || falla "la desinstalación que borra la identidad dejó la carpeta de datos"
echo "instalación sobre una carpeta de datos protegida sin herencia: nada del producto se aparta"

# (b) An older version that left its data folder unprotected: made by an elevated administrator
# in ProgramData, it and its folders inherit "Users may create"; the user added a file.
como_administrador carpeta 'C:\ProgramData\TaveloraNativo'
como_administrador carpeta 'C:\ProgramData\TaveloraNativo\historial'
como_administrador archivo 'C:\ProgramData\TaveloraNativo\historial\conexiones.json' '[1]'
como_administrador archivo 'C:\ProgramData\TaveloraNativo\preferencias.json' '{}'
echo 'del usuario' >"$datos/historial/plantado.json"
linea="$(ver 'C:\ProgramData\TaveloraNativo\historial\plantado.json')"
[ "$(dueno "$linea")" = "$usuario" ] || falla "lo que plantó el usuario no es suyo: $linea"
instalar 'C:\instalar-2.log' TaveloraNativoInstalar.exe
tr -d '\r' <"$c/instalar-2.log" | grep -q 'TaveloraNativo no la protegió el instalador' ||
  falla "la carpeta de datos anterior no se hizo de nuevo"
for archivo in historial/conexiones.json preferencias.json; do
  [ -f "$datos/$archivo" ] || falla "se perdió $archivo de la carpeta de datos anterior"
done
[ ! -e "$datos/historial/plantado.json" ] || falla "lo que plantó el usuario entró en la carpeta de datos"
[ -f "$datos.no-fiable/historial/plantado.json" ] || falla "lo del usuario no quedó apartado"
protegidas 'C:\ProgramData\TaveloraNativo' 'C:\ProgramData\TaveloraNativo\historial' \
  'C:\ProgramData\TaveloraNativo\historial\conexiones.json' \
  'C:\Program Files\TaveloraNativo' 'C:\Program Files\TaveloraNativo\servicio'
echo "instalación sobre la carpeta de datos de una versión anterior: pasa entera, lo del usuario queda fuera"

instalar 'C:\actualizar.log' TaveloraNativoInstalar-siguiente.exe --actualizar
for archivo in historial/conexiones.json preferencias.json; do
  [ -f "$datos/$archivo" ] || falla "la actualización perdió $archivo"
done
if tr -d '\r' <"$c/actualizar.log" | grep -q 'no-fiable'; then
  falla "la actualización apartó algo de lo que hizo el instalador"
fi
instalar 'C:\quitar-2.log' TaveloraNativoInstalar.exe --desinstalar
[ ! -e "$c/Program Files/TaveloraNativo/agente" ] || falla "la desinstalación dejó el agente"
echo "actualización y desinstalación con los permisos de Windows: bien"
