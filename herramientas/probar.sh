#!/usr/bin/env bash
# Builds everything and runs every test under Wine (in the build tree's own prefix).
set -euo pipefail
raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$raiz/herramientas/preparar.sh"
cd "$raiz"
xvfb-run -a ctest --preset windows
