#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# valgrind over loading, unloading and 1000 instances, in build-leaks/.
#
# The built morvel.so is opened and closed with dlopen 100 times, and 1000
# instances are opened, played and closed through main and the close opcode;
# any leak, memory error or failed test fails the stage. About 35 s from
# scratch, of which 15 s under valgrind.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

build=build-leaks
mkdir -p "$build"
quiet "$build/configure.log" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVEL_PROGRAMS=OFF -DMORVEL_BENCHMARKS=OFF
quiet "$build/build.log" cmake --build "$build" -j"$jobs" --target test_torture_loading morvel
quiet "$build/valgrind.log" valgrind --leak-check=full \
  --show-leak-kinds=definite,indirect,possible \
  --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=1 \
  "$build/bin/test_torture_loading"
echo "no leaks, no memory errors"
