# SPDX-License-Identifier: ISC
# WebAssembly (wasm32) for the web page, built on Debian with Clang 14 and its
# linker (lld-14) against Debian's WASI C library (wasi-libc), the C++ library
# and ABI built for wasm32 (libc++-14-dev-wasm32, libc++abi-14-dev-wasm32) and
# the compiler runtime (libclang-rt-14-dev-wasm32). The module imports only
# what WASI offers, so node's WASI runs the tests and the page gives it a few
# empty functions. No exceptions or threads: neither exists in this target's
# libraries.
set(CMAKE_SYSTEM_NAME WASI)
set(CMAKE_SYSTEM_VERSION 1)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(triple wasm32-wasi)

find_program(MORVEL_WASM_CLANG NAMES clang-14 REQUIRED)
find_program(MORVEL_WASM_CLANGXX NAMES clang++-14 REQUIRED)
set(CMAKE_C_COMPILER ${MORVEL_WASM_CLANG})
set(CMAKE_CXX_COMPILER ${MORVEL_WASM_CLANGXX})
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_SYSROOT /usr)
find_program(MORVEL_WASM_AR NAMES llvm-ar-14 REQUIRED)
find_program(MORVEL_WASM_RANLIB NAMES llvm-ranlib-14 REQUIRED)
set(CMAKE_AR ${MORVEL_WASM_AR} CACHE FILEPATH "archiver for wasm32")
set(CMAKE_RANLIB ${MORVEL_WASM_RANLIB} CACHE FILEPATH "ranlib for wasm32")
set(CMAKE_CXX_FLAGS_INIT "-fno-exceptions")
set(CMAKE_EXECUTABLE_SUFFIX ".wasm")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Nothing of the build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under node's WASI (cross/wasi-run.mjs).
find_program(MORVEL_NODE node REQUIRED)
# (Node 18, Debian 12's own, needs the flag for WASI; later ones accept it.)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVEL_NODE} --experimental-wasi-unstable-preview1
                                  ${CMAKE_CURRENT_LIST_DIR}/wasi-run.mjs)
