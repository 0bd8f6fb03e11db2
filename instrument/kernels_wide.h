// SPDX-License-Identifier: ISC
// The body of the 8-lane variants of the audio path (kernels_avx2.cpp and
// kernels_avx512.cpp), written once over the few operations whose
// instructions differ between them. Each variant includes this header after
// <immintrin.h> and defines a struct `Wide` of those operations:
//
//   Doubles                  eight samples in double, before they are rounded
//   Weights                  a blend weight in every lane of blend8
//   Mask                     a selection of the first few of eight lanes
//   kCaptureStep             table entries per step of a capture
//   weights(w)               w in every lane
//   blend8(w, s, keep, take) keep·w + take·s for eight floats, rounded once
//   gains(g), windowRead(window, slots, base, gains), eightOf(read, k)
//                            the samples of kCaptureStep entries times the
//                            gain (see capture)
//   interpolate(...)         eight interpolated reads, times their levels
//   plus(y, out) / toFloats(y)  adds eight floats / rounds to floats
//   firstFew(n), loadFew(valid, from), storeFew(to, valid, v)
//
// Like track_loop.h, everything here has internal linkage, so every variant
// keeps its own copy, compiled for its own instruction set.
#pragma once

#include <immintrin.h>

#include "instrument/audio_path.h"
#include "instrument/kernel_constants.h"
#include "instrument/track_loop.h"

namespace {

// a·b + c with one rounding; used only where the product a·b is exact.
inline double mulAdd(double a, double b, double c) {
  return _mm_cvtsd_f64(_mm_fmadd_sd(_mm_set_sd(a), _mm_set_sd(b), _mm_set_sd(c)));
}

inline int32 track(TrackerState& state, float* captureBuffer, const float* in, int32 begin,
                   int32 end) {
  return trackLoopSse2(state, captureBuffer, in, begin, end, [] {});
}

inline float blend1(float w, float s, double keep, double take) {
  return static_cast<float>(mulAdd(w, keep, static_cast<double>(s) * take));
}

// A capture takes the samples of kCaptureStep consecutive entries from one
// window of as many samples, starting at the first entry's slot: the position
// advances by less than 0.59 per entry, so their slots all lie in it, and one
// load and a permutation (windowRead) replace a gather.
template <typename Wide>
void capture(float* table, const float* samples, int32 length, const std::uint16_t* slots,
             float gain) {
  // The window never reaches past the last slot the cycle fills.
  const int32 lastBase = length - 1 - Wide::kCaptureStep;
  const auto keep = Wide::weights(kCaptureKeep);
  const auto take = Wide::weights(kCaptureTake);
  const auto gains = Wide::gains(gain);
  int32 j = 0;
  for (; lastBase >= 0 && j + Wide::kCaptureStep <= kTableSize; j += Wide::kCaptureStep) {
    const int32 first = slots[j];
    const int32 base = first < lastBase ? first : lastBase;
    const auto read = Wide::windowRead(samples + base, slots + j, base, gains);
    for (int32 k = 0; k < Wide::kCaptureStep; k += 8) {
      _mm256_storeu_ps(table + j + k, Wide::blend8(_mm256_loadu_ps(table + j + k),
                                                   Wide::eightOf(read, k), keep, take));
    }
  }
  for (; j < kTableSize; ++j) {
    table[j] = blend1(table[j], samples[slots[j]] * gain, kCaptureKeep, kCaptureTake);
  }
}

template <typename Wide>
void drift(float* table, const float* target) {
  const auto keep = Wide::weights(kDriftKeep);
  const auto take = Wide::weights(kDriftTake);
  int32 j = 0;
  for (; j + 8 <= kTableSize; j += 8) {
    _mm256_storeu_ps(table + j, Wide::blend8(_mm256_loadu_ps(table + j),
                                             _mm256_loadu_ps(target + j), keep, take));
  }
  for (; j < kTableSize; ++j) {
    table[j] = blend1(table[j], target[j], kDriftKeep, kDriftTake);
  }
}

// The phases of eight consecutive samples, the first of them q.
[[gnu::always_inline]] inline __m256i phases8(std::uint32_t q, std::uint32_t step) {
  return _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(q)),
                          _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int>(step)),
                                             _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
}

// Entries k0 and k0 + 1 and entries k1 and k1 + 1 of the table, each pair
// fetched by one 64-bit read.
[[gnu::always_inline]] inline __m128 entryPairs(const float* table, std::uint32_t k0,
                                                std::uint32_t k1) {
  return _mm_loadh_pi(
      _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + k0))),
      reinterpret_cast<const __m64*>(table + k1));
}

