#!/usr/bin/env bash
# The default installation (Program Files, the service "TaveloraNativoUac", the account's default
# task, the common Start menu and the public desktop, ProgramData): a first install, an update and
# an uninstall of the real installer through the stand-in launcher, in a throw-away prefix of its
# own, since test installations leave these places alone by design.
# Usage, inside a throw-away prefix with the stand-ins registered:
#   en-prefijo-propio.sh --sustitutos <bin> <template prefix> bash instalacion_por_defecto.sh <bin>
set -euo pipefail
[ "${TAVELORA_PREFIJO_PROPIO:-}" = 1 ] || { echo "solo en un prefijo propio" >&2; exit 2; }
bin="$(cd "$1" && pwd)"
# procesos: the processes of this prefix only; a test beside this one in another prefix may run
# the same default installation's agent.
source "$(dirname "$(realpath "$0")")/../../herramientas/wine/procesos-del-prefijo.sh"

falla() { echo "FALLO: $*"; exit 1; }
consulta() {
  local texto
  if texto="$(wine reg query "$@" 2>/dev/null)"; then tr -d '\r' <<<"$texto"; fi
}
c="$WINEPREFIX/drive_c"
instalacion="$c/Program Files/TaveloraNativo"
registro="$instalacion/instalacion10.log"
usuario="$(wine cmd /c echo %USERNAME% 2>/dev/null | tr -d '\r')"
# Wine keeps the folder in lower case, which a Unix path must match.
tarea="$c/windows/system32/tasks/Tavelora/Inicio automatico nativo - $usuario"
menu="$c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tavelora.lnk"
escritorio="$c/users/Public/Desktop/Tavelora.lnk"
servicio='HKLM\SYSTEM\CurrentControlSet\Services\TaveloraNativoUac'
desinstalar='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TaveloraNativo'
reglas='HKLM\SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy\FirewallRules'
copia='C:\Program Files\TaveloraNativo\agente\TaveloraAgente.exe'
eventos='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\TaveloraNativo'

instalar() {  # installer, options...
  local programa="$1"
  shift
  set +e
  wine "$bin/LanzadorSustitutos.exe" -- "$bin/$programa" --silencioso "$@" </dev/null >/dev/null 2>&1
  local codigo=$?
  set -e
  [ "$codigo" -eq 0 ] || falla "$programa $* terminó con $codigo: $(tail -n 3 "$registro" 2>/dev/null | tr -d '\r')"
}
# A process Windows reports ended may still be leaving under Wine (its Unix process tearing down
# for a moment after its handle was signalled): gone means gone within a bound, and what stays is
# shown with the run's lines and the service's. Only this prefix's processes count: a test beside
# this one may run the same program in a prefix of its own.
agente_ausente() {  # log of the run
  local patron='Program Files.TaveloraNativo.agente.TaveloraAgente.exe' quedan
  for _ in $(seq 50); do
    [ -n "$(procesos "$patron")" ] || return 0
    sleep 0.2
  done
  quedan="$(procesos "$patron" | paste -sd, -)"
  echo "agentes que siguen tras 10 s:"
  [ -z "$quedan" ] || ps -o pid,stat,etime,args -p "$quedan" || true
  echo "--- registro de la corrida:"
  cat "$1" 2>/dev/null || true
  echo "--- servicio.log:"
  tail -n 40 "$instalacion/servicio/servicio.log" 2>/dev/null || true
  return 1
}
agente_en_marcha() {
  for _ in $(seq 50); do
    [ -n "$(procesos 'Program Files.TaveloraNativo.agente.TaveloraAgente.exe')" ] && return 0
    sleep 0.2
  done
  return 1
}

# A standard user made the data folder first (ProgramData lets users create folders), left a
# file of their own in it and keeps the folder open with a handle its owner may open. Re-secured
# in place, the folder would stay open to that handle; the first install sets it aside whole and
# makes its own. Wine shows what a user could change as writable by everyone.
datos_nativos="$c/ProgramData/TaveloraNativo"
mkdir -p "$datos_nativos"
echo 'del usuario' >"$datos_nativos/plantado.json"
echo 'fuera' >"$c/ProgramData/canario-usuario.txt"
chmod o+w "$datos_nativos" "$datos_nativos/plantado.json"
wine "$bin/retener_carpeta.exe" 'C:\ProgramData\TaveloraNativo' 'C:\retenida.txt' </dev/null >/dev/null 2>&1 &
retener=$!
for _ in $(seq 150); do [ -s "$c/retenida.txt" ] && break; sleep 0.2; done
retenida="$(cat "$c/retenida.txt" 2>/dev/null || true)"
[ "$retenida" = "$(stat -c %i "$datos_nativos")" ] || falla "el usuario no retiene la carpeta de datos ($retenida)"

