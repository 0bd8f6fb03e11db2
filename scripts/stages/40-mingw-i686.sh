#!/usr/bin/env bash
# 32-bit Windows build (MinGW-w64), static inspection of the shipped DLL.
#
# The DLL is inspected, not run: PE32 for i386, one export `main`, only system
# DLLs imported, an entry point set, and the record layout checks compiled
# into it.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

configure build-mingw-i686 -DCMAKE_TOOLCHAIN_FILE=cross/toolchain-mingw-i686.cmake
build build-mingw-i686
dll=$(plugin_binary build-mingw-i686 morvel.dll)
inspect_windows_dll i686-w64-mingw32-objdump "$dll" pei-i386 build-mingw-i686
