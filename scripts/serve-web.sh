#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Builds the web page (the instrument compiled to WebAssembly, in build-web/)
# and serves it at http://localhost:PORT/ until Ctrl-C. Static files only:
# any web server would do. Installs the packages it needs first
# (scripts/install-deps.sh web; nothing when they are present).
#
# Usage: scripts/serve-web.sh [PORT]   (default 8000)
set -euo pipefail
cd "$(dirname "$0")/.."
port=${1:-8000}
[[ $port =~ ^[0-9]+$ ]] || { echo "usage: scripts/serve-web.sh [PORT]" >&2; exit 2; }
bash scripts/install-deps.sh web
if [[ ! -f build-web/CMakeCache.txt ]]; then
  cmake -S . -B build-web -DCMAKE_TOOLCHAIN_FILE=cross/toolchain-wasm32.cmake \
    -DCMAKE_BUILD_TYPE=Release -DMORVEL_TESTS=OFF >/dev/null
fi
cmake --build build-web -j2 --target morvel_page
echo "Morvel in the browser: http://localhost:$port/ (Ctrl-C stops)"
exec python3 -m http.server "$port" --bind 127.0.0.1 --directory build-web/web
