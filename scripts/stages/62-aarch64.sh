#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# 64-bit ARM Linux (aarch64): every test under qemu-aarch64, and the same bits as x86 on the NEON and the plain C++ path.
#
# build-linux-aarch64 (cross/toolchain-linux-aarch64.cmake: Clang for
# aarch64-linux-gnu, Debian's arm64 libraries through multiarch) builds the
# plug-in, the LV2 bundle, the renderer and the tests, and ctest runs every
# test under qemu-aarch64 with the heavy loops scaled down (emulated, every
# sample costs many times more). There the audio path takes its NEON
# variant; build-linux-aarch64-plain (MORVEL_NEON=OFF) builds the same
# binaries with only the plain C++ path. Then the identity check: the host
# check's fixed session through the VST plug-in and the LV2 bundle of both
# aarch64 builds must hash as through the x86-64 build, and the renderer of
# both, through either plug-in, must write the same file as the x86-64
# renderer. Last, the arm64 Debian package (cpack in the cross build, man
# pages made by running the programs under qemu), checked by lintian.
# The stage skips only where Debian has no qemu-user for this machine's
# architecture (a qemu-aarch64 missing otherwise fails it under CI). About 7 minutes on two
# shared cores from scratch after the native stage (419 s on 2026-12-13: the
# tests under qemu 3.6 min, the two builds most of the rest).
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

build_dir=build-linux-aarch64
plain_dir=build-linux-aarch64-plain
scratch=$(mktemp -d "${TMPDIR:-/tmp}/morvel-aarch64.XXXXXX")
on_exit 'rm -rf "$scratch"'

command -v qemu-aarch64 >/dev/null || missing_package "qemu-aarch64 is missing" qemu-user
for tool in clang++-14 aarch64-linux-gnu-ld aarch64-linux-gnu-pkg-config cpack lintian; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
for package in libstdc++-12-dev:arm64 libsndfile1-dev:arm64 liblilv-dev:arm64; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
    fail "$package is missing (scripts/install-deps.sh installs it)"
done
emulator=(qemu-aarch64 -L /)
stage_path "cross-built with $(clang++-14 --version | head -1), run under $(qemu-aarch64 --version | head -1)"

# ---- build and every test under qemu-aarch64 -------------------------------
configure "$build_dir" -DCMAKE_TOOLCHAIN_FILE=cross/toolchain-linux-aarch64.cmake \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DMORVEL_BENCHMARKS=OFF
build "$build_dir"
export MORVEL_TORTURE_QUICK=1
run_ctest "$build_dir"

configure "$plain_dir" -DCMAKE_TOOLCHAIN_FILE=cross/toolchain-linux-aarch64.cmake \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DMORVEL_BENCHMARKS=OFF -DMORVEL_NEON=OFF
build "$plain_dir" --target morvel morvel_lv2 morvel-render host_check lv2_host_check own_session clean_session

# ---- the identity check ---------------------------------------------------------
# The x86-64 reference: the native stage's build, brought up to date here.
[[ -f build-native/CMakeCache.txt ]] || configure build-native -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
build build-native --target morvel morvel_lv2 morvel-render host_check lv2_host_check own_session clean_session

labels=()
# hash_of LABEL COMMAND...: runs a host check, shows its output, records its
# hash and leaves it in $hash.
hash_of() {
  local label=$1 out
  shift
  echo "+ $*"
  out=$("$@") || {
    echo "$out"
    fail "$label: the host check failed"
  }
  hash=$(sed -n 's/^output-hash \([0-9a-f]*\) .*/\1/p' <<<"$out")
  [[ -n $hash ]] || fail "$label: no output-hash line"
  echo "$out"
  labels+=("$(printf '%-44s %s' "$label" "$hash")")
}

