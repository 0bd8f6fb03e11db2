// SPDX-License-Identifier: ISC
// Chooses the variant of the audio path that the processor can run.
#include "instrument/audio_path.h"

extern const AudioKernels kSse2Kernels;
#ifdef MORVEL_AVX2_KERNELS
extern const AudioKernels kAvx2Kernels;
#endif
#ifdef MORVEL_AVX512_KERNELS
extern const AudioKernels kAvx512Kernels;
#endif
#ifdef MORVEL_NEON_KERNELS
#include <sys/auxv.h>
extern const AudioKernels kNeonKernels;
namespace {
// HWCAP_ASIMD among the hardware capabilities that the arm64 kernel passes
// every process.
constexpr unsigned long kHwcapAsimd = 1ul << 1;
}  // namespace
#endif

// On x86 the processor's features come from libgcc's table, which checks both
// the processor and that the operating system saves the wider registers. The
// table is filled on first use here rather than by a constructor, which a
// statically linked runtime in a plug-in's library may not have run yet.
bool instructionSetSupported(InstructionSet set) {
  switch (set) {
  case InstructionSet::sse2:
    return true;
  case InstructionSet::avx2:
#ifdef MORVEL_AVX2_KERNELS
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
  case InstructionSet::avx512:
#ifdef MORVEL_AVX512_KERNELS
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512dq");
#else
    return false;
#endif
  case InstructionSet::neon:
#ifdef MORVEL_NEON_KERNELS
    return (getauxval(AT_HWCAP) & kHwcapAsimd) != 0;
#else
    return false;
#endif
  }
  return false;
}

// AVX-512 only on processors that run it at full speed: those older than
// the ones that brought VBMI2 (Intel before Ice Lake) slow the whole core down
// for a while after wide arithmetic, which would cost the host's other
// plug-ins more than this one saves.
InstructionSet preferredInstructionSet() {
#ifdef MORVEL_AVX512_KERNELS
  if (instructionSetSupported(InstructionSet::avx512) && __builtin_cpu_supports("avx512vbmi2")) {
    return InstructionSet::avx512;
  }
#endif
  if (instructionSetSupported(InstructionSet::avx2)) {
    return InstructionSet::avx2;
  }
  if (instructionSetSupported(InstructionSet::neon)) {
    return InstructionSet::neon;
  }
  return InstructionSet::sse2;
}

const AudioKernels& audioKernels(InstructionSet set) {
  if (instructionSetSupported(set)) {
    switch (set) {
#ifdef MORVEL_AVX2_KERNELS
    case InstructionSet::avx2:
      return kAvx2Kernels;
#endif
#ifdef MORVEL_AVX512_KERNELS
    case InstructionSet::avx512:
      return kAvx512Kernels;
#endif
#ifdef MORVEL_NEON_KERNELS
    case InstructionSet::neon:
      return kNeonKernels;
#endif
    default:
      break;
    }
  }
  return kSse2Kernels;
}
