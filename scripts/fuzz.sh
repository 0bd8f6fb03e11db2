#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-14, AddressSanitizer and
# UndefinedBehaviorSanitizer (no recovery) in build-fuzz/, then runs each for
# N seconds: scripts/fuzz.sh [N], default 60. Quiet unless something fails;
# exits non-zero on a crash, a sanitizer report, a leak or a slow input,
# printing the end of the fuzzer's log and where the input was saved.
# Runtime: about 15 seconds to build from scratch, then N seconds per target
# (two targets: fuzz_plugin, fuzz_smf).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz
mkdir -p "$build"
log=$build/build.log
source scripts/lib/quiet.sh
quiet cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DMORVEL_FUZZ=ON -DMORVEL_SANITIZE=address,undefined \
  -DMORVEL_TESTS=OFF -DMORVEL_PROGRAMS=OFF -DMORVEL_BENCHMARKS=OFF
quiet cmake --build "$build" -j2 --target fuzz_plugin fuzz_smf

for target in fuzz_plugin fuzz_smf; do
  # New inputs go to a working corpus; the committed seeds stay as they are.
  work=$build/corpus/$target
  artifacts=$build/artifacts/$target/
  mkdir -p "$work" "$artifacts"
  if ! "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts" "$work" "fuzz/corpus/$target" >"$build/$target.log" 2>&1; then
    tail -n 60 "$build/$target.log" >&2
    echo "fuzz.sh: $target failed; the failing input is in $artifacts" >&2
    exit 1
  fi
done
