#!/usr/bin/env bash
# Registers the Task Scheduler stand-in in a Wine prefix, in place of Wine's own class.
# Usage: registrar.sh <prefix> <sustituto_tareas.dll>
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "uso: $0 <prefijo-wine> <sustituto_tareas.dll>" >&2
  exit 2
fi
export WINEPREFIX="$(realpath "$1")"
export WINEDEBUG="${WINEDEBUG:--all}"
dll="$(winepath -w "$(realpath "$2")")"
clave='HKLM\Software\Classes\CLSID\{0F87369F-A4E5-4CFC-BD3E-73E6154572DD}\InprocServer32'
wine reg add "$clave" /ve /d "$dll" /f >/dev/null
wine reg add "$clave" /v ThreadingModel /d Both /f >/dev/null
