# SPDX-License-Identifier: ISC
# Compiler settings shared by every target of the project.

# The target's processor family: x86 (32 or 64 bit), 64-bit ARM, or other.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" morvel_processor)
set(MORVEL_X86 OFF)
set(MORVEL_AARCH64 OFF)
if(morvel_processor MATCHES "^(i.86|x86|x86_64|amd64)$")
  set(MORVEL_X86 ON)
elseif(morvel_processor MATCHES "^(aarch64|arm64)$")
  set(MORVEL_AARCH64 ON)
endif()

# Exact floating point: no contraction into fused multiply-adds (which GCC and
# Clang otherwise do on ARM), no fast-math, and SSE2 arithmetic (never x87) on
# 32-bit x86, so every target rounds alike.
add_compile_options(-ffp-contract=off -fno-fast-math)
if(MORVEL_X86 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_options(-msse2 -mfpmath=sse)
  # 32-bit Windows hosts may call with a stack aligned to 4 bytes only; every
  # function realigns its own, so spilled SSE values never fault.
  if(WIN32)
    add_compile_options(-mstackrealign)
  endif()
endif()

if(MORVEL_SANITIZE)
  add_compile_options(-fsanitize=${MORVEL_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${MORVEL_SANITIZE})
endif()

# Coverage feedback for the fuzzers in fuzz/, in every target they link.
if(MORVEL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Warnings as errors for the project's own code.
function(morvel_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion
                                           -Wno-sign-conversion -Werror)
endfunction()
