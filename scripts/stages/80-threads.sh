#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# ThreadSanitizer over the thread tests, in build-tsan/.
#
# The interface thread sets parameters while the audio thread plays, and eight
# instances play on two threads; the LV2 plug-in's inline display is drawn on
# one thread while run() plays on another, and its state saved on one thread
# while run() captures on another; morvel-live's session changes its
# rate on JACK's notification thread while the audio thread plays and the main
# thread reads it (test_live_threads, against a JACK server with the dummy
# backend, started as the live stage starts one). Any data race report fails
# the stage; so does, under CI, a build without the LV2 plug-in or the live
# host. A few minutes from scratch (most of it building), 10 s to run.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

build=build-tsan
tsan() {
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" run "$@"
}

# The live session's test against a server of its own; `80-threads.sh
# --with-server` runs only this part.
if [[ ${1:-} == --with-server ]]; then
  log=$(mktemp "${TMPDIR:-/tmp}/morvel-jackd.XXXXXX")
  on_exit "rm -f $log"
  start_jack_server "morvel-threads-$$" "$log" -d dummy -r 48000 -p 256
  tsan "$build/bin/test_live_threads"
  exit
fi

mkdir -p "$build"
quiet "$build/configure.log" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVEL_SANITIZE=thread -DMORVEL_BENCHMARKS=OFF
has_target() { grep -q "/$1\.dir\$" "$build/CMakeFiles/TargetDirectories.txt"; }
targets=(test_torture_threads)
if has_target test_lv2_inline_display; then
  targets+=(test_lv2_inline_display test_lv2_state)
else
  left_out "the LV2 inline display's thread test: no LV2 build in $build (lv2-dev or cairo missing; scripts/install-deps.sh installs them)"
fi
live=0
if has_target test_live_threads && has_target morvel_lv2 && command -v jackd >/dev/null; then
  live=1
  targets+=(test_live_threads morvel_lv2)
else
  left_out "morvel-live's session under ThreadSanitizer: no live host or no jackd in $build (scripts/install-deps.sh installs them)"
fi
quiet "$build/build.log" cmake --build "$build" -j"$jobs" --target "${targets[@]}"
for target in test_torture_threads test_lv2_inline_display test_lv2_state; do
  if [[ -x $build/bin/$target ]] && [[ " ${targets[*]} " == *" $target "* ]]; then
    tsan "$build/bin/$target"
  fi
done
if ((live)); then
  status=0
  with_private_shm "$0" --with-server || status=$?
  ((status != 77)) || skip "the JACK server could not start (above)"
  ((status == 0)) || fail "morvel-live's session under ThreadSanitizer failed"
fi
