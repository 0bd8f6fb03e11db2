// SPDX-License-Identifier: ISC
// The cycle tracker's per-sample loop, included by each variant of the audio
// path with its own way of forming a·b + c. It has internal linkage, so every
// variant keeps its own copy, compiled for its own instruction set.
#pragma once

#include "instrument/audio_path.h"
#include "instrument/denormals.h"

namespace {

// Leaky followers: each is pulled 0.1 % towards the other every sample.
constexpr double kFollowerKeep = 0.999f;
constexpr double kFollowerLeak = 0.001f;
// Hysteresis thresholds between the followers.
constexpr double kNearWeight = 0.6f;
constexpr double kFarWeight = 0.4f;

// The loudest input the tracker takes in. Eight voices playing a cycle
// captured at this level stay far below the largest float; louder input
// would let their sum overflow to infinity.
constexpr float kLoudestInput = 1e30f;

// The tracker hears an input sample as it is when it is a normal number or
// zero and no louder than kLoudestInput. Infinities and NaN are heard as 0.0,
// louder samples as kLoudestInput of their sign, and a subnormal sample as
// the zero of its sign, which is what arithmetic makes of it while denormals
// count as zero. Storing that zero, rather than the subnormal, keeps the
// followers and capture slots that take it independent of whether the
// compiler copies the sample or passes it through a minimum or maximum.
inline float heard(float x) {
  const auto bits = __builtin_bit_cast(std::uint32_t, x);
  const std::uint32_t exponent = bits & 0x7F800000u;
  if (exponent == 0x7F800000u) {
    return 0.0f;
  }
  if (exponent == 0) {
    return __builtin_bit_cast(float, bits & 0x80000000u);
  }
  return x > kLoudestInput ? kLoudestInput : x < -kLoudestInput ? -kLoudestInput : x;
}

// Per input sample x, as heard:
//   low  ← 0.999 low + 0.001 high;  high ← 0.999 high + 0.001 low
//   low  ← min(x, low);             high ← max(x, high)
//   lower ← 0.6 low + 0.4 high;     upper ← 0.4 low + 0.6 high
// The trigger fires when x rises above upper and re-arms when x falls below
// lower. Each sum is formed in double by mulAdd(a, b, c) = a·b + c, whose
// product is exact, and rounded to float once. `exactClamps` keeps the
// comparisons as written, for followers that may be NaN; otherwise they are
// minimum and maximum instructions, which agree with them for every
// non-NaN follower, signed zeros included.
template <bool exactClamps, typename MulAdd>
inline int32 trackLoop(TrackerState& state, float* captureBuffer, const float* in, int32 begin,
                       int32 end, MulAdd mulAdd) {
  float low = state.lowFollower;
  float high = state.highFollower;
  int32 count = state.samplesSinceTrigger;
  bool triggered = state.triggered;
  int32 found = end;
  int32 i = begin;
  for (; i < end; ++i) {
    const float x = heard(in[i]);
    if (count < kCaptureSlots) {
      captureBuffer[count] = x;
    }
    low = flushed(
        static_cast<float>(mulAdd(high, kFollowerLeak, static_cast<double>(low) * kFollowerKeep)));
    high = flushed(
        static_cast<float>(mulAdd(low, kFollowerLeak, static_cast<double>(high) * kFollowerKeep)));
    if constexpr (exactClamps) {
      if (!(x >= low)) {
        low = x;
      }
      if (x > high) {
        high = x;
      }
    } else {
      low = x < low ? x : low;
      high = x > high ? x : high;
    }
    if (triggered) {
      const float lower = flushed(
          static_cast<float>(mulAdd(low, kNearWeight, static_cast<double>(high) * kFarWeight)));
      if (!(x >= lower)) {
        triggered = false;
      }
    } else {
      const float upper = flushed(
          static_cast<float>(mulAdd(low, kFarWeight, static_cast<double>(high) * kNearWeight)));
      if (x > upper) {
        triggered = true;
        if (count >= kShortestCycle) {
          found = i++;  // the caller captures and renders, then restarts the count
          break;
        }
        captureBuffer[0] = x;  // the trigger sample starts the next cycle
        count = 0;
      }
    }
    if (count < kCaptureSlots) {  // saturates: every count from a full buffer on behaves alike
      ++count;
    }
  }
  if (i > begin) {
    state.lowerThreshold = flushed(
        static_cast<float>(mulAdd(low, kNearWeight, static_cast<double>(high) * kFarWeight)));
    state.upperThreshold = flushed(
        static_cast<float>(mulAdd(low, kFarWeight, static_cast<double>(high) * kNearWeight)));
  }
  state.lowFollower = low;
  state.highFollower = high;
  state.samplesSinceTrigger = count;
  state.triggered = triggered;
  return found;
}

}  // namespace

