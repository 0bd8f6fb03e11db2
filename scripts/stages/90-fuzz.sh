#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# libFuzzer with ASan + UBSan (no recovery), each fuzz target for a minute.
#
# Builds fuzz/ with clang-14 in build-fuzz/, then runs fuzz_plugin and
# fuzz_smf for MORVEL_FUZZ_SECONDS each (default 60). A crash, a sanitizer
# report, a leak or a slow input fails the stage, with the end of the
# fuzzer's log and where the input was saved. New inputs go to a working
# corpus in build-fuzz/; the committed seeds stay as they are.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

seconds=${MORVEL_FUZZ_SECONDS:-60}
build=build-fuzz
mkdir -p "$build"
quiet "$build/configure.log" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DMORVEL_FUZZ=ON -DMORVEL_SANITIZE=address,undefined \
  -DMORVEL_TESTS=OFF -DMORVEL_PROGRAMS=OFF -DMORVEL_BENCHMARKS=OFF
quiet "$build/build.log" cmake --build "$build" -j"$jobs" --target fuzz_plugin fuzz_smf

for target in fuzz_plugin fuzz_smf; do
  work=$build/corpus/$target
  artifacts=$build/artifacts/$target/
  mkdir -p "$work" "$artifacts"
  echo "+ $target for $seconds s"
  if ! "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts" "$work" "fuzz/corpus/$target" >"$build/$target.log" 2>&1; then
    tail -n 60 "$build/$target.log" >&2
    fail "$target found a failing input; it is in $artifacts"
  fi
  grep -E '^Done [0-9]+ runs' "$build/$target.log" || true
done
