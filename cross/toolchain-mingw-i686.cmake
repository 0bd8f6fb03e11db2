# Windows, i686: the shipped 32-bit DLL. Nothing here can run it; CI checks
# the built DLL statically.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MORVEL_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