# First install.
instalar TaveloraNativoInstalar.exe
grep -qF 'instalación: la carpeta C:\ProgramData\TaveloraNativo no la protegió el instalador: se hace de nuevo' \
  "$registro" || falla "la carpeta de datos del usuario no se apartó: $(cat "$registro")"
[ "$(stat -c %i "$datos_nativos")" != "$retenida" ] || falla "la carpeta de datos protegida es la que retiene el usuario"
[ "$(stat -c %i "$datos_nativos.no-fiable")" = "$retenida" ] || falla "la carpeta del usuario no quedó aparte"
[ -z "$(find "$datos_nativos" -maxdepth 0 -perm -o+w)" ] || falla "cualquiera puede cambiar la carpeta de datos"
[ ! -e "$datos_nativos/plantado.json" ] || falla "se trajo un archivo del usuario"
[ "$(cat "$datos_nativos.no-fiable/plantado.json")" = 'del usuario' ] || falla "se perdió el archivo del usuario"
[ "$(cat "$c/ProgramData/canario-usuario.txt")" = 'fuera' ] || falla "cambió un archivo ajeno"
kill "$retener"
wait "$retener" 2>/dev/null || true
rm -rf "$datos_nativos.no-fiable" "$c/retenida.txt" "$c/ProgramData/canario-usuario.txt"
tail -n 1 "$registro" | grep -q 'actualización: puesta 0.19.67.0' || falla "registro: $(cat "$registro")"
grep -q 'instalación: se pide al servicio abrir las sesiones que estaban abiertas.' "$registro" ||
  falla "no se pidió abrir la sesión propia"
datos="$(consulta "$servicio")"
for esperado in 'DisplayName    REG_SZ    Tavelora (aviso de permisos)' \
  'REG_SZ    "C:\Program Files\TaveloraNativo\servicio\TaveloraNativoServicio.exe" --nombre "TaveloraNativoUac" --tuberia "\\.\pipe\TaveloraNativo-uac"' \
  'FailureActionsOnNonCrashFailures    REG_DWORD    0x1'; do
  grep -qF "$esperado" <<<"$datos" || falla "falta «$esperado» en $datos"
done
for archivo in servicio/TaveloraNativoServicio.exe agente/TaveloraAgente.exe TaveloraNativoInstalar.exe \
  LEEME.txt LICENCIAS-TERCEROS.txt pre-inicio/pre-inicio.json; do
  [ -f "$instalacion/$archivo" ] || falla "falta $archivo"
done
grep -qF "\"tarea\": \"\\\\Tavelora\\\\Inicio automatico nativo - $usuario\"" "$instalacion/instalacion10.json" ||
  falla "registro de instalación: $(cat "$instalacion/instalacion10.json")"
[ -f "$tarea" ] || falla "falta la tarea $tarea"
[ -f "$menu" ] || falla "falta el acceso del menú Inicio"
[ -f "$escritorio" ] || falla "falta el acceso del escritorio público"
grep -qF 'DisplayVersion    REG_SZ    0.19.67' <<<"$(consulta "$desinstalar")" || falla "entrada de desinstalación"
grep -qF "App=$copia|Name=Tavelora nativo (copia protegida) (TCP)|" <<<"$(consulta "$reglas")" || falla "regla TCP"
agente_en_marcha || falla "el servicio no abrió el agente en la sesión del instalador"
grep -qF 'EventMessageFile    REG_EXPAND_SZ    C:\Program Files\TaveloraNativo\TaveloraNativoInstalar.exe' \
  <<<"$(consulta "$eventos")" || falla "origen de eventos: $(consulta "$eventos")"

# Update: the agent reserves its rest and is closed; the previous service programs wait in
# "anterior\servicio".
instalar TaveloraNativoInstalar-siguiente.exe --actualizar
tail -n 1 "$registro" | grep -q 'actualización: puesta 0.19.68.0' || falla "actualización: $(tail -n 5 "$registro")"
[ -f "$instalacion/anterior/servicio/TaveloraNativoServicio.exe" ] || falla "sin respaldo del servicio"
[ -f "$instalacion/TaveloraNativoInstalar.exe.anterior" ] || falla "sin instalador anterior"
grep -qF 'DisplayVersion    REG_SZ    0.19.68' <<<"$(consulta "$desinstalar")" || falla "versión mostrada"
[ -f "$escritorio" ] && [ -f "$tarea" ] || falla "la actualización tocó el escritorio o la tarea"
agente_en_marcha || falla "sin agente tras actualizar"

