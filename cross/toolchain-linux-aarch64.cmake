# SPDX-License-Identifier: ISC
# 64-bit ARM Linux (aarch64), cross-built on x86-64 Debian with Clang for the
# target aarch64-linux-gnu against Debian's arm64 libraries, installed beside
# the machine's own through multiarch (libc6-dev:arm64, libstdc++-12-dev:arm64
# and the programs' -dev:arm64 packages), and binutils-aarch64-linux-gnu.
# Debian's cross g++ (g++-aarch64-linux-gnu) cannot be installed together with
# gcc-multilib, which the 32-bit x86 build needs; Clang targets any processor
# and finds the arm64 GCC runtime that multiarch installs.
# Test programs run under qemu-aarch64, which finds the arm64 loader and
# libraries (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu) in the
# host's root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(triple aarch64-linux-gnu)

find_program(MORVEL_AARCH64_CLANG NAMES clang-14 clang REQUIRED)
find_program(MORVEL_AARCH64_CLANGXX NAMES clang++-14 clang++ REQUIRED)
set(CMAKE_C_COMPILER ${MORVEL_AARCH64_CLANG})
set(CMAKE_CXX_COMPILER ${MORVEL_AARCH64_CLANGXX})
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
# The target's binutils: the linker Clang runs for this triple, and the tools
# CMake and CPack use on its binaries.
set(CMAKE_AR /usr/bin/${triple}-ar)
set(CMAKE_RANLIB /usr/bin/${triple}-ranlib)
set(CMAKE_NM /usr/bin/${triple}-nm)
set(CMAKE_STRIP /usr/bin/${triple}-strip)
set(CMAKE_OBJCOPY /usr/bin/${triple}-objcopy)
set(CMAKE_OBJDUMP /usr/bin/${triple}-objdump)

# Libraries and pkg-config files of the target's multiarch folders only.
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})
set(CMAKE_SYSTEM_LIBRARY_PATH /usr/lib/${triple} /lib/${triple})
set(PKG_CONFIG_EXECUTABLE /usr/bin/${triple}-pkg-config CACHE FILEPATH "pkg-config for arm64")

find_program(MORVEL_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVEL_QEMU_AARCH64} -L /)
# The target's dynamic loader, which the binary checks run under the emulator
# as ldd runs the machine's own.
set(MORVEL_TARGET_LOADER /lib/ld-linux-aarch64.so.1)
