#!/usr/bin/env bash
# The installer is started elevated from download folders: it may import statically only from
# DLLs that Windows 7 and Windows 10 both serve from KnownDLLs, which are never looked for in the
# program's folder. Every other system DLL is delay-loaded from System32 (see
# cmake/dll-del-sistema.cmake); a static import of one fails this check.
set -euo pipefail
conocidas='^(advapi32|comdlg32|gdi32|imagehlp|imm32|kernel32|msctf|msvcrt|normaliz|nsi|ole32|oleaut32|psapi|rpcrt4|sechost|setupapi|shell32|shlwapi|user32|wldap32|ws2_32|ntdll)\.dll$'
dlls=$(x86_64-w64-mingw32-objdump -p "$1" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
[ -n "$dlls" ] || { echo "no imports read from $1"; exit 1; }
malas=$(grep -Ev "$conocidas" <<<"$dlls" || true)
echo "$dlls"
if [ -n "$malas" ]; then echo "static imports outside KnownDLLs: $malas"; exit 1; fi
