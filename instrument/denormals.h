// Flush-to-zero and denormals-are-zero for the length of a block.
#pragma once

#if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define MORVEL_HAS_MXCSR 1
#endif

// Sets FTZ and DAZ in the SSE control register on construction and restores
// the caller's setting on destruction. Tiny values below the smallest normal
// float then become zero instead of slowing every operation down and leaking
// into the output.
class DenormalsOff {
public:
#ifdef MORVEL_HAS_MXCSR
  DenormalsOff() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
  ~DenormalsOff() { _mm_setcsr(saved_); }
#endif
  DenormalsOff(const DenormalsOff&) = delete;
  DenormalsOff& operator=(const DenormalsOff&) = delete;

private:
#ifdef MORVEL_HAS_MXCSR
  static constexpr unsigned kFlushToZero = 0x8000;
  static constexpr unsigned kDenormalsAreZero = 0x0040;
  unsigned saved_;
#endif
};
