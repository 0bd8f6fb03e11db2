// SPDX-License-Identifier: ISC
// Flush-to-zero (and, where the processor has it, denormals-are-zero) for the
// length of a block.
#pragma once

#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define MORVEL_HAS_MXCSR 1
#define MORVEL_FLUSHES_TO_ZERO 1
#elif defined(__aarch64__)
#define MORVEL_HAS_FPCR 1
#define MORVEL_FLUSHES_TO_ZERO 1
#endif

// Sets the floating-point control register's flush-to-zero mode on
// construction and restores the caller's setting on destruction. Tiny values
// below the smallest normal float then become zero instead of slowing every
// operation down and leaking into the output. On x86 that is FTZ and DAZ in
// the SSE control register; on 64-bit ARM the FZ bit of FPCR, which flushes
// subnormal inputs and results alike. Elsewhere it does nothing, and the
// arithmetic keeps subnormals (the instrument's inputs are sanitised either
// way: see track_loop.h).
class DenormalsOff {
public:
#if defined(MORVEL_HAS_MXCSR)
  DenormalsOff() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
  ~DenormalsOff() { _mm_setcsr(saved_); }
#elif defined(MORVEL_HAS_FPCR)
  DenormalsOff() : saved_(readFpcr()) {
    if ((saved_ & kFlushToZero) == 0) {
      writeFpcr(saved_ | kFlushToZero);
    }
  }
  ~DenormalsOff() {
    if ((saved_ & kFlushToZero) == 0) {
      writeFpcr(saved_);
    }
  }
#else
  // Nothing to switch (flushed() below does the work). Written out rather
  // than defaulted, so that a DenormalsOff on the stack counts as used.
  DenormalsOff() {}
  ~DenormalsOff() {}
#endif
  DenormalsOff(const DenormalsOff&) = delete;
  DenormalsOff& operator=(const DenormalsOff&) = delete;

private:
#if defined(MORVEL_HAS_MXCSR)
  static constexpr unsigned kFlushToZero = 0x8000;
  static constexpr unsigned kDenormalsAreZero = 0x0040;
  unsigned saved_;
#elif defined(MORVEL_HAS_FPCR)
  static constexpr std::uint64_t kFlushToZero = std::uint64_t{1} << 24;
  // The memory clobbers keep loads and stores of samples on their side of
  // the switch, as the SSE control register's intrinsics do on x86.
  static std::uint64_t readFpcr() {
    std::uint64_t value;
    asm volatile("mrs %0, fpcr" : "=r"(value)::"memory");
    return value;
  }
  static void writeFpcr(std::uint64_t value) {
    asm volatile("msr fpcr, %0" ::"r"(value) : "memory");
  }
  std::uint64_t saved_;
#endif
};

// A float result as flush-to-zero leaves it: a subnormal becomes the zero of
// its sign. Where the control register flushes (x86, 64-bit ARM, inside a
// DenormalsOff) the arithmetic has done so already and this is the value
// itself, at no cost. Where nothing flushes (WebAssembly) it is applied to the
// few results that can decay towards zero (the followers and thresholds, a
// released voice's level, the table's blends, the output samples), which
// keeps the same bits there as on x86: no subnormal ever enters the state,
// so treating subnormal operands as zero never comes into play either.
inline float flushed(float x) {
#if defined(MORVEL_FLUSHES_TO_ZERO)
  return x;
#else
  const auto bits = __builtin_bit_cast(std::uint32_t, x);
  return (bits & 0x7F800000u) == 0 ? __builtin_bit_cast(float, bits & 0x80000000u) : x;
#endif
}