# Uninstall, keeping the machine's data folder.
mkdir -p "$c/ProgramData/TaveloraNativo"
echo '{}' >"$c/ProgramData/TaveloraNativo/identidad.json"
instalar TaveloraNativoInstalar.exe --desinstalar --registro 'C:\quitar.log'
for _ in $(seq 50); do [ -z "$(consulta "$servicio")" ] && break; sleep 0.2; done
[ -z "$(consulta "$servicio")" ] || falla "el servicio sigue"
[ -z "$(consulta "$desinstalar")" ] || falla "la entrada de desinstalación sigue"
[ -z "$(consulta "$eventos")" ] || falla "el origen de eventos sigue"
! grep -qF 'Tavelora nativo (copia protegida)' <<<"$(consulta "$reglas")" || falla "quedan reglas"
for quedo in "$instalacion" "$tarea" "$menu" "$escritorio"; do
  [ ! -e "$quedo" ] || falla "queda $quedo"
done
[ -f "$c/ProgramData/TaveloraNativo/identidad.json" ] || falla "se borró la identidad sin pedirlo"
agente_ausente "$c/quitar.log" || falla "queda un agente"

# With the older Electron edition on the machine: a first install that fails after pausing it
# gives it back; the next one brings its identity over and removes it. Everything is read the way
# an administrator would: the registry, the service manager, the task store's files, the folders.
rm -rf "$c/ProgramData/TaveloraNativo"
bash "$(dirname "$(realpath "$0")")/../../herramientas/colocar-electron.sh" "$WINEPREFIX" "$bin" >/dev/null
electron='HKLM\SYSTEM\CurrentControlSet\Services\TaveloraUac'
estado_electron() { wine sc query TaveloraUac 2>/dev/null | tr -d '\r' | awk '/STATE/ {print $4}'; }
inicio_electron() { consulta "$electron" /v Start | awk '/REG_DWORD/ {print $3}'; }
tareas="$c/windows/system32/tasks/Tavelora"
# The task store keeps each task as UTF-16 XML; "activa" or "inactiva" from its Settings.
estado_tarea() {
  [ -f "$tareas/$1" ] || { echo ausente; return 0; }
  iconv -f UTF-16 -t UTF-8 "$tareas/$1" | tr -d '\r\n' | sed -n 's:.*<Settings>\(.*\)</Settings>.*:\1:p' |
    grep -q '<Enabled>false</Enabled>' && echo inactiva || echo activa
}
tareas_electron=("Inicio automatico - $usuario" 'Actualizar Tavelora' 'Aviso y arranque')
# An install through the launcher with the given failures or cut, which must end with the
# expected exit status; its log, written outside the install folder, is left in $registro_fallo.
instalar_lanzado() {  # expected exit status, log name (under C:\), launcher options...
  local esperado="$1" nombre="$2"
  shift 2
  set +e
  wine "$bin/LanzadorSustitutos.exe" "$@" -- "$bin/TaveloraNativoInstalar.exe" --silencioso \
    --registro "C:\\$nombre" </dev/null >/dev/null 2>&1
  local codigo=$?
  set -e
  registro_fallo="$c/$nombre"
  [ "$codigo" -eq "$esperado" ] || falla "la corrida lanzada terminó con $codigo: $(cat "$registro_fallo")"
}
instalar_con_fallo() { instalar_lanzado 1 "$@"; }
# A restart of the machine, then what Windows' Task Scheduler runs at boot (the stand-in runs no
# task itself).
reiniciar() {
  wineserver -k
  wineserver -w
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  bash "$(dirname "$(realpath "$0")")/../../herramientas/wine/vigilante.sh" "$bin"
  python3 "$(dirname "$(realpath "$0")")/../../sustitutos/tareas/al_arrancar.py"
}
# A run ended without warning: the launcher ends with the cut program's code 49374, of which a
# Unix exit status keeps the low byte.
cortar() { instalar_lanzado $((49374 % 256)) "$@"; }
# The Electron edition runs again as it was placed: its service running and starting on its own,
# its tasks active.
# The installer starts the service and does not wait for it to say it runs: a loaded machine may
# take its time, so the wait is bounded at 60 s, and a failure shows the state and the last run's
# lines.
electron_de_vuelta() {  # what went before, for the messages
  for _ in $(seq 300); do [ "$(estado_electron)" = RUNNING ] && break; sleep 0.2; done
  [ "$(estado_electron)" = RUNNING ] || falla "la Electron no volvió a estar en marcha ($1):" \
    "$(estado_electron); última corrida: $(tail -n 15 "${registro_fallo:-/dev/null}" 2>/dev/null | tr -d '\r')"
  # Wine's sc has no "qc": the start type is read from the service's key.
  [ "$(inicio_electron)" = 0x2 ] || falla "la Electron no volvió a arrancar sola ($1): $(inicio_electron)"
  for nombre in "${tareas_electron[@]}" "$tarea_ajena"; do
    [ "$(estado_tarea "$nombre")" = activa ] || falla "tarea «$nombre» ($1): $(estado_tarea "$nombre")"
  done
}
tarea_ajena='Copias de seguridad'
electron_programas='Program Files.Tavelora.\(Tavelora\|resources.uac.TaveloraUac\).exe'
cuenta="$c/users/$usuario/AppData"
electron_cuenta='AppData.Local.Tavelora.Tavelora.exe'
# The local base path a shortcut keeps in its link information (MS-SHLLINK), the target the
# shell opens.
destino_lnk() {
  local banderas pos=76 largo base
  banderas=$(od -An -t u4 -j 20 -N 4 "$1" | tr -d ' ')
  if ((banderas & 1)); then
    largo=$(od -An -t u2 -j "$pos" -N 2 "$1" | tr -d ' ')
    pos=$((pos + 2 + largo))
  fi
  ((banderas & 2)) || return 0
  base=$(od -An -t u4 -j $((pos + 16)) -N 4 "$1" | tr -d ' ')
  tail -c +$((pos + base + 1)) "$1" | tr '\0' '\n' | head -n 1
}
escritorio_cuenta="$c/users/$usuario/Desktop/Tavelora.lnk"
anclados="$cuenta/Roaming/Microsoft/Internet Explorer/Quick Launch/User Pinned/TaskBar"
menu_cuenta="$cuenta/Roaming/Microsoft/Windows/Start Menu/Programs/Tavelora.lnk"
cuenta_entrada='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavelora'
[ "$(estado_electron)" = RUNNING ] || falla "la Electron colocada no está en marcha"
[ "$(inicio_electron)" = 0x2 ] || falla "la Electron colocada no arranca sola: $(inicio_electron)"
for nombre in "${tareas_electron[@]}" "$tarea_ajena"; do
  [ "$(estado_tarea "$nombre")" = activa ] || falla "tarea colocada «$nombre»: $(estado_tarea "$nombre")"
