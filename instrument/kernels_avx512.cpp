// The AVX-512 variant of the audio path, built with -mavx512f -mavx512vl
// -mavx512dq -mfma and used only when the processor and the operating system
// support them. Voices render eight samples per step in one vector of eight
// doubles; captures and drift steps blend sixteen entries per step.
// GCC's AVX-512 header starts some results from deliberately undefined
// registers, which its own uninitialised-use warning reports once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "instrument/audio_path.h"
#include "instrument/kernel_constants.h"
#include "instrument/track_loop.h"

namespace {

// a·b + c with one rounding; used only where the product a·b is exact.
double mulAdd(double a, double b, double c) {
  return _mm_cvtsd_f64(_mm_fmadd_sd(_mm_set_sd(a), _mm_set_sd(b), _mm_set_sd(c)));
}

int32 track(TrackerState& state, float* captureBuffer, const float* in, int32 begin, int32 end) {
  return trackLoopSse2(state, captureBuffer, in, begin, end, [] {});
}

// new = keep·w + take·s for eight floats, evaluated in double and rounded
// once; keep·w and take·s are products of floats, exact in double.
[[gnu::always_inline]] inline __m256 blend8(__m256 w, __m256 s, __m512d keep, __m512d take) {
  return _mm512_cvtpd_ps(
      _mm512_fmadd_pd(_mm512_cvtps_pd(w), keep, _mm512_mul_pd(_mm512_cvtps_pd(s), take)));
}

float blend1(float w, float s, double keep, double take) {
  return static_cast<float>(mulAdd(w, keep, static_cast<double>(s) * take));
}

// The slots of sixteen consecutive entries lie within ten consecutive samples
// (the position advances by less than 0.59 per entry), so one load of sixteen
// samples and a permutation replace a gather.
void capture(float* table, const float* samples, int32 length, const std::uint16_t* slots,
             float gain) {
  // The window never reaches past the last slot the cycle fills.
  const int32 lastBase = length - 1 - 16;
  const __m512d keep = _mm512_set1_pd(kCaptureKeep);
  const __m512d take = _mm512_set1_pd(kCaptureTake);
  const __m512 gains = _mm512_set1_ps(gain);
  int32 j = 0;
  for (; lastBase >= 0 && j + 16 <= kTableSize; j += 16) {
    const __m512i slot =
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(slots + j)));
    const int32 first = slots[j];
    const int32 base = first < lastBase ? first : lastBase;
    const __m512 s =
        _mm512_mul_ps(_mm512_permutexvar_ps(_mm512_sub_epi32(slot, _mm512_set1_epi32(base)),
                                            _mm512_loadu_ps(samples + base)),
                      gains);
    _mm256_storeu_ps(table + j,
                     blend8(_mm256_loadu_ps(table + j), _mm512_castps512_ps256(s), keep, take));
    _mm256_storeu_ps(
        table + j + 8,
        blend8(_mm256_loadu_ps(table + j + 8),
               _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(s), 1)), keep, take));
  }
  for (; j < kTableSize; ++j) {
    table[j] = blend1(table[j], samples[slots[j]] * gain, kCaptureKeep, kCaptureTake);
  }
}

void drift(float* table, const float* target) {
  const __m512d keep = _mm512_set1_pd(kDriftKeep);
  const __m512d take = _mm512_set1_pd(kDriftTake);
  int32 j = 0;
  for (; j + 8 <= kTableSize; j += 8) {
    _mm256_storeu_ps(table + j,
                     blend8(_mm256_loadu_ps(table + j), _mm256_loadu_ps(target + j), keep, take));
  }
  for (; j < kTableSize; ++j) {
    table[j] = blend1(table[j], target[j], kDriftKeep, kDriftTake);
  }
}

// The voice's output for the eight phases in p, times the level (in units of
// 2^-16): ((2^16 - f)·w0 + f·w1) · level, exact products fused. q is the first
// phase again as a scalar: the table indices come from scalar arithmetic,
// which keeps the vector units free for the interpolation.
[[gnu::always_inline]] inline __m512d read8(const float* table, __m256i p, std::uint32_t q,
                                            std::uint32_t step, __m256 level) {
  const __m256i frac = _mm256_and_si256(p, _mm256_set1_epi32(static_cast<int>(kFractionMask)));
  const __m256i rest = _mm256_sub_epi32(_mm256_set1_epi32(kFractionOne), frac);
  // Each 64-bit read fetches entries index and index + 1 together.
  const auto at = [q, step](std::uint32_t k) {
    return ((q + k * step) >> kIndexShift) & kIndexMask;
  };
  const auto pairs2 = [table](std::uint32_t k0, std::uint32_t k1) {
    return _mm_loadh_pi(
        _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + k0))),
        reinterpret_cast<const __m64*>(table + k1));
  };
  const __m512 gathered = _mm512_insertf32x4(
      _mm512_insertf32x4(
          _mm512_insertf32x4(_mm512_castps128_ps512(pairs2(at(0), at(1))), pairs2(at(2), at(3)), 1),
          pairs2(at(4), at(5)), 2),
      pairs2(at(6), at(7)), 3);
  const __m512 pairs = _mm512_permutexvar_ps(
      _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15), gathered);
  const __m512d w0 = _mm512_cvtps_pd(_mm512_castps512_ps256(pairs));
  const __m512d w1 =
      _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(pairs), 1)));
  const __m512d sum =
      _mm512_fmadd_pd(_mm512_cvtepi32_pd(rest), w0, _mm512_mul_pd(_mm512_cvtepi32_pd(frac), w1));
  return _mm512_mul_pd(sum, _mm512_mul_pd(_mm512_cvtps_pd(level), _mm512_set1_pd(kFractionUnit)));
}