// The voice's output for the eight phases in p, times the level (in units of
// 2^-16): ((2^16 - f)·w0 + f·w1) · level, exact products fused. q is the first
// phase again as a scalar: the table indices come from scalar arithmetic,
// which keeps the vector units free for the interpolation.
template <typename Wide>
[[gnu::always_inline]] inline typename Wide::Doubles read8(const float* table, __m256i p,
                                                           std::uint32_t q, std::uint32_t step,
                                                           __m256 level) {
  const __m256i frac = _mm256_and_si256(p, _mm256_set1_epi32(static_cast<int>(kFractionMask)));
  const __m256i rest = _mm256_sub_epi32(_mm256_set1_epi32(kFractionOne), frac);
  const auto at = [q, step](std::uint32_t k) {
    return ((q + k * step) >> kIndexShift) & kIndexMask;
  };
  return Wide::interpolate(rest, frac, entryPairs(table, at(0), at(1)),
                           entryPairs(table, at(2), at(3)), entryPairs(table, at(4), at(5)),
                           entryPairs(table, at(6), at(7)), level);
}

template <typename Wide, bool add>
[[gnu::always_inline]] inline __m256 mix8(typename Wide::Doubles y, __m256 out) {
  if constexpr (add) {
    y = Wide::plus(y, out);
  }
  return Wide::toFloats(y);
}

// Writes eight samples y at out, added to what is there or over it.
template <typename Wide, bool add>
[[gnu::always_inline]] inline void write8(float* out, typename Wide::Doubles y) {
  __m256 o = _mm256_setzero_ps();
  if constexpr (add) {
    o = _mm256_loadu_ps(out);
  }
  _mm256_storeu_ps(out, mix8<Wide, add>(y, o));
}

// The same for the samples that `valid` selects, the first few of eight.
template <typename Wide, bool add>
[[gnu::always_inline]] inline void writeFew(float* out, typename Wide::Mask valid,
                                            typename Wide::Doubles y) {
  __m256 o = _mm256_setzero_ps();
  if constexpr (add) {
    o = Wide::loadFew(valid, out);
  }
  Wide::storeFew(out, valid, mix8<Wide, add>(y, o));
}

template <typename Wide, bool add, bool released>
void play(VoiceRun& voice, float* out, int32 count) {
  const float* table = voice.table;
  const std::uint32_t step = voice.increment;
  const float* levelOf = voice.levels;
  __m256i p = phases8(voice.phase, step);
  const __m256i step8 = _mm256_set1_epi32(static_cast<int>(step * 8u));
  __m256 levels = _mm256_set1_ps(voice.level);
  std::uint32_t q = voice.phase;
  int32 i = 0;
  for (; i + 8 <= count; i += 8) {
    if constexpr (released) {
      levels = _mm256_loadu_ps(levelOf + i);
    }
    write8<Wide, add>(out + i, read8<Wide>(table, p, q, step, levels));
    p = _mm256_add_epi32(p, step8);
    q += step * 8u;
  }
  if (i < count) {
    const auto valid = Wide::firstFew(count - i);
    if constexpr (released) {
      levels = Wide::loadFew(valid, levelOf + i);
    }
    writeFew<Wide, add>(out + i, valid, read8<Wide>(table, p, q, step, levels));
  }
  voice.phase += step * static_cast<std::uint32_t>(count);
}

// The next eight samples (or the last few) of the render job.
template <typename Wide>
[[gnu::always_inline]] inline void jobStep(RenderJob& job) {
  const RenderCommand& command = job.commands[job.next];
  const VoiceRun& voice = command.run;
  const int32 i = job.position;
  const std::uint32_t q = voice.phase + voice.increment * static_cast<std::uint32_t>(i);
  const __m256i p = phases8(q, voice.increment);
  const int32 n = command.count - i;
  if (n >= 8) {
    const __m256 levels =
        voice.released ? _mm256_loadu_ps(voice.levels + i) : _mm256_set1_ps(voice.level);
    const auto y = read8<Wide>(voice.table, p, q, voice.increment, levels);
    command.add ? write8<Wide, true>(command.out + i, y) : write8<Wide, false>(command.out + i, y);
    job.position = i + 8;
  } else {
    const auto valid = Wide::firstFew(n);
    const __m256 levels =
        voice.released ? Wide::loadFew(valid, voice.levels + i) : _mm256_set1_ps(voice.level);
    const auto y = read8<Wide>(voice.table, p, q, voice.increment, levels);
    command.add ? writeFew<Wide, true>(command.out + i, valid, y)
                : writeFew<Wide, false>(command.out + i, valid, y);
    job.position = command.count;
  }
  if (job.position >= command.count) {
    ++job.next;
    job.position = 0;
  }
}

template <typename Wide>
int32 trackAndRender(TrackerState& state, float* captureBuffer, const float* in, int32 begin,
                     int32 end, RenderJob& job) {
  return trackLoopSse2(state, captureBuffer, in, begin, end, [&job] {
    if (job.next < job.count) {
      jobStep<Wide>(job);
    }
  });
}

template <typename Wide>
void render(VoiceRun& voice, float* out, int32 count, bool add) {
  const bool released = voice.released;
  if (add) {
    released ? play<Wide, true, true>(voice, out, count)
             : play<Wide, true, false>(voice, out, count);
  } else {
    released ? play<Wide, false, true>(voice, out, count)
             : play<Wide, false, false>(voice, out, count);
  }
}

}  // namespace
