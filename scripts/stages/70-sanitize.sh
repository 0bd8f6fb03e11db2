#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# AddressSanitizer + UndefinedBehaviorSanitizer build (no recovery), every test.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export CC=${MORVEL_SANITIZE_CC:-gcc} CXX=${MORVEL_SANITIZE_CXX:-g++}
configure build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVEL_SANITIZE=address,undefined -DMORVEL_BENCHMARKS=OFF
build build-sanitize
export MORVEL_TORTURE_QUICK=1  # the heavy loops, scaled down for instrumented code
run_ctest build-sanitize
