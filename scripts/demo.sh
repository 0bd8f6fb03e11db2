#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# First run on a fresh Debian machine: installs what is missing of the first
# group of packages (building and the demo; not the tests'), builds Morvel
# (Release, without tests and benchmarks) in build/, and plays the renderer's
# built-in demo, which writes morvel-demo.wav and morvel-demo.png here.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh build

echo "+ cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMORVEL_TESTS=OFF -DMORVEL_BENCHMARKS=OFF"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMORVEL_TESTS=OFF -DMORVEL_BENCHMARKS=OFF
echo "+ cmake --build build -j2"
cmake --build build -j2

echo "+ build/bin/morvel-render"
build/bin/morvel-render
echo
echo "demo: listen to $PWD/morvel-demo.wav, look at $PWD/morvel-demo.png"
echo "demo: the plug-in is $PWD/build/bin/morvel.so; install it for your user with"
echo "      cmake --install build --prefix ~/.local   (puts it in ~/.local/lib/vst)"
echo "      or for everyone as a Debian package (README.md, Installing the plug-in)"
