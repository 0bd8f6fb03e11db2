// SPDX-License-Identifier: ISC
// The baseline variant of the audio path: plain C++, which every x86 target
// compiles to SSE2 scalar arithmetic, and which also serves any other
// processor.
#include "instrument/audio_path.h"
#include "instrument/denormals.h"
#include "instrument/kernel_constants.h"
#include "instrument/track_loop.h"

namespace {

double mulAdd(double a, double b, double c) { return a * b + c; }

int32 track(TrackerState& state, float* captureBuffer, const float* in, int32 begin, int32 end) {
#ifdef __SSE2__
  return trackLoopSse2(state, captureBuffer, in, begin, end, [] {});
#else
  return trackLoop<false>(state, captureBuffer, in, begin, end, mulAdd);
#endif
}

#ifdef __SSE2__
// new = keep·w + take·s for four floats, in two pairs of doubles, each
// rounded to float once; both products are exact in double.
inline __m128 blend4(__m128 w, __m128 s, __m128d keep, __m128d take) {
  const __m128d lo =
      _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(w), keep), _mm_mul_pd(_mm_cvtps_pd(s), take));
  const __m128d hi = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(w, w)), keep),
                                _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(s, s)), take));
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}
#endif

float blend1(float w, float s, double keep, double take) {
  return flushed(static_cast<float>(static_cast<double>(w) * keep + static_cast<double>(s) * take));
}

// Four entries per step, their samples read before any of them is stored, so
// the reads never wait on the stores before them.
void capture(float* table, const float* samples, int32, const std::uint16_t* slots, float gain) {
  int32 j = 0;
#ifdef __SSE2__
  const __m128d keep = _mm_set1_pd(kCaptureKeep);
  const __m128d take = _mm_set1_pd(kCaptureTake);
  const __m128 gains = _mm_set1_ps(gain);
  for (; j + 4 <= kTableSize; j += 4) {
    const __m128 s = _mm_mul_ps(_mm_setr_ps(samples[slots[j]], samples[slots[j + 1]],
                                            samples[slots[j + 2]], samples[slots[j + 3]]),
                                gains);
    _mm_storeu_ps(table + j, blend4(_mm_loadu_ps(table + j), s, keep, take));
  }
#endif
  for (; j < kTableSize; ++j) {
    table[j] = blend1(table[j], flushed(samples[slots[j]] * gain), kCaptureKeep, kCaptureTake);
  }
}

void drift(float* table, const float* target) {
  int32 j = 0;
#ifdef __SSE2__
  const __m128d keep = _mm_set1_pd(kDriftKeep);
  const __m128d take = _mm_set1_pd(kDriftTake);
  for (; j + 4 <= kTableSize; j += 4) {
    _mm_storeu_ps(table + j, blend4(_mm_loadu_ps(table + j), _mm_loadu_ps(target + j), keep, take));
  }
#endif
  for (; j < kTableSize; ++j) {
    table[j] = blend1(table[j], target[j], kDriftKeep, kDriftTake);
  }
}

// The interpolation is formed in units of 2^-16, which the level then scales
// back, exactly (see kernel_constants.h). With SSE2 two samples go through
// each step in a pair of doubles; the last odd one, and every sample
// elsewhere, goes alone. A released voice's level is multiplied down as it
// goes.
template <bool add, bool released>
void play(VoiceRun& voice, float* out, int32 count) {
  const float* table = voice.table;
  std::uint32_t p = voice.phase;
  const std::uint32_t step = voice.increment;
  float level = voice.level;
  const float decay = voice.decay;
  int32 i = 0;
#ifdef __SSE2__
  const __m128d one = _mm_set1_pd(static_cast<double>(kFractionOne));
  __m128d scale = _mm_set1_pd(static_cast<double>(level) * kFractionUnit);
  for (; i + 2 <= count; i += 2) {
    const std::uint32_t p1 = p + step;
    // Entries index and index + 1 of each sample, read together.
    const __m128 a = _mm_castsi128_ps(_mm_loadl_epi64(
        reinterpret_cast<const __m128i*>(table + ((p >> kIndexShift) & kIndexMask))));
    const __m128 b = _mm_castsi128_ps(_mm_loadl_epi64(
        reinterpret_cast<const __m128i*>(table + ((p1 >> kIndexShift) & kIndexMask))));
    const __m128 entries = _mm_unpacklo_ps(a, b);  // w0 of both, then w1 of both
    const __m128d frac = _mm_cvtepi32_pd(_mm_setr_epi32(
        static_cast<int>(p & kFractionMask), static_cast<int>(p1 & kFractionMask), 0, 0));
    if constexpr (released) {
      const float next = decay * level;
      scale = _mm_mul_pd(_mm_setr_pd(level, next), _mm_set1_pd(kFractionUnit));
      level = decay * next;
    }
    __m128d y =
        _mm_mul_pd(_mm_add_pd(_mm_mul_pd(_mm_sub_pd(one, frac), _mm_cvtps_pd(entries)),
                              _mm_mul_pd(frac, _mm_cvtps_pd(_mm_movehl_ps(entries, entries)))),
                   scale);
    if constexpr (add) {
      y = _mm_add_pd(y, _mm_cvtps_pd(_mm_castsi128_ps(
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(out + i)))));
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_castps_si128(_mm_cvtpd_ps(y)));
    p = p1 + step;
  }
#endif
  for (; i < count; ++i) {
    const std::uint32_t index = (p >> kIndexShift) & kIndexMask;
    const auto frac = static_cast<std::int32_t>(p & kFractionMask);
    double y = (static_cast<double>(kFractionOne - frac) * table[index] +
                static_cast<double>(frac) * table[index + 1]) *
               (static_cast<double>(level) * kFractionUnit);
    if constexpr (add) {
      y += static_cast<double>(out[i]);
    }
    out[i] = flushed(static_cast<float>(y));
    if constexpr (released) {
      level = flushed(decay * level);
    }
    p += step;
  }
  voice.phase = p;
  voice.level = level;
}

void render(VoiceRun& voice, float* out, int32 count, bool add) {
  if (add) {
    voice.released ? play<true, true>(voice, out, count) : play<true, false>(voice, out, count);
  } else {
    voice.released ? play<false, true>(voice, out, count) : play<false, false>(voice, out, count);
  }
}

}  // namespace

int32 trackExactly(TrackerState& state, float* captureBuffer, const float* in, int32 begin,
                   int32 end) {
  return trackLoop<true>(state, captureBuffer, in, begin, end, mulAdd);
}

extern const AudioKernels kSse2Kernels = {
    InstructionSet::sse2, false, track, nullptr, capture, drift, render};
