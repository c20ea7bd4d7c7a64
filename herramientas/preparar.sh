#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine (only what is missing),
# then configures and builds the tree. Sourced by the two commands of the README.
set -euo pipefail

paquetes=(cmake make g++-mingw-w64-x86-64-posix mingw-w64 wine wine64 xvfb xauth
          nlohmann-json3-dev libz-mingw-w64-dev googletest imagemagick
          clang libclang-rt-14-dev zlib1g-dev osslsigncode openssl
          python3 python3-yaml python3-jsonschema)
faltan=()
for p in "${paquetes[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || faltan+=("$p")
done
if [ ${#faltan[@]} -gt 0 ]; then
  echo "Instalando: ${faltan[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${faltan[@]}" >/dev/null
fi

raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$raiz"
cmake --preset windows >/dev/null
cmake --build --preset windows