hash_of "linux x86_64" build-native/bin/host_check build-native/bin/morvel.so
reference=$hash
# The LV2 bundle plays the clean voices: its hash is the clean session's.
hash_of "linux x86_64, clean voices" build-native/bin/clean_session
clean_reference=$hash
for dir in "$build_dir" "$plain_dir"; do
  path=NEON
  [[ $dir == "$plain_dir" ]] && path="plain C++"
  hash_of "linux aarch64, $path (qemu)" "${emulator[@]}" "$dir/bin/host_check" "$dir/bin/morvel.so"
  [[ $hash == "$reference" ]] || fail "the aarch64 plug-in ($path) renders the session differently"
  hash_of "linux aarch64, clean voices, $path (qemu)" "${emulator[@]}" "$dir/bin/clean_session"
  [[ $hash == "$clean_reference" ]] ||
    fail "the aarch64 clean voices ($path) render the session differently"
  hash_of "linux aarch64 LV2 bundle, $path (qemu)" "${emulator[@]}" "$dir/bin/lv2_host_check" \
    "$dir/lv2/morvel.lv2"
  [[ $hash == "$clean_reference" ]] ||
    fail "the aarch64 LV2 bundle ($path) renders the session differently"
done
# The own front ends' capture that follows the pitch, in-process.
hash_of "linux x86_64, pitch capture" build-native/bin/own_session --capture pitch
own_reference=$hash
for dir in "$build_dir" "$plain_dir"; do
  path=NEON
  [[ $dir == "$plain_dir" ]] && path="plain C++"
  hash_of "linux aarch64, pitch capture, $path (qemu)" "${emulator[@]}" "$dir/bin/own_session" \
    --capture pitch
  [[ $hash == "$own_reference" ]] || fail "the aarch64 pitch capture ($path) renders differently"
done

# The renderer: its built-in demo through the VST plug-in and through the
# bundle, written as raw float samples; the file's hash for each, left in
# $hash.
render_hash() {
  local label=$1 renderer=$2 plugin=$3 out
  shift 3
  renders=$((${renders:-0} + 1))
  out=$scratch/render-$renders.raw
  local command=("$@" "$renderer" --plugin "$plugin" --output "$out" --plot "$out.png" --quiet)
  echo "+ ${command[*]}"
  "${command[@]}" ||
    fail "$label: the renderer failed"
  hash=$(sha256sum "$out" | cut -c1-16)
  labels+=("$(printf '%-44s %s' "$label" "$hash")")
}
for kind in vst lv2; do
  native_plugin=build-native/bin/morvel.so
  [[ $kind == lv2 ]] && native_plugin=build-native/lv2/morvel.lv2
  render_hash "renderer x86_64, $kind" build-native/bin/morvel-render "$native_plugin"
  want=$hash
  for dir in "$build_dir" "$plain_dir"; do
    path=NEON
    [[ $dir == "$plain_dir" ]] && path="plain C++"
    plugin=$dir/bin/morvel.so
    [[ $kind == lv2 ]] && plugin=$dir/lv2/morvel.lv2
    render_hash "renderer aarch64, $kind, $path (qemu)" "$dir/bin/morvel-render" "$plugin" \
      "${emulator[@]}"
    [[ $hash == "$want" ]] || fail "the aarch64 renderer ($kind, $path) writes other samples"
  done
done
printf '%s\n' "${labels[@]}"
echo "aarch64, NEON and plain C++: the session's hash $reference (clean voices and LV2 bundle $clean_reference) as on x86-64; the renderer's files as on x86-64"

# ---- the arm64 Debian package -------------------------------------------------
rm -f "$build_dir"/morvel_*.deb
quiet "$scratch/cpack.log" bash -c "cd '$build_dir' && cpack -G DEB"
debs=("$build_dir"/morvel_*_arm64.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "cpack made no single morvel_*_arm64.deb in $build_dir"
deb=${debs[0]}
dpkg-deb --field "$deb" Package Version Architecture Depends
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for path in /usr/lib/vst/morvel.so /usr/lib/lv2/morvel.lv2/morvel.so /usr/bin/morvel-render \
  /usr/share/man/man1/morvel-render.1.gz /usr/share/doc/morvel/copyright; do
  grep -qx "$path" <<<"$contents" || fail "$deb holds no $path"
done
echo "+ lintian --display-info --fail-on error,warning $deb"
lintian_status=0
lintian --display-info --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$scratch/lintian.log" || true
((lintian_status == 0)) || fail "lintian finds errors or warnings in $deb (above)"
echo "$deb: lintian finds no errors or warnings"