done
[ "$(estado_tarea 'Limpieza antigua')" = inactiva ] || falla "tarea colocada «Limpieza antigua»"
[ -n "$(procesos "$electron_cuenta")" ] || falla "la Electron colocada no tiene proceso de la cuenta"
copias_antes="$(od -An -tx1 "$anclados/Copias.lnk")"
# Installed for the whole machine too: its common Start-menu shortcut, which the native one
# overwrites, and its shortcut on the public desktop.
menu_antes="$(od -An -tx1 "$menu")"
escritorio_antes="$(od -An -tx1 "$escritorio")"
[ "$(destino_lnk "$escritorio")" = 'C:\Program Files\Tavelora\Tavelora.exe' ] ||
  falla "acceso colocado en el escritorio público: $(destino_lnk "$escritorio")"
# A connection history nested half a million levels deep, within its size bound: refused as
# unreadable, never serialized or copied.
{ head -c 500000 /dev/zero | tr '\0' '['; head -c 500000 /dev/zero | tr '\0' ']'; } \
  >"$c/ProgramData/Tavelora/entradas.json"
instalar_con_fallo electron.log --fallo-valor RegCreateKeyExW 1 5 5 \
  --tras 'instalación: licencias de terceros y código MPL junto al programa.'
for linea in 'instalación: paso electron.' \
  'actualización: vuelta atrás: No se pudo crear la entrada en Programas y características.' \
  'electron: servicio devuelto como estaba' 'electron: su acceso del menú Inicio, devuelto'; do
  grep -qF "$linea" "$registro_fallo" || falla "falta «$linea» en $(cat "$registro_fallo")"
done
grep -q '^.\{25\}electron: [0-9]\+ proceso(s) cerrado(s)$' <<<"$(tr -d '\r' <"$registro_fallo")" ||
  falla "sin procesos cerrados en $(cat "$registro_fallo")"
for linea in 'migración: traído identidad 604118273' \
  'migración: no se trae quién ha entrado: no se entiende' \
  'migración: el nativo sigue con el ID 604118273 de la Electron' \
  'electron: servicio parado y desactivado' 'electron: 3 tarea(s) desactivada(s)' \
  'electron: devuelta: 3 tarea(s) activadas otra vez'; do
  grep -qF "$linea" "$registro_fallo" || falla "falta «$linea» en $(cat "$registro_fallo")"
done
[ ! -e "$instalacion" ] || falla "queda la instalación fallida"
[ -z "$(consulta "$servicio")" ] || falla "queda el servicio nativo de la instalación fallida"
[ -z "$(consulta "$desinstalar")" ] || falla "queda la entrada de desinstalación de la instalación fallida"
! grep -qF 'Tavelora nativo (copia protegida)' <<<"$(consulta "$reglas")" ||
  falla "quedan reglas de la instalación fallida"
