# SPDX-License-Identifier: ISC
# Windows, i686: the shipped 32-bit DLL. Test programs run under 32-bit Wine
# (see cross/wine32-run.sh) on machines that run 32-bit code.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MORVEL_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine32-run.sh)
