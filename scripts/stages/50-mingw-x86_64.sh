#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# 64-bit Windows build, DLL inspection, every test and the host check under Wine.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

configure build-mingw-x86_64 -DCMAKE_TOOLCHAIN_FILE=cross/toolchain-mingw-x86_64.cmake
build build-mingw-x86_64
wine_ready
export MORVEL_TORTURE_QUICK=1  # the heavy loops, scaled down for Wine
# ctest runs the test programs through cross/wine-run.sh (the toolchain's
# emulator); the host check loads the DLL by name from its folder.
run_ctest build-mingw-x86_64
dll=$(plugin_binary build-mingw-x86_64 morvel.dll)
inspect_windows_dll x86_64-w64-mingw32-objdump "$dll" pei-x86-64 build-mingw-x86_64
