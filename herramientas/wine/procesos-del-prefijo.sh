# Sourced by scripts that run in a throw-away prefix (en-prefijo-propio.sh): procesos <pattern>
# prints the pids of the processes of this prefix only (WINEPREFIX in their environment) whose
# command line matches the pgrep pattern; other prefixes may run programs of the same names.
# In a pattern, "." stands for the backslash.
procesos() {
  local pid
  for pid in $(pgrep -f "$1"); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$pid"
  done
  return 0
}
