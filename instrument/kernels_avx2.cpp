// The AVX2 variant of the audio path, built with -mavx2 -mfma and used only
// when the processor has both. Voices render eight samples per step in two
// vectors of four doubles; captures and drift steps blend eight entries per
// step.
#include <immintrin.h>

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
[[gnu::always_inline]] inline __m256 blend8(__m256 w, __m256 s, __m256d keep, __m256d take) {
  const __m256d lo =
      _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(w)), keep,
                      _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(s)), take));
  const __m256d hi =
      _mm256_fmadd_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(w, 1)), keep,
                      _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(s, 1)), take));
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
}

float blend1(float w, float s, double keep, double take) {
  return static_cast<float>(mulAdd(w, keep, static_cast<double>(s) * take));
}

// The slots of eight consecutive entries lie within six consecutive samples
// (the position advances by less than 0.59 per entry), so one load of eight
// samples and a permutation replace a gather.
void capture(float* table, const float* samples, int32 length, const std::uint16_t* slots,
             float gain) {
  // The window never reaches past the last slot the cycle fills.
  const int32 lastBase = length - 1 - 8;
  const __m256d keep = _mm256_set1_pd(kCaptureKeep);
  const __m256d take = _mm256_set1_pd(kCaptureTake);
  const __m256 gains = _mm256_set1_ps(gain);
  int32 j = 0;
  for (; lastBase >= 0 && j + 8 <= kTableSize; j += 8) {
    const __m256i slot =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(slots + j)));
    const int32 first = slots[j];
    const int32 base = first < lastBase ? first : lastBase;
    const __m256 window = _mm256_loadu_ps(samples + base);
    const __m256 s = _mm256_mul_ps(
        _mm256_permutevar8x32_ps(window, _mm256_sub_epi32(slot, _mm256_set1_epi32(base))), gains);
    _mm256_storeu_ps(table + j, blend8(_mm256_loadu_ps(table + j), s, keep, take));
  }
  for (; j < kTableSize; ++j) {
    table[j] = blend1(table[j], samples[slots[j]] * gain, kCaptureKeep, kCaptureTake);
  }
}

void drift(float* table, const float* target) {
  const __m256d keep = _mm256_set1_pd(kDriftKeep);
  const __m256d take = _mm256_set1_pd(kDriftTake);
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
// 2^-16): ((2^16 - f)·w0 + f·w1) · level, exact products fused.
struct Reads {
  __m256d lo, hi;
};
// p holds the phases of the eight samples, q the first of them again as a
// scalar: the table indices come from scalar arithmetic, which keeps the
// vector units free for the interpolation.
[[gnu::always_inline]] inline Reads read8(const float* table, __m256i p, std::uint32_t q,
                                          std::uint32_t step, __m256 level) {
  const __m256i frac = _mm256_and_si256(p, _mm256_set1_epi32(static_cast<int>(kFractionMask)));
  const __m256i rest = _mm256_sub_epi32(_mm256_set1_epi32(kFractionOne), frac);
  // Each 64-bit read fetches entries index and index + 1 together.
  const auto at = [q, step](std::uint32_t k) {
    return ((q + k * step) >> kIndexShift) & kIndexMask;
  };
  const auto pair = [table](std::uint32_t k) {
    return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + k)));
  };
  const auto pairs2 = [table, &pair](std::uint32_t k0, std::uint32_t k1) {
    return _mm_loadh_pi(pair(k0), reinterpret_cast<const __m64*>(table + k1));
  };
  const __m256i deinterleave = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256 a = _mm256_permutevar8x32_ps(
      _mm256_insertf128_ps(_mm256_castps128_ps256(pairs2(at(0), at(1))), pairs2(at(2), at(3)), 1),
      deinterleave);
  const __m256 b = _mm256_permutevar8x32_ps(
      _mm256_insertf128_ps(_mm256_castps128_ps256(pairs2(at(4), at(5))), pairs2(at(6), at(7)), 1),
      deinterleave);
  const __m256d unit = _mm256_set1_pd(kFractionUnit);
  const __m256d levelLo = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(level)), unit);
  const __m256d levelHi = _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(level, 1)), unit);
  const __m256d sumLo = _mm256_fmadd_pd(
      _mm256_cvtepi32_pd(_mm256_castsi256_si128(rest)), _mm256_cvtps_pd(_mm256_castps256_ps128(a)),
      _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(frac)),
                    _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1))));
  const __m256d sumHi =
      _mm256_fmadd_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(rest, 1)),
                      _mm256_cvtps_pd(_mm256_castps256_ps128(b)),
                      _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(frac, 1)),
                                    _mm256_cvtps_pd(_mm256_extractf128_ps(b, 1))));
  return {_mm256_mul_pd(sumLo, levelLo), _mm256_mul_pd(sumHi, levelHi)};
}

template <bool add>
[[gnu::always_inline]] inline __m256 mix8(Reads y, __m256 out) {
  if constexpr (add) {
    y.lo = _mm256_add_pd(y.lo, _mm256_cvtps_pd(_mm256_castps256_ps128(out)));
    y.hi = _mm256_add_pd(y.hi, _mm256_cvtps_pd(_mm256_extractf128_ps(out, 1)));
  }
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(y.lo)), _mm256_cvtpd_ps(y.hi),
                              1);
}

// Writes eight samples y at out, added to what is there or over it.
template <bool add>
[[gnu::always_inline]] inline void write8(float* out, Reads y) {
  __m256 o = _mm256_setzero_ps();
  if constexpr (add) {
    o = _mm256_loadu_ps(out);
  }
  _mm256_storeu_ps(out, mix8<add>(y, o));
}

// The same for the samples that `valid` selects, the first few of eight.
template <bool add>
[[gnu::always_inline]] inline void writeFew(float* out, __m256i valid, Reads y) {
  __m256 o = _mm256_setzero_ps();
  if constexpr (add) {
    o = _mm256_maskload_ps(out, valid);
  }
  _mm256_maskstore_ps(out, valid, mix8<add>(y, o));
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
    const __m256i valid =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    if constexpr (released) {
      levels = _mm256_maskload_ps(levelOf + i, valid);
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
    const __m256i valid =
        _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256 levels =
        voice.released ? _mm256_maskload_ps(voice.levels + i, valid) : _mm256_set1_ps(voice.level);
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

extern const AudioKernels kAvx2Kernels = {
    InstructionSet::avx2, true, track, trackAndRender, capture, drift, render};
