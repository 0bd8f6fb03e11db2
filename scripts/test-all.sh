#!/usr/bin/env bash
# Builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMORVEL_PROGRAMS=OFF -DMORVEL_BENCHMARKS=OFF
cmake --build build -j2
ctest --test-dir build -j2 --output-on-failure