[ ! -e "$tarea" ] || falla "queda $tarea de la instalación fallida"
[ "$(od -An -tx1 "$menu")" = "$menu_antes" ] || falla "el acceso del menú Inicio de la Electron no volvió"
[ "$(od -An -tx1 "$escritorio")" = "$escritorio_antes" ] || falla "se tocó el escritorio público"
electron_de_vuelta 'tras la vuelta atrás'
[ "$(estado_tarea 'Limpieza antigua')" = inactiva ] || falla "la vuelta atrás activó «Limpieza antigua»"

# A run ended without warning once the Electron edition is paused (as a power cut or a forced
# end ends it), then the same command again, which fails too: the second run's pause adopts what
# the first one kept on disk, so its give-back restores the edition as it was before the first.
cortar cortada.log --corte CreateToolhelp32Snapshot 1 --tras 'electron: servicio parado y desactivado'
[ "$(inicio_electron)" = 0x4 ] || falla "la corrida cortada no dejó la Electron en pausa: $(inicio_electron)"
[ -f "$c/ProgramData/TaveloraNativo/electron-pausa10.json" ] || falla "la pausa no quedó guardada"
instalar_con_fallo tras-corte.log --fallo-valor RegCreateKeyExW 1 5 5 \
  --tras 'instalación: licencias de terceros y código MPL junto al programa.'
for linea in 'electron: se retoma la pausa que dejó una instalación sin terminar' \
  'electron: servicio devuelto como estaba' 'electron: devuelta: 3 tarea(s) activadas otra vez'; do
  grep -qF "$linea" "$registro_fallo" || falla "falta «$linea» en $(cat "$registro_fallo")"
done
electron_de_vuelta 'tras un corte y un reintento fallido'
[ ! -e "$c/ProgramData/TaveloraNativo/electron-pausa10.json" ] || falla "la pausa devuelta sigue guardada"
[ "$(estado_tarea 'Devolver Electron nativo')" = ausente ] || falla "queda la tarea de devolver al arrancar"

# The same end, then a restart before anyone runs the installer again: the task left for boot
# gives the Electron edition back, so that the machine can still be reached.
cortar cortada-2.log --corte CreateToolhelp32Snapshot 1 --tras 'electron: servicio parado y desactivado'
[ "$(inicio_electron)" = 0x4 ] || falla "la segunda corrida cortada no dejó la Electron en pausa"
[ "$(estado_tarea 'Devolver Electron nativo')" = activa ] || falla "sin la tarea de devolver al arrancar"
reiniciar
electron_de_vuelta 'tras un corte y un reinicio'
[ ! -e "$c/ProgramData/TaveloraNativo/electron-pausa10.json" ] || falla "la pausa devuelta al arrancar sigue guardada"
[ "$(estado_tarea 'Devolver Electron nativo')" = ausente ] || falla "la tarea de devolver sigue tras devolver"

# An end later in the run, once the native Start-menu shortcut has taken the Electron edition's
# place, and a restart: the give-back at boot brings that shortcut back too. The half-made native
# installation it finds complete enough to stay is then uninstalled, which leaves the Electron
# edition's shortcut where it is.
cortar cortada-3.log --corte RegCreateKeyExW 1 \
  --tras 'instalación: licencias de terceros y código MPL junto al programa.'
[ "$(od -An -tx1 "$menu")" != "$menu_antes" ] || falla "la corrida cortada no llegó a poner su acceso"
reiniciar
electron_de_vuelta 'tras un corte tardío y un reinicio'
[ "$(od -An -tx1 "$menu")" = "$menu_antes" ] || falla "el acceso del menú Inicio de la Electron no volvió al arrancar"
[ ! -e "$c/ProgramData/TaveloraNativo/electron-acceso10.lnk" ] || falla "el acceso guardado sigue tras devolverlo"
instalar TaveloraNativoInstalar.exe --desinstalar --registro 'C:\quitar-a-medias.log'
[ ! -e "$instalacion/agente" ] || falla "queda el nativo a medias"
[ "$(od -An -tx1 "$menu")" = "$menu_antes" ] || falla "quitar el nativo se llevó el acceso de la Electron"
electron_de_vuelta 'tras quitar el nativo a medias'
# The same late end, then the same command again at once, which fails: its rollback finds the
# native shortcut in place and brings the Electron edition's back from the copy kept on disk.
cortar cortada-4.log --corte RegCreateKeyExW 1 \
  --tras 'instalación: licencias de terceros y código MPL junto al programa.'
[ "$(od -An -tx1 "$menu")" != "$menu_antes" ] || falla "la corrida cortada no llegó a poner su acceso"
instalar_con_fallo tras-corte-tardio.log --fallo-valor RegCreateKeyExW 1 5 5 \
  --tras 'instalación: licencias de terceros y código MPL junto al programa.'
