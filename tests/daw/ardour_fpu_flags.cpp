// SPDX-License-Identifier: ISC
// ardour_fpu_flags: prints the value of ARDOUR_FPU_FLAGS that keeps Ardour
// off its AVX-512 routines on this processor, and what it holds.
//
// Ardour 7.3's AVX-512 mixing routines (x86_avx512f_mix_buffers_no_gain and
// its neighbours) write past the end of their buffer now and then, so its
// exports crash by chance (scripts/stages/75-daw.sh).
// ARDOUR_FPU_FLAGS replaces Ardour's own detection of the processor (read by
// PBD::FPU with atoi): bits 0x1 flush-to-zero, 0x2 denormals-are-zero, 0x4
// SSE, 0x8 SSE2, 0x10 AVX, 0x40 FMA, 0x80 AVX-512. This program finds the
// first six as Ardour does (cpuid, the OS's saved state for AVX, the MXCSR
// mask of fxsave for denormals-are-zero), so that Ardour takes the
// fastest routines the processor has but AVX-512's, and never a bit the
// processor lacks.
//
// Usage: ardour_fpu_flags   (prints "FLAGS DESCRIPTION"; exits 0, or 1 on a
// processor other than x86, where Ardour has no AVX-512 routines)
#include <cstdint>
#include <cstdio>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

enum Flag : unsigned {
  kFlushToZero = 0x1,
  kDenormalsAreZero = 0x2,
  kSse = 0x4,
  kSse2 = 0x8,
  kAvx = 0x10,
  kFma = 0x40,
};

#if defined(__x86_64__) || defined(__i386__)
// The processor state the OS saves on a switch (XCR0): bits 1 and 2 are the
// SSE and AVX registers.
std::uint64_t savedState() {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return static_cast<std::uint64_t>(high) << 32 | low;
}

// Whether MXCSR takes the denormals-are-zero bit: bit 6 of the mask that
// fxsave stores at bytes 28 to 31 (0 there means the default mask 0xffbf).
bool hasDenormalsAreZero() {
  alignas(16) unsigned char area[512] = {};
  __asm__ volatile("fxsave %0" : "=m"(area));
  std::uint32_t mask =
      static_cast<std::uint32_t>(area[28]) | static_cast<std::uint32_t>(area[29]) << 8 |
      static_cast<std::uint32_t>(area[30]) << 16 | static_cast<std::uint32_t>(area[31]) << 24;
  if (mask == 0) {
    mask = 0xffbf;
  }
  return (mask & (1U << 6)) != 0;
}
#endif

}  // namespace

int main() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    std::fprintf(stderr, "ardour_fpu_flags: cpuid has no leaf 1\n");
    return 1;
  }
  unsigned flags = 0;
  std::string what;
  const auto add = [&](unsigned flag, const char* name) {
    flags |= flag;
    what += what.empty() ? name : std::string(", ") + name;
  };
  if ((edx & (1U << 25)) != 0) {
    add(kSse | kFlushToZero, "SSE with flush-to-zero");
  }
  if ((edx & (1U << 26)) != 0) {
    add(kSse2, "SSE2");
  }
  if ((edx & (1U << 24)) != 0 && hasDenormalsAreZero()) {
    add(kDenormalsAreZero, "denormals-are-zero");
  }
  const bool osSavesAvx = (ecx & (1U << 27)) != 0 && (savedState() & 0x6) == 0x6;
  if ((ecx & (1U << 28)) != 0 && osSavesAvx) {
    add(kAvx, "AVX");
  }
  if ((ecx & (1U << 12)) != 0 && osSavesAvx) {
    add(kFma, "FMA");
  }
  std::printf("%u %s; never AVX-512\n", flags, what.empty() ? "no SIMD" : what.c_str());
  return 0;
#else
  std::fprintf(stderr,
               "ardour_fpu_flags: not an x86 processor: Ardour has no AVX-512 routines here\n");
  return 1;
#endif
}
