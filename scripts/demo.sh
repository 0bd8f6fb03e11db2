#!/usr/bin/env bash
# First run on a fresh Debian machine: installs what is missing, builds
# Morvel (Release) in build/, and plays the renderer's built-in demo, which
# writes morvel-demo.wav and morvel-demo.png here. Without the renderer it
# installs the plug-in into build/install and says where it is.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

extra=(-DMORVEL_PROGRAMS=ON)
[[ -f programs/CMakeLists.txt ]] || extra=(-DMORVEL_PROGRAMS=OFF)
echo "+ cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMORVEL_TESTS=OFF -DMORVEL_BENCHMARKS=OFF ${extra[*]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMORVEL_TESTS=OFF -DMORVEL_BENCHMARKS=OFF "${extra[@]}"
echo "+ cmake --build build -j2"
cmake --build build -j2

if [[ -x build/bin/morvel-render ]]; then
  echo "+ build/bin/morvel-render"
  build/bin/morvel-render
  echo
  echo "demo: listen to $PWD/morvel-demo.wav, look at $PWD/morvel-demo.png"
else
  echo "+ cmake --install build --prefix build/install"
  cmake --install build --prefix build/install
  echo
  echo "demo: the renderer is not part of this checkout yet, so there is no demo to play."
  echo "demo: the plug-in is installed as $PWD/build/install/lib/vst/morvel.so;"
  echo "      load it in any VST host, or install it for your user with"
  echo "      cmake --install build --prefix ~/.local"
fi
