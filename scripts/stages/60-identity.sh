#!/usr/bin/env bash
# One fixed session hashes the same on Linux x86_64, Linux i386 and Windows x86_64.
#
# Runs the host check (tests/host_check) of the native, linux-i386 (qemu) and
# mingw-x86_64 (Wine) stages' builds and compares their output hashes.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

# run_host_check LABEL COMMAND...: runs one host check, sets $hash.
run_host_check() {
  local label=$1 out
  shift
  echo "+ $*"
  out=$("$@") || { echo "$out"; fail "$label: the host check failed"; }
  echo "$out"
  hash=$(sed -n 's/^output-hash \([0-9a-f]*\) .*/\1/p' <<<"$out")
  [[ -n $hash ]] || fail "$label: no output-hash line"
  hashes+=("$(printf '%-26s %s' "$label" "$hash")")
}

native=$(plugin_binary build-native morvel.so)
i386=$(plugin_binary build-linux-i386 morvel.so)
win64=$(plugin_binary build-mingw-x86_64 morvel.dll)
for host in build-native/bin/host_check build-linux-i386/bin/host_check \
  build-mingw-x86_64/bin/host_check.exe; do
  [[ -f $host ]] || fail "$host missing: run its build stage first"
done

hashes=()
run_host_check "linux x86_64" build-native/bin/host_check "$native"
a=$hash
run_host_check "linux i386 (qemu-i386)" qemu-i386 -L / build-linux-i386/bin/host_check "$i386"
b=$hash
wine_ready
cd "$(dirname "$win64")" || fail "no folder for $win64"
run_host_check "windows x86_64 (wine)" "$OLDPWD/cross/wine-run.sh" host_check.exe morvel.dll
c=$hash
printf '%s\n' "${hashes[@]}"
[[ $a == "$b" && $a == "$c" ]] || fail "the targets render the session differently"
echo "all three targets: $a"
