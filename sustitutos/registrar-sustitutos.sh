#!/usr/bin/env bash
# Registers the stand-ins of this tree in a Wine prefix.
#   registrar-sustitutos.sh <folder of the built stand-ins> <command that runs a Windows program>...
# e.g.  registrar-sustitutos.sh build/bin build/ejecutar-wine
#       registrar-sustitutos.sh build/bin env WINEPREFIX=/tmp/prefijo wine
# The DLLs are registered by their Z: path, so the folder must stay where it is.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "uso: $0 <carpeta de los sustitutos> <orden que ejecuta un programa de Windows>..." >&2
  exit 2
fi
carpeta="$(cd "$1" && pwd)"
shift

windows() { printf 'Z:%s' "${1//\//\\}"; }

# Wine itself now and then fails to start a program under load (no program of ours has run yet):
# each command gets three tries, and every failed one is shown with its code and output.
con_reintentos() {
  local intento salida codigo
  for intento in 1 2 3; do
    codigo=0
    salida="$("$@" 2>&1)" || codigo=$?
    [ "$codigo" -eq 0 ] && return 0
    echo "intento $intento de 3: «$*» terminó con $codigo: $salida" >&2
    sleep "$intento"
  done
  return "$codigo"
}

# An in-process COM class served by one of our DLLs.
registrar_clase() {
  local clsid="$1" dll="$2"
  [ -f "$carpeta/$dll" ] || { echo "falta $carpeta/$dll" >&2; exit 1; }
  local clave="HKLM\\Software\\Classes\\CLSID\\$clsid\\InprocServer32"
  con_reintentos "${ejecutar[@]}" reg add "$clave" /ve /d "$(windows "$carpeta/$dll")" /f
  con_reintentos "${ejecutar[@]}" reg add "$clave" /v ThreadingModel /d Both /f
}

ejecutar=("$@")
# Windows Firewall: NetFwPolicy2 and NetFwRule.
registrar_clase '{E2B3C97F-6AE1-41AC-817A-F6F92166D7DD}' SustitutoCortafuegos.dll
registrar_clase '{2C5BC43E-3369-4C33-AB0C-BE9469677AF4}' SustitutoCortafuegos.dll
# Task Scheduler 2.0: the TaskScheduler class.
registrar_clase '{0F87369F-A4E5-4CFC-BD3E-73E6154572DD}' sustituto_tareas.dll
echo "sustitutos registrados desde $carpeta"
