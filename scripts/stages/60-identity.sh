#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# One fixed session hashes the same on Linux x86_64 and i386 and Windows x86_64 and i686 (the shipped DLL), and so does the pitch capture's.
#
# Runs the host check (tests/host_check) of the native, linux-i386,
# mingw-x86_64 (64-bit Wine) and mingw-i686 builds and compares the four
# output hashes. The 32-bit binaries run natively (the Windows DLL under
# 32-bit Wine) where this machine runs 32-bit programs; elsewhere the 32-bit
# Linux host check runs under qemu-i386 and loads the shipped DLL with its
# own PE loader. MORVEL_NO_32BIT=1 takes that path on purpose.
#
# Then clean_session plays the same session on the instrument with the clean
# voices of Morvel's own front ends, on each target (the i686 Windows build
# only where 32-bit Wine runs: the PE loader loads plug-ins, not programs),
# and those hashes must agree too.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

if runs_32bit; then
  native32=1
  stage_path "32-bit binaries run natively, the shipped DLL under 32-bit Wine"
else
  native32=0
  without "32-bit programs" "$no_32bit_reason: the 32-bit binaries run under qemu-i386, the shipped DLL by the host check's PE loader, not under 32-bit Wine"
fi

# run_host_check LABEL COMMAND...: runs one host check, adds its hash.
hashes=()
labels=()
run_host_check() {
  local label=$1 out hash
  shift
  echo "+ $*"
  out=$("$@") || {
    echo "$out"
    fail "$label: the host check failed"
  }
  echo "$out"
  hash=$(sed -n 's/^output-hash \([0-9a-f]*\) .*/\1/p' <<<"$out")
  [[ -n $hash ]] || fail "$label: no output-hash line"
  hashes+=("$hash")
  labels+=("$(printf '%-44s %s' "$label" "$hash")")
}

native=$(plugin_binary build-native morvel.so)
i386=$(plugin_binary build-linux-i386 morvel.so)
win64=$(plugin_binary build-mingw-x86_64 morvel.dll)
win32=$(plugin_binary build-mingw-i686 morvel.dll)
for host in build-native/bin/host_check build-linux-i386/bin/host_check \
  build-mingw-x86_64/bin/host_check.exe build-mingw-i686/bin/host_check.exe; do
  [[ -f $host ]] || fail "$host missing: run its build stage first"
done

run_host_check "linux x86_64" build-native/bin/host_check "$native"
if ((native32)); then
  run_host_check "linux i386" build-linux-i386/bin/host_check "$i386"
else
  run_host_check "linux i386 (qemu-i386)" qemu-i386 -L / build-linux-i386/bin/host_check "$i386"
fi
# in_dir DIR COMMAND...: runs the command in DIR (Windows finds the DLL there by name).
in_dir() {
  local dir=$1
  shift
  (cd "$dir" && "$@")
}
wine_ready
run_host_check "windows x86_64 (wine64)" \
  in_dir "$(dirname "$win64")" "$PWD/cross/wine-run.sh" host_check.exe morvel.dll
if ((native32)); then
  run_host_check "windows i686, shipped DLL (wine32)" \
    in_dir "$(dirname "$win32")" "$PWD/cross/wine32-run.sh" host_check.exe morvel.dll
else
  run_host_check "windows i686, shipped DLL (PE loader, qemu)" \
    qemu-i386 -L / build-linux-i386/bin/host_check "$win32"
fi

printf '%s\n' "${labels[@]}"
for hash in "${hashes[@]}"; do
  [[ $hash == "${hashes[0]}" ]] || fail "the targets render the session differently"
done
echo "all ${#hashes[@]} targets: ${hashes[0]}"

# The same session with the clean voices of Morvel's own front ends, which the
# VST 2 plug-in never plays: clean_session plays it on the instrument linked
# in, on each target, and the four hashes must agree too.
plugin_hashes=("${hashes[@]}")
hashes=()
labels=()
for program in build-native/bin/clean_session build-linux-i386/bin/clean_session \
  build-mingw-x86_64/bin/clean_session.exe build-mingw-i686/bin/clean_session.exe; do
  [[ -f $program ]] || fail "$program missing: run its build stage first"
done
run_host_check "clean voices, linux x86_64" build-native/bin/clean_session
if ((native32)); then
  run_host_check "clean voices, linux i386" build-linux-i386/bin/clean_session
else
  run_host_check "clean voices, linux i386 (qemu-i386)" qemu-i386 -L / build-linux-i386/bin/clean_session
fi
run_host_check "clean voices, windows x86_64 (wine64)" \
  in_dir build-mingw-x86_64/bin "$PWD/cross/wine-run.sh" clean_session.exe
if ((native32)); then
  run_host_check "clean voices, windows i686 (wine32)" \
    in_dir build-mingw-i686/bin "$PWD/cross/wine32-run.sh" clean_session.exe
fi
printf '%s\n' "${labels[@]}"
for hash in "${hashes[@]}"; do
  [[ $hash == "${hashes[0]}" ]] || fail "the targets render the session with the clean voices differently"
done
[[ ${hashes[0]} != "${plugin_hashes[0]}" ]] || fail "the clean voices play the plug-in's own bits"
echo "clean voices on all ${#hashes[@]} targets: ${hashes[0]}"

# ---- the own front ends' capture that follows the pitch -----------------------
# The same session through the instrument in-process, as the LV2 plug-in, the
# programs and the page set it up, with the capture that follows the pitch.
echo
echo "== the pitch capture's session"
hashes=()
labels=()
for own in build-native/bin/own_session build-linux-i386/bin/own_session \
  build-mingw-x86_64/bin/own_session.exe build-mingw-i686/bin/own_session.exe; do
  [[ -f $own ]] || fail "$own missing: run its build stage first"
done
run_host_check "linux x86_64" build-native/bin/own_session --capture pitch
if ((native32)); then
  run_host_check "linux i386" build-linux-i386/bin/own_session --capture pitch
else
  run_host_check "linux i386 (qemu-i386)" qemu-i386 -L / build-linux-i386/bin/own_session \
    --capture pitch
fi
run_host_check "windows x86_64 (wine64)" \
  in_dir build-mingw-x86_64/bin "$PWD/cross/wine-run.sh" own_session.exe --capture pitch
if ((native32)); then
  run_host_check "windows i686 (wine32)" \
    in_dir build-mingw-i686/bin "$PWD/cross/wine32-run.sh" own_session.exe --capture pitch
else
  echo "windows i686: not run: $no_32bit_reason (32-bit Windows programs need 32-bit Wine)"
fi
printf '%s\n' "${labels[@]}"
for hash in "${hashes[@]}"; do
  [[ $hash == "${hashes[0]}" ]] || fail "the targets render the pitch capture's session differently"
done
echo "all ${#hashes[@]} targets: ${hashes[0]}"
