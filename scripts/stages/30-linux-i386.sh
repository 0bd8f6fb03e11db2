#!/usr/bin/env bash
# 32-bit Linux build (gcc -m32, SSE2), every test under qemu-i386.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

configure build-linux-i386 -DCMAKE_TOOLCHAIN_FILE=cross/toolchain-linux-i386.cmake \
  -DMORVEL_PROGRAMS=OFF -DMORVEL_BENCHMARKS=OFF
build build-linux-i386
export MORVEL_TORTURE_QUICK=1  # the heavy loops, scaled down for emulation
grep -q qemu-i386 build-linux-i386/CMakeCache.txt || fail "no qemu-i386 emulator configured"
run_ctest build-linux-i386
