// SPDX-License-Identifier: ISC
// The AVX2 variant of the audio path, built with -mavx2 -mfma and used only
// when the processor has both. Voices render eight samples per step in two
// vectors of four doubles; captures and drift steps blend eight entries per
// step. The body is kernels_wide.h; here are the operations that differ.
#include <immintrin.h>

#include "instrument/kernels_wide.h"

namespace {

struct Avx2 {
  struct Doubles {
    __m256d lo, hi;
  };
  using Weights = __m256d;
  using Mask = __m256i;  // all bits set in the lanes selected
  static constexpr int32 kCaptureStep = 8;

  static Weights weights(double w) { return _mm256_set1_pd(w); }

  // new = keep·w + take·s for eight floats, evaluated in double and rounded
  // once; keep·w and take·s are products of floats, exact in double.
  [[gnu::always_inline]] static __m256 blend8(__m256 w, __m256 s, Weights keep, Weights take) {
    const __m256d lo =
        _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(w)), keep,
                        _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(s)), take));
    const __m256d hi =
        _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(w, 1)), keep,
                        _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(s, 1)), take));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi),
                                1);
  }

  // The samples that the slots of eight entries name, read from the eight
  // samples at `window`, which starts at slot `base` (the slots of eight
  // entries lie within six consecutive samples), times the gain.
  static __m256 gains(float gain) { return _mm256_set1_ps(gain); }
  [[gnu::always_inline]] static __m256 windowRead(const float* window, const std::uint16_t* slots,
                                                  int32 base, __m256 gains) {
    const __m256i slot =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(slots)));
    const __m256i index = _mm256_sub_epi32(slot, _mm256_set1_epi32(base));
    return _mm256_mul_ps(_mm256_permutevar8x32_ps(_mm256_loadu_ps(window), index), gains);
  }
  static __m256 eightOf(__m256 read, int32) { return read; }

  // ((2^16 - f)·w0 + f·w1) · level for the eight samples whose entry pairs
  // are p01 .. p67, with rest = 2^16 - f.
  [[gnu::always_inline]] static Doubles interpolate(__m256i rest, __m256i frac, __m128 p01,
                                                    __m128 p23, __m128 p45, __m128 p67,
                                                    __m256 level) {
    // w0 of four samples, then their w1.
    const __m256i deinterleave = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256 a = _mm256_permutevar8x32_ps(
        _mm256_insertf128_ps(_mm256_castps128_ps256(p01), p23, 1), deinterleave);
    const __m256 b = _mm256_permutevar8x32_ps(
        _mm256_insertf128_ps(_mm256_castps128_ps256(p45), p67, 1), deinterleave);
    const __m256d unit = _mm256_set1_pd(kFractionUnit);
    const __m256d levelLo = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(level)), unit);
    const __m256d levelHi = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(level, 1)), unit);
    const __m256d sumLo =
        _mm256_fmadd_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(rest)),
                        _mm256_cvtps_pd(_mm256_castps256_ps128(a)),
                        _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(frac)),
                                      _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1))));
    const __m256d sumHi =
        _mm256_fmadd_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(rest, 1)),
                        _mm256_cvtps_pd(_mm256_castps256_ps128(b)),
                        _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(frac, 1)),
                                      _mm256_cvtps_pd(_mm256_extractf128_ps(b, 1))));
    return {_mm256_mul_pd(sumLo, levelLo), _mm256_mul_pd(sumHi, levelHi)};
  }

  [[gnu::always_inline]] static Doubles plus(Doubles y, __m256 out) {
    return {_mm256_add_pd(y.lo, _mm256_cvtps_pd(_mm256_castps256_ps128(out))),
            _mm256_add_pd(y.hi, _mm256_cvtps_pd(_mm256_extractf128_ps(out, 1)))};
  }

  [[gnu::always_inline]] static __m256 toFloats(Doubles y) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(y.lo)),
                                _mm256_cvtpd_ps(y.hi), 1);
  }

  [[gnu::always_inline]] static Mask firstFew(int32 n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  [[gnu::always_inline]] static __m256 loadFew(Mask valid, const float* from) {
    return _mm256_maskload_ps(from, valid);
  }
  [[gnu::always_inline]] static void storeFew(float* to, Mask valid, __m256 v) {
    _mm256_maskstore_ps(to, valid, v);
  }
};

}  // namespace

extern const AudioKernels kAvx2Kernels = {InstructionSet::avx2, true,          track,
                                          trackAndRender<Avx2>, capture<Avx2>, drift<Avx2>,
                                          render<Avx2>};
