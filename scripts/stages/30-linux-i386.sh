#!/usr/bin/env bash
# 32-bit Linux build (gcc -m32, SSE2): every test, natively where 32-bit programs run, else under qemu-i386.
#
# Natively the tests run at full length and the 32-bit benchmark runs a short
# pass over the block path (the full tables: bench/README.md). Under qemu the
# heavy loops are scaled down and the benchmark, when Debian's i386 Google
# Benchmark is installed, only shows that it runs: emulated timings mean
# nothing. On both paths the 32-bit block path then runs once more at full
# speed, in the processor's compatibility mode, by bench_compat32 of the
# native build, and must give the 64-bit build's bits. MORVEL_NO_32BIT=1
# takes the qemu path on purpose.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

bench=OFF
if dpkg-query -W -f='${Status}' libbenchmark-dev:i386 2>/dev/null | grep -q 'ok installed'; then
  bench=ON
fi
if runs_32bit; then
  native=ON
  stage_path "native 32-bit: a 32-bit probe program ran"
  [[ $bench == ON ]] || fail "32-bit programs run here but libbenchmark-dev:i386 is missing (scripts/install-deps.sh)"
else
  native=OFF
  stage_path "qemu-i386, heavy loops scaled down: $no_32bit_reason"
  export MORVEL_TORTURE_QUICK=1
fi

configure build-linux-i386 -DCMAKE_TOOLCHAIN_FILE=cross/toolchain-linux-i386.cmake \
  -DMORVEL_I386_NATIVE=$native -DMORVEL_PROGRAMS=OFF -DMORVEL_BENCHMARKS=ON
build build-linux-i386
run_ctest build-linux-i386

if [[ $bench == ON ]]; then
  benchmark=(build-linux-i386/bin/bench_audio_path --benchmark_filter='^Block/.*/256/8$')
  if [[ $native == ON ]]; then
    run "${benchmark[@]}" --benchmark_min_time=0.2
  else
    echo "(under emulation: this shows the 32-bit benchmark runs; its timings mean nothing)"
    run qemu-i386 -L / "${benchmark[@]}" --benchmark_min_time=0.01
  fi
fi

compat=build-native/bin/bench_compat32
if [[ -x $compat ]]; then
  status=0
  run "$compat" build-linux-i386/bin/bench_job32 --check || status=$?
  if ((status == 3)); then
    echo "(this kernel gives no way into compatibility mode: the check above did not run)"
  elif ((status != 0)); then
    fail "the 32-bit block path run natively differs from the 64-bit build or did not run"
  fi
else
  echo "(no $compat: the native stage builds it; the compatibility-mode check did not run)"
fi