grep -qF 'electron: su acceso del menú Inicio, devuelto' "$registro_fallo" ||
  falla "el reintento no devolvió el acceso: $(cat "$registro_fallo")"
electron_de_vuelta 'tras un corte tardío y un reintento fallido'
[ "$(od -An -tx1 "$menu")" = "$menu_antes" ] || falla "el acceso del menú Inicio de la Electron no volvió tras el reintento"
[ ! -e "$c/ProgramData/TaveloraNativo/electron-acceso10.lnk" ] || falla "el acceso guardado sigue tras el reintento"
instalar TaveloraNativoInstalar.exe --desinstalar --registro 'C:\quitar-a-medias-2.log'
[ ! -e "$instalacion/agente" ] || falla "queda el nativo a medias tras el reintento"
electron_de_vuelta 'tras quitar otra vez el nativo a medias'

# A step of the removal that fails (the new service cannot be deleted) is logged and the other
# steps still run: the Electron edition is given back all the same, and the run's reason stays
# the last line.
instalar_con_fallo electron-2.log --fallo-valor RegCreateKeyExW 1 5 5 --fallo DeleteService 1 5 \
  --tras 'instalación: licencias de terceros y código MPL junto al programa.'
for linea in 'No se pudo quitar el servicio: No se pudo quitar el servicio nativo.' \
  'electron: servicio devuelto como estaba' 'electron: devuelta: 3 tarea(s) activadas otra vez'; do
  grep -qF "$linea" "$registro_fallo" || falla "falta «$linea» en $(cat "$registro_fallo")"
done
tail -n 1 "$registro_fallo" | grep -qF 'No se pudo crear la entrada en Programas y características.' ||
  falla "mensaje final: $(tail -n 1 "$registro_fallo")"
electron_de_vuelta 'tras la vuelta atrás fallida'

instalar TaveloraNativoInstalar.exe
# The identity brought over by the failed run stayed, so the migration only reports it. The pause
# comes before the native service is deployed and the removal after the agents are back.
orden=('instalación: paso electron.'
  'migración: ya estaba hecha (ID 604118273)'
  'electron: servicio parado y desactivado'
  'electron: 3 tarea(s) desactivada(s)'
  'instalación: paso servicio.'
  'instalación: paso abrir.'
  'instalación: paso quitar electron.'
  'electron: servicio quitado'
  'electron: 4 tarea(s) quitada(s)'
  'electron: programas quitados de C:\Program Files\Tavelora'
  'electron: regla «Tavelora compartida» compartida con otro programa: no se toca'
  'electron: 3 regla(s) del cortafuegos quitada(s)'
  'electron: app de esta cuenta quitada'
  'electron: quitada de «Aplicaciones instaladas» de esta cuenta'
  'electron: acceso del menú Inicio de esta cuenta quitado (queda el del nativo)'
  'electron: 3 acceso(s) anclado(s) o del escritorio abren ahora el nativo'
  'electron: el servicio del nativo se llama ahora «Tavelora (aviso de permisos)»')
anterior=0
for linea in "${orden[@]}"; do
  numero="$(grep -nF "$linea" "$registro" | head -n 1 | cut -d: -f1)"
  [ -n "$numero" ] || falla "falta «$linea» en $(cat "$registro")"
  [ "$numero" -gt "$anterior" ] || falla "«$linea» fuera de orden en $(cat "$registro")"
  anterior="$numero"
done
grep -q '^.\{25\}electron: [0-9]\+ proceso(s) cerrado(s)$' <<<"$(tr -d '\r' <"$registro")" || falla "sin procesos cerrados"
tail -n 1 "$registro" | grep -q 'actualización: puesta 0.19.67.0' || falla "registro: $(tail -n 5 "$registro")"
[ -z "$(consulta "$electron")" ] || falla "el servicio de la Electron sigue"
! wine sc query TaveloraUac >/dev/null 2>&1 || falla "sc query aún ve el servicio de la Electron"
grep -qF 'DisplayName    REG_SZ    Tavelora (aviso de permisos)' <<<"$(consulta "$servicio")" ||
  falla "nombre visible del servicio nativo"
for nombre in "${tareas_electron[@]}" 'Limpieza antigua'; do
  [ "$(estado_tarea "$nombre")" = ausente ] || falla "queda la tarea «$nombre»"
