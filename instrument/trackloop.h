// The cycle tracker's per-sample loop, included by each variant of the audio
// path with its own way of forming a·b + c. It has internal linkage, so every
// variant keeps its own copy, compiled for its own instruction set.
#pragma once

#include "instrument/audiopath.h"

namespace {

// Leaky followers: each is pulled 0.1 % towards the other every sample.
constexpr double kFollowerKeep = 0.999f;
constexpr double kFollowerLeak = 0.001f;
// Hysteresis thresholds between the followers.
constexpr double kNearWeight = 0.6f;
constexpr double kFarWeight = 0.4f;

// Per input sample x (non-finite samples count as 0.0):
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
    float x = in[i];
    if (!__builtin_isfinite(x)) {
      x = 0.0f;
    }
    if (count < kCaptureSlots) {
      captureBuffer[count] = x;
    }
    low = static_cast<float>(mulAdd(high, kFollowerLeak, static_cast<double>(low) * kFollowerKeep));
    high =
        static_cast<float>(mulAdd(low, kFollowerLeak, static_cast<double>(high) * kFollowerKeep));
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
      const auto lower =
          static_cast<float>(mulAdd(low, kNearWeight, static_cast<double>(high) * kFarWeight));
      if (!(x >= lower)) {
        triggered = false;
      }
    } else {
      const auto upper =
          static_cast<float>(mulAdd(low, kFarWeight, static_cast<double>(high) * kNearWeight));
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
    state.lowerThreshold =
        static_cast<float>(mulAdd(low, kNearWeight, static_cast<double>(high) * kFarWeight));
    state.upperThreshold =
        static_cast<float>(mulAdd(low, kFarWeight, static_cast<double>(high) * kNearWeight));
  }
  state.lowFollower = low;
  state.highFollower = high;
  state.samplesSinceTrigger = count;
  state.triggered = triggered;
  return found;
}

}  // namespace
