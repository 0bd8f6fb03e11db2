#!/usr/bin/env bash
# Runs the load and unload tests under valgrind: the built morvel.so opened
# and closed with dlopen 100 times, 1000 instances opened, played and closed
# through main and the close opcode. Builds in build-leaks/. Quiet unless
# something fails; exits non-zero on any leak, memory error or failed test.
# Runtime: about 35 seconds from scratch, of which 15 seconds under valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-leaks
mkdir -p "$build"
log=$build/check-leaks.log
source scripts/lib/quiet.sh
quiet cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEL_PROGRAMS=OFF \
  -DMORVEL_BENCHMARKS=OFF
quiet cmake --build "$build" -j2 --target test_torture_loading morvel
quiet valgrind --leak-check=full --show-leak-kinds=definite,indirect,possible \
  --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=1 \
  "$build/bin/test_torture_loading"
