# SPDX-License-Identifier: ISC
# 32-bit x86 Linux with the host's multilib gcc. Test programs run natively
# where the machine runs 32-bit code; elsewhere under qemu-i386, which finds
# the i386 loader and libraries (/lib/ld-linux.so.2, /usr/lib32) in the
# host's root. The test stage finds out which holds and passes
# -DMORVEL_I386_NATIVE=ON or OFF.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Look for 32-bit libraries only where multilib and multiarch put them.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_SYSTEM_LIBRARY_PATH /usr/lib32 /usr/lib/i386-linux-gnu)

option(MORVEL_I386_NATIVE "This machine runs 32-bit x86 programs itself" OFF)
if(NOT MORVEL_I386_NATIVE)
  find_program(MORVEL_QEMU_I386 qemu-i386 REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVEL_QEMU_I386} -L /)
endif()
