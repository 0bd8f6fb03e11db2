// SPDX-License-Identifier: ISC
// The AVX-512 variant of the audio path, built with -mavx512f -mavx512vl
// -mavx512dq -mfma and used only when the processor and the operating system
// support them. Voices render eight samples per step in one vector of eight
// doubles; captures read sixteen entries per step, drift steps blend eight. The
// body is kernels_wide.h; here are the operations that differ.
// GCC's AVX-512 header starts some results from deliberately undefined
// registers, which its own uninitialised-use warning reports once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "instrument/kernels_wide.h"

namespace {

struct Avx512 {
  using Doubles = __m512d;
  using Weights = __m512d;
  using Mask = __mmask8;
  static constexpr int32 kCaptureStep = 16;

  static Weights weights(double w) { return _mm512_set1_pd(w); }

  // new = keep·w + take·s for eight floats, evaluated in double and rounded
  // once; keep·w and take·s are products of floats, exact in double.
  [[gnu::always_inline]] static __m256 blend8(__m256 w, __m256 s, Weights keep, Weights take) {
    return _mm512_cvtpd_ps(
        _mm512_fmadd_pd(_mm512_cvtps_pd(w), keep, _mm512_mul_pd(_mm512_cvtps_pd(s), take)));
  }

  // The samples that the slots of sixteen entries name, read from the
  // sixteen samples at `window`, which starts at slot `base` (the slots of
  // sixteen entries lie within ten consecutive samples), times the gain.
  static __m512 gains(float gain) { return _mm512_set1_ps(gain); }
  [[gnu::always_inline]] static __m512 windowRead(const float* window, const std::uint16_t* slots,
                                                  int32 base, __m512 gains) {
    const __m512i index = _mm512_sub_epi32(
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(slots))),
        _mm512_set1_epi32(base));
    return _mm512_mul_ps(_mm512_permutexvar_ps(index, _mm512_loadu_ps(window)), gains);
  }
  // Samples k to k + 7 of such a read (k is 0 or 8).
  [[gnu::always_inline]] static __m256 eightOf(__m512 read, int32 k) {
    return k == 0 ? _mm512_castps512_ps256(read)
                  : _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(read), 1));
  }

  // ((2^16 - f)·w0 + f·w1) · level for the eight samples whose entry pairs
  // are p01 .. p67, with rest = 2^16 - f.
  [[gnu::always_inline]] static Doubles interpolate(__m256i rest, __m256i frac, __m128 p01,
                                                    __m128 p23, __m128 p45, __m128 p67,
                                                    __m256 level) {
    const __m512 gathered = _mm512_insertf32x4(
        _mm512_insertf32x4(_mm512_insertf32x4(_mm512_castps128_ps512(p01), p23, 1), p45, 2), p67,
        3);
    // w0 of the eight samples, then their w1.
    const __m512 pairs = _mm512_permutexvar_ps(
        _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15), gathered);
    const __m512d w0 = _mm512_cvtps_pd(_mm512_castps512_ps256(pairs));
    const __m512d w1 =
        _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(pairs), 1)));
    const __m512d sum =
        _mm512_fmadd_pd(_mm512_cvtepi32_pd(rest), w0, _mm512_mul_pd(_mm512_cvtepi32_pd(frac), w1));
    return _mm512_mul_pd(sum, _mm512_mul_pd(_mm512_cvtps_pd(level), _mm512_set1_pd(kFractionUnit)));
  }

  [[gnu::always_inline]] static Doubles plus(Doubles y, __m256 out) {
    return _mm512_add_pd(y, _mm512_cvtps_pd(out));
  }
  [[gnu::always_inline]] static __m256 toFloats(Doubles y) { return _mm512_cvtpd_ps(y); }

  [[gnu::always_inline]] static Mask firstFew(int32 n) {
    return static_cast<__mmask8>((1u << n) - 1u);
  }
  [[gnu::always_inline]] static __m256 loadFew(Mask valid, const float* from) {
    return _mm256_maskz_loadu_ps(valid, from);
  }
  [[gnu::always_inline]] static void storeFew(float* to, Mask valid, __m256 v) {
    _mm256_mask_storeu_ps(to, valid, v);
  }
};

}  // namespace

extern const AudioKernels kAvx512Kernels = {
    InstructionSet::avx512, true,          track,         trackAndRender<Avx512>,
    capture<Avx512>,        drift<Avx512>, render<Avx512>};