#ifdef __SSE2__
#include <emmintrin.h>
#ifdef __FMA__
#include <immintrin.h>
#endif

namespace {

// The same loop on scalar SSE2 registers, for processors whose followers are
// finite: the followers live in double registers holding float values, each
// update is rounded to float and widened again, and the clamps are minsd and
// maxsd (minsd(x, low) is x < low ? x : low, which is the comparison as
// written for any low but NaN). With FMA each sum is one fused multiply-add,
// which the exact products allow; that shortens the chain from one sample's
// followers to the next.
inline __m128d mulAddSd(__m128d a, __m128d b, __m128d c) {
#ifdef __FMA__
  return _mm_fmadd_sd(a, b, c);
#else
  return _mm_add_sd(_mm_mul_sd(a, b), c);
#endif
}

// Rounds the low double to float and widens it back, exactly as a float
// variable would hold it.
inline __m128d roundToFloat(__m128d v) {
  return _mm_cvtss_sd(v, _mm_cvtsd_ss(_mm_castpd_ps(v), v));
}

inline float toFloat(__m128d v) { return _mm_cvtss_f32(_mm_cvtsd_ss(_mm_castpd_ps(v), v)); }

// `alongside` runs once per input sample, before it: work that does not
// depend on the tracker and fills the time its chain leaves idle.
template <typename Alongside>
inline int32 trackLoopSse2(TrackerState& state, float* captureBuffer, const float* in, int32 begin,
                           int32 end, Alongside alongside) {
  const __m128d keep = _mm_set_sd(kFollowerKeep);
  const __m128d leak = _mm_set_sd(kFollowerLeak);
  const __m128d nearWeight = _mm_set_sd(kNearWeight);
  const __m128d farWeight = _mm_set_sd(kFarWeight);
  __m128d low = _mm_set_sd(state.lowFollower);
  __m128d high = _mm_set_sd(state.highFollower);
  __m128d x = low;
  int32 count = state.samplesSinceTrigger;
  bool triggered = state.triggered;
  int32 found = end;
  int32 i = begin;
  for (; i < end; ++i) {
    alongside();
    const float sample = heard(in[i]);
    if (count < kCaptureSlots) {
      captureBuffer[count] = sample;
    }
    x = _mm_cvtss_sd(x, _mm_set_ss(sample));
    const __m128d lowLeaked = roundToFloat(mulAddSd(high, leak, _mm_mul_sd(low, keep)));
    const __m128d highLeaked = roundToFloat(mulAddSd(lowLeaked, leak, _mm_mul_sd(high, keep)));
    low = _mm_min_sd(x, lowLeaked);
    high = _mm_max_sd(x, highLeaked);
    if (triggered) {
      const __m128d lower = roundToFloat(mulAddSd(low, nearWeight, _mm_mul_sd(high, farWeight)));
      if (!_mm_comige_sd(x, lower)) {
        triggered = false;
      }
    } else {
      const __m128d upper = roundToFloat(mulAddSd(low, farWeight, _mm_mul_sd(high, nearWeight)));
      if (_mm_comigt_sd(x, upper)) {
        triggered = true;
        if (count >= kShortestCycle) {
          found = i++;  // the caller captures and renders, then restarts the count
          break;
        }
        captureBuffer[0] = sample;  // the trigger sample starts the next cycle
        count = 0;
      }
    }
    if (count < kCaptureSlots) {
      ++count;
    }
  }
  if (i > begin) {
    state.lowerThreshold = toFloat(mulAddSd(low, nearWeight, _mm_mul_sd(high, farWeight)));
    state.upperThreshold = toFloat(mulAddSd(low, farWeight, _mm_mul_sd(high, nearWeight)));
    state.lowFollower = toFloat(low);
    state.highFollower = toFloat(high);
  }
  state.samplesSinceTrigger = count;
  state.triggered = triggered;
  return found;
}

}  // namespace
#endif
