#!/usr/bin/env bash
# ThreadSanitizer over the thread tests, in build-tsan/.
#
# The interface thread sets parameters while the audio thread plays, and eight
# instances play on two threads; any data race report fails the stage. About
# 50 s from scratch (most of it building), 2 s to run.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

build=build-tsan
mkdir -p "$build"
quiet "$build/configure.log" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVEL_SANITIZE=thread -DMORVEL_PROGRAMS=OFF -DMORVEL_BENCHMARKS=OFF
quiet "$build/build.log" cmake --build "$build" -j"$jobs" --target test_torture_threads
TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" \
  run "$build/bin/test_torture_threads"