done
[ "$(estado_tarea "$tarea_ajena")" = activa ] || falla "se tocó la tarea de otro programa"
[ -f "$tarea" ] || falla "falta la tarea del nativo"
[ -z "$(procesos "$electron_programas")$(procesos "$electron_cuenta")" ] || falla "quedan procesos de la Electron"
[ ! -e "$c/Program Files/Tavelora" ] || falla "queda la carpeta de programas de la Electron"
[ -f "$c/Program Files/Tavelora Copias/copias.exe" ] || falla "se tocó la carpeta parecida de otro programa"
[ ! -e "$cuenta/Local/Tavelora" ] || falla "queda la app de la cuenta"
[ -z "$(consulta "$cuenta_entrada")" ] || falla "queda la entrada de la cuenta"
[ ! -e "$menu_cuenta" ] || falla "queda el acceso del menú Inicio de la cuenta"
todas="$(consulta "$reglas")"
for nombre in 'Tavelora' 'Tavelora (cuenta)'; do
  ! grep -qF "|Name=$nombre|" <<<"$todas" || falla "queda la regla «$nombre»"
done
[ "$(grep -cF '|Name=Tavelora compartida|' <<<"$todas")" -eq 2 ] || falla "reglas compartidas: $todas"
grep -qF '|Name=Copias de seguridad|' <<<"$todas" || falla "se quitó la regla de otro programa"
# The model ID the shortcuts now carry lives in the link's property store, which Wine's shell
# link neither keeps nor gives back; only the target can be read here.
for lnk in "$escritorio_cuenta" "$anclados/Tavelora.lnk" "$escritorio" "$menu"; do
  [ "$(destino_lnk "$lnk")" = "$copia" ] || falla "$lnk abre «$(destino_lnk "$lnk")»"
done
[ "$(od -An -tx1 "$anclados/Copias.lnk")" = "$copias_antes" ] || falla "se tocó el acceso anclado de otro programa"

# Once the Electron edition is removed for good, a later failure keeps the new native
# installation: going back would leave the machine with neither edition.
instalar TaveloraNativoInstalar.exe --desinstalar --registro 'C:\quitar-otra-vez.log'
[ -z "$(consulta "$servicio")" ] || falla "el servicio nativo sigue tras quitarlo otra vez"
bash "$(dirname "$(realpath "$0")")/../../herramientas/colocar-electron.sh" "$WINEPREFIX" "$bin" >/dev/null
[ "$(estado_electron)" = RUNNING ] || falla "la Electron colocada otra vez no está en marcha"
instalar_con_fallo tras-electron.log --fallo-valor GetFileAttributesW 1 0 0x410 \
  --tras 'actualización: puesta'
tras_log="$registro_fallo"
for linea in 'instalación: paso quitar electron.' 'electron: servicio quitado' \
  'actualización: sin vuelta atrás, la Electron ya se quitó: La ruta tiene una redirección.'; do
  grep -qF "$linea" "$tras_log" || falla "falta «$linea» en $(cat "$tras_log")"
done
tail -n 1 "$tras_log" | grep -qF 'La ruta tiene una redirección.' || falla "mensaje final: $(tail -n 3 "$tras_log")"
! grep -qF 'actualización: vuelta atrás: ' "$tras_log" || falla "se volvió atrás tras quitar la Electron: $(cat "$tras_log")"
[ -z "$(consulta "$electron")" ] || falla "el servicio de la Electron sigue"
for archivo in servicio/TaveloraNativoServicio.exe agente/TaveloraAgente.exe TaveloraNativoInstalar.exe \
  LEEME.txt instalacion10.json; do
  [ -f "$instalacion/$archivo" ] || falla "tras el fallo falta $archivo"
done
[ ! -e "$instalacion/paquete10" ] || falla "queda paquete10 tras el fallo"
wine sc query TaveloraNativoUac 2>/dev/null | tr -d '\r' | grep -q 'RUNNING' || falla "el servicio nativo no sigue en marcha"
grep -qF 'DisplayVersion    REG_SZ    0.19.67' <<<"$(consulta "$desinstalar")" || falla "sin entrada de desinstalación tras el fallo"
[ -f "$tarea" ] || falla "sin la tarea del nativo tras el fallo"
agente_en_marcha || falla "sin agente del nativo tras el fallo"

# A first installation that fails once the service has opened its agent closes that agent
# before removing anything, so nothing of it waits for the restart; a retry before the restart
# then survives the restart (a real one: the server ends and the prefix starts again).
instalar TaveloraNativoInstalar.exe --desinstalar --registro 'C:\quitar-tercera.log'
instalar_con_fallo primera-fallida.log --fallo-valor GetFileAttributesW 1 0 0x410 \
  --tras 'actualización: puesta'
primera_log="$registro_fallo"
grep -qF 'instalación: se pide al servicio abrir las sesiones que estaban abiertas.' "$primera_log" ||
  falla "el servicio no abrió el agente antes del fallo: $(cat "$primera_log")"
agente_ausente "$primera_log" || falla "queda el agente de la instalación fallida"
! grep -qiF 'TaveloraNativo\agente' <<<"$(consulta 'HKLM\SYSTEM\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations)" ||
  falla "el agente de la instalación fallida espera al reinicio"
