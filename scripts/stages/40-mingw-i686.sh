#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# 32-bit Windows build (MinGW-w64): the shipped DLL inspected, then run: under 32-bit Wine where 32-bit programs run, else by the PE loader.
#
# Always: static inspection of the DLL (PE32 for i386, one export `main`,
# only system DLLs imported, an entry point set, the record layout checks
# compiled into it). Then, where this machine runs 32-bit programs, the whole
# test suite and the host check under Debian's 32-bit Wine, against
# build-mingw-i686/bin/morvel.dll, the file a user copies. Elsewhere the
# 32-bit Linux host check (linux-i386 stage) loads that DLL with its own PE
# loader under qemu-i386, so its code still runs. MORVEL_NO_32BIT=1 takes
# that path on purpose.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

wine32=${MORVEL_WINE32:-/usr/lib/wine/wine}
if runs_32bit; then
  [[ -x $wine32 ]] || fail "32-bit programs run here but there is no 32-bit Wine at $wine32 (wine32:i386, scripts/install-deps.sh)"
  stage_path "32-bit Wine ($wine32): the test suite and the host check run the shipped DLL"
  mode=wine32
else
  pe_host=build-linux-i386/bin/host_check
  without "32-bit programs" "$no_32bit_reason: no 32-bit Wine, so the test suite does not run as Windows code; the DLL's code runs by the PE loader of $pe_host under qemu-i386"
  if [[ -f build-linux-i386/CMakeCache.txt ]]; then
    mode=pe-loader
  else
    left_out "running the DLL's code: no build-linux-i386 for the PE loader (run the linux-i386 stage first)"
    mode=inspect
  fi
fi

configure build-mingw-i686 -DCMAKE_TOOLCHAIN_FILE=cross/toolchain-mingw-i686.cmake
build build-mingw-i686
dll=$(plugin_binary build-mingw-i686 morvel.dll)
inspect_windows_dll i686-w64-mingw32-objdump "$dll" pei-i386 build-mingw-i686

case $mode in
  wine32)
    wine_ready
    export MORVEL_TORTURE_QUICK=1  # the heavy loops, scaled down for Wine
    # ctest runs the test programs through cross/wine32-run.sh (the
    # toolchain's emulator); the host check loads the DLL by name from its folder.
    run_ctest build-mingw-i686
    ;;
  pe-loader)
    build build-linux-i386 --target host_check
    run qemu-i386 -L / "$pe_host" "$dll"
    ;;
esac
