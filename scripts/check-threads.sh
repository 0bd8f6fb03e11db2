#!/usr/bin/env bash
# Builds the thread tests with ThreadSanitizer in build-tsan/ and runs them:
# the interface thread setting parameters while the audio thread plays, and
# eight instances on two threads. Quiet unless something fails; exits
# non-zero on any ThreadSanitizer report or failed test.
# Runtime: about 50 seconds from scratch (most of it building), 2 seconds to run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-tsan
mkdir -p "$build"
log=$build/check-threads.log
source scripts/lib/quiet.sh
quiet cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEL_SANITIZE=thread \
  -DMORVEL_PROGRAMS=OFF -DMORVEL_BENCHMARKS=OFF
quiet cmake --build "$build" -j2 --target test_torture_threads
TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" quiet "$build/bin/test_torture_threads"
