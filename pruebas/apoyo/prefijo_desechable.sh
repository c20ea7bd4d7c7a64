# Sourced by the tests that need the default installation's fixed names: they run in a Wine
# prefix of their own, copied from a template made once per build tree (wineboot and Windows 10
# take seconds; a copy takes one), and removed again when the script ends.
#   prefijo_desechable <template folder> <prefix folder>
# exports WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES, starts the prefix's server and ends it and
# removes the prefix on exit.
prefijo_desechable() {
  local plantilla="$(realpath -m "$1")"
  export WINEPREFIX="$(realpath -m "$2")"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$(dirname "$plantilla")"
  (
    flock 9
    if [ ! -f "$plantilla/.tavelora-listo" ]; then
      rm -rf "$plantilla"
      WINEPREFIX="$plantilla" wineboot -i >/dev/null 2>&1
      WINEPREFIX="$plantilla" wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
      WINEPREFIX="$plantilla" wineserver -w
      touch "$plantilla/.tavelora-listo"
    fi
  ) 9>"$plantilla.lock"
  rm -rf "$WINEPREFIX"
  cp -a "$plantilla" "$WINEPREFIX"
  trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}
