#!/usr/bin/env bash
# Fails when the executable imports a DLL that is not part of Windows itself.
set -euo pipefail
sistema='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|bcrypt|msvcrt|shlwapi|comctl32|version|userenv|wtsapi32|crypt32|ws2_32|rpcrt4|uxtheme|secur32|ntdll|api-ms-win-[a-z0-9-]+)\.dll$'
dlls=$(x86_64-w64-mingw32-objdump -p "$1" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
[ -n "$dlls" ] || { echo "no imports read from $1"; exit 1; }
malas=$(grep -Ev "$sistema" <<<"$dlls" || true)
echo "$dlls"
if [ -n "$malas" ]; then echo "not system DLLs: $malas"; exit 1; fi
