#!/bin/bash
# Builds everything and runs every test under Wine. On a fresh Debian 12
# machine (as root) it installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/setup
# The Inno Setup compiler for the installer round trip, as locked.
(cd tests/installer && npm ci --no-audit --no-fund --loglevel=error)
cmake --preset mingw >/dev/null
cmake --build --preset mingw
. scripts/wine_env.sh
start_display
start_wine
trap stop_wine EXIT
ctest --preset mingw "$@"