[ ! -e "$instalacion" ] || falla "queda la instalación fallida: $(ls -R "$instalacion")"
instalar TaveloraNativoInstalar.exe
wineserver -k
wineserver -w
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
bash "$(dirname "$(realpath "$0")")/../../herramientas/wine/vigilante.sh" "$bin"
for archivo in agente/TaveloraAgente.exe servicio/TaveloraNativoServicio.exe TaveloraNativoInstalar.exe; do
  [ -f "$instalacion/$archivo" ] || falla "el reinicio se llevó $archivo"
done

# The account's own settings point its local application data at the task store: retiring the
# Electron edition's per-account installation acts only inside the profile folder the machine
# records for the account, so the task folder "\Tavelora" and another program's task stay.
instalar TaveloraNativoInstalar.exe --desinstalar --registro 'C:\quitar-cuarta.log'
bash "$(dirname "$(realpath "$0")")/../../herramientas/colocar-electron.sh" "$WINEPREFIX" "$bin" >/dev/null
carpetas_cuenta='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer'
for clave in 'User Shell Folders' 'Shell Folders'; do
  wine reg add "$carpetas_cuenta\\$clave" /v 'Local AppData' /t REG_SZ /d 'C:\windows\system32\tasks' /f \
    >/dev/null 2>&1 || falla "no se pudo desviar «Local AppData»"
done
instalar TaveloraNativoInstalar.exe --registro 'C:\cuenta-desviada.log'
[ "$(estado_tarea "$tarea_ajena")" = activa ] || falla "se borró la tarea de otro programa por la carpeta desviada"
[ -f "$tarea" ] || falla "se borró la tarea del nativo por la carpeta desviada"
[ -d "$cuenta/Local/Tavelora" ] || falla "se tocó la app de la cuenta fuera de su carpeta registrada"

# A technician typed an administrator's credentials at the elevation prompt of the signed-in
# person's session: the token, its profile and HKEY_CURRENT_USER are the administrator's, yet the
# installation is the person's. Their autostart task, their Electron per-account pieces and
# their access password are the ones handled; the administrator's profile is left alone.
instalar TaveloraNativoInstalar.exe --desinstalar --registro 'C:\quitar-quinta.log'
wine reg add "$carpetas_cuenta\User Shell Folders" /v 'Local AppData' /t REG_EXPAND_SZ \
  /d '%USERPROFILE%\AppData\Local' /f >/dev/null 2>&1 || falla "no se pudo devolver «Local AppData»"
wine reg add "$carpetas_cuenta\Shell Folders" /v 'Local AppData' /t REG_SZ \
  /d "C:\users\$usuario\AppData\Local" /f >/dev/null 2>&1 || falla "no se pudo devolver «Local AppData»"
rm -rf "$c/ProgramData/TaveloraNativo"
bash "$(dirname "$(realpath "$0")")/../../herramientas/colocar-electron.sh" "$WINEPREFIX" "$bin" >/dev/null
[ -d "$cuenta/Local/Tavelora" ] || falla "la Electron colocada otra vez no tiene app de la cuenta"
set +e
wine "$bin/LanzadorSustitutos.exe" --contexto elevado-con-otra-cuenta -- "$bin/TaveloraNativoInstalar.exe" \
  --silencioso --registro 'C:\por-encima-del-hombro.log' </dev/null >/dev/null 2>&1
codigo=$?
set -e
hombro="$c/por-encima-del-hombro.log"
[ "$codigo" -eq 0 ] || falla "con otra cuenta terminó con $codigo: $(tail -n 3 "$hombro")"
for linea in 'migración: traído contraseña de acceso' 'electron: app de esta cuenta quitada' \
  'electron: quitada de «Aplicaciones instaladas» de esta cuenta'; do
  grep -qF "$linea" "$hombro" || falla "falta «$linea» en $(cat "$hombro")"
done
[ -f "$c/ProgramData/TaveloraNativo/acceso.json" ] || falla "no se trajo la contraseña de la persona"
[ ! -e "$cuenta/Local/Tavelora" ] || falla "queda la app de la cuenta de la persona"
[ -z "$(consulta "$cuenta_entrada")" ] || falla "queda la entrada de la cuenta de la persona"
[ -f "$tarea" ] || falla "la tarea no es la de la persona ($usuario)"
[ ! -e "$tareas/Inicio automatico nativo - tecnico" ] || falla "la tarea es la del administrador"
sid_persona='S-1-5-21-0-0-0-1000'
iconv -f UTF-16 -t UTF-8 "$tarea" | grep -qF "<UserId>$sid_persona</UserId>" ||
  falla "la tarea no es para $sid_persona: $(iconv -f UTF-16 -t UTF-8 "$tarea")"

echo "instalación por defecto puesta, actualizada y quitada; la Electron devuelta tras un fallo y retirada después"
