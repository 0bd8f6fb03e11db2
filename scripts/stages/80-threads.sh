#!/usr/bin/env bash
# ThreadSanitizer over the thread tests, in build-tsan/.
#
# The interface thread sets parameters while the audio thread plays, and eight
# instances play on two threads; the LV2 plug-in's inline display is drawn on
# one thread while run() plays on another. Any data race report fails the
# stage; so does, under CI, a build without the LV2 plug-in. About a minute from scratch (most of it building), 5 s to run.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

build=build-tsan
mkdir -p "$build"
quiet "$build/configure.log" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVEL_SANITIZE=thread -DMORVEL_PROGRAMS=OFF -DMORVEL_BENCHMARKS=OFF
targets=(test_torture_threads)
if grep -q '/test_lv2_inline_display\.dir$' "$build/CMakeFiles/TargetDirectories.txt"; then
  targets+=(test_lv2_inline_display)
else
  left_out "the LV2 inline display's thread test: no LV2 build in $build (lv2-dev or cairo missing; scripts/install-deps.sh installs them)"
fi
quiet "$build/build.log" cmake --build "$build" -j"$jobs" --target "${targets[@]}"
for target in "${targets[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" \
    run "$build/bin/$target"
done
