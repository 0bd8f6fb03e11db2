#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# 32-bit Linux build (gcc -m32, SSE2): every test, natively where 32-bit programs run, else under qemu-i386.
#
# Natively the tests run at full length and the 32-bit benchmark runs a short
# pass over the block path (the full tables: bench/README.md). Under qemu the
# heavy loops are scaled down and the benchmark, when Debian's i386 Google
# Benchmark is installed, only shows that it runs: emulated timings mean
# nothing. On both paths the 32-bit block path then runs once more at full
# speed, in the processor's compatibility mode, by bench_compat32 of the
# native build, and must give the 64-bit build's bits; a deliberately altered
# copy of the image must not. Some kernels refuse a 64-bit process the way
# into 32-bit code: bench_compat32 --probe finds out in a child process
# (status 3, "cannot run here"), and the stage says so under its header and
# in the summary of test-all.sh ("without compatibility mode"): the 32-bit
# block path is then checked under qemu-i386 only.
# MORVEL_NO_32BIT=1 takes the qemu path on purpose.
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
  without "32-bit programs" "$no_32bit_reason: the tests run under qemu-i386, heavy loops scaled down"
  export MORVEL_TORTURE_QUICK=1
fi

# The compatibility-mode check's program: bench_compat32 of the native build
# (built here as far as needed), whose probe says under the header whether
# this process may enter 32-bit code.
mkdir -p build-native
[[ -f build-native/CMakeCache.txt ]] || quiet build-native/compat32-configure.log configure build-native \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
quiet build-native/compat32-build.log build build-native --target bench_compat32
compat=build-native/bin/bench_compat32
status=0
probe=$("$compat" --probe) || status=$?
compat_mode=0
if ((status == 3)); then
  if [[ $native == ON ]]; then
    without "compatibility mode" "$probe: the 32-bit block path is checked by the native 32-bit tests only"
  else
    without "compatibility mode" "$probe: the 32-bit block path is checked under qemu-i386 only"
  fi
elif ((status != 0)); then
  fail "bench_compat32 --probe failed (exit status $status): $probe"
else
  stage_path "compatibility mode: $probe"
  compat_mode=1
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

# The compatibility-mode check, where the probe above found the way in.
((compat_mode)) || exit 0
build build-linux-i386 --target bench_job32
job=build-linux-i386/bin/bench_job32
status=0
run "$compat" "$job" --check || status=$?
((status != 3)) || fail "bench_compat32 --check cannot run here, though its probe could (above)"
((status == 0)) || fail "the 32-bit block path run natively differs from the 64-bit build (exit status $status)"

# And the check still catches a difference: in a copy of the image, a
# capture blends in 6.25 % of each cycle instead of 5 % (every double
# constant 0.05f in the image changed), which the check must tell apart.
altered=build-linux-i386/bench_job32.altered
perl -0777 -e '
  my $take = pack("d<", unpack("f<", pack("f<", 0.05)));
  open(my $in, "<:raw", $ARGV[0]) or die "$ARGV[0]: $!\n";
  my $image = <$in>;
  my $found = $image =~ s/\Q$take\E/pack("d<", 0.0625)/ge;
  $found or die "no capture weight in $ARGV[0]\n";
  open(my $out, ">:raw", $ARGV[1]) or die "$ARGV[1]: $!\n";
  print $out $image;
' "$job" "$altered"
status=0
run "$compat" "$altered" --check || status=$?
((status == 1)) || fail "bench_compat32 --check answered $status, not 1, for an image whose output differs"
echo "(the altered image was told apart, as it must be)"