template <bool add>
[[gnu::always_inline]] inline __m256 mix8(__m512d y, __m256 out) {
  if constexpr (add) {
    y = _mm512_add_pd(y, _mm512_cvtps_pd(out));
  }
  return _mm512_cvtpd_ps(y);
}

// Writes eight samples y at out, added to what is there or over it.
template <bool add>
[[gnu::always_inline]] inline void write8(float* out, __m512d y) {
  __m256 o = _mm256_setzero_ps();
  if constexpr (add) {
    o = _mm256_loadu_ps(out);
  }
  _mm256_storeu_ps(out, mix8<add>(y, o));
}

// The same for the samples that `valid` selects, the first few of eight.
template <bool add>
[[gnu::always_inline]] inline void writeFew(float* out, __mmask8 valid, __m512d y) {
  __m256 o = _mm256_setzero_ps();
  if constexpr (add) {
    o = _mm256_maskz_loadu_ps(valid, out);
  }
  _mm256_mask_storeu_ps(out, valid, mix8<add>(y, o));
}

template <bool add, bool released>
void play(VoiceRun& voice, float* out, int32 count) {
  const float* table = voice.table;
  const std::uint32_t step = voice.increment;
  const float* levelOf = voice.levels;
  __m256i p = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(voice.phase)),
                               _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int>(step)),
                                                  _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
  const __m256i step8 = _mm256_set1_epi32(static_cast<int>(step * 8u));
  __m256 levels = _mm256_set1_ps(voice.level);
  std::uint32_t q = voice.phase;
  int32 i = 0;
  for (; i + 8 <= count; i += 8) {
    if constexpr (released) {
      levels = _mm256_loadu_ps(levelOf + i);
    }
    write8<add>(out + i, read8(table, p, q, step, levels));
    p = _mm256_add_epi32(p, step8);
    q += step * 8u;
  }
  if (i < count) {
    const int32 n = count - i;
    const auto valid = static_cast<__mmask8>((1u << n) - 1u);
    if constexpr (released) {
      levels = _mm256_maskz_loadu_ps(valid, levelOf + i);
    }
    writeFew<add>(out + i, valid, read8(table, p, q, step, levels));
  }
  voice.phase += step * static_cast<std::uint32_t>(count);
}

// The next eight samples (or the last few) of the render job.
[[gnu::always_inline]] inline void jobStep(RenderJob& job) {
  const RenderCommand& command = job.commands[job.next];
  const VoiceRun& voice = command.run;
  const int32 i = job.position;
  const std::uint32_t q = voice.phase + voice.increment * static_cast<std::uint32_t>(i);
  const __m256i p =
      _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(q)),
                       _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int>(voice.increment)),
                                          _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
  const int32 n = command.count - i;
  if (n >= 8) {
    const __m256 levels =
        voice.released ? _mm256_loadu_ps(voice.levels + i) : _mm256_set1_ps(voice.level);
    const auto y = read8(voice.table, p, q, voice.increment, levels);
    command.add ? write8<true>(command.out + i, y) : write8<false>(command.out + i, y);
    job.position = i + 8;
  } else {
    const auto valid = static_cast<__mmask8>((1u << n) - 1u);
    const __m256 levels = voice.released ? _mm256_maskz_loadu_ps(valid, voice.levels + i)
                                         : _mm256_set1_ps(voice.level);
    const auto y = read8(voice.table, p, q, voice.increment, levels);
    command.add ? writeFew<true>(command.out + i, valid, y)
                : writeFew<false>(command.out + i, valid, y);
    job.position = command.count;
  }
  if (job.position >= command.count) {
    ++job.next;
    job.position = 0;
  }
}

int32 trackAndRender(TrackerState& state, float* captureBuffer, const float* in, int32 begin,
                     int32 end, RenderJob& job) {
  return trackLoopSse2(state, captureBuffer, in, begin, end, [&job] {
    if (job.next < job.count) {
      jobStep(job);
    }
  });
}

void render(VoiceRun& voice, float* out, int32 count, bool add) {
  const bool released = voice.released;
  if (add) {
    released ? play<true, true>(voice, out, count) : play<true, false>(voice, out, count);
  } else {
    released ? play<false, true>(voice, out, count) : play<false, false>(voice, out, count);
  }
}

}  // namespace

extern const AudioKernels kAvx512Kernels = {
    InstructionSet::avx512, true, track, trackAndRender, capture, drift, render};
