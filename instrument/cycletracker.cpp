// Input cycle tracking and wavetable capture: the block routine behind both
// audio calls.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "instrument/cyclesynth.h"
#include "instrument/denormals.h"

namespace {

// Leaky followers: each is pulled 0.1 % towards the other every sample.
constexpr float kFollowerKeep = 0.999f;
constexpr float kFollowerLeak = 0.001f;
// Hysteresis thresholds between the followers.
constexpr float kNearWeight = 0.6f;
constexpr float kFarWeight = 0.4f;
// A captured cycle is scaled so that the followers' half spread becomes this.
constexpr float kCaptureLevel = 0.2f;
constexpr float kHalf = 2.0f;
constexpr float kOne = 1.0f;
constexpr float kCaptureSteps = 1025.0f;
// Blend weights of a capture and of a drift step.
constexpr float kCaptureKeep = 0.95f;
constexpr float kCaptureTake = 0.05f;
constexpr float kDriftKeep = 0.9f;
constexpr float kDriftTake = 0.1f;

// The loudest input the tracker takes in. Eight voices playing a cycle
// captured at this level stay far below the largest float; louder input
// would let their sum overflow to infinity.
constexpr float kLoudestInput = 1e30f;

// A non-finite input sample is heard by the tracker as silence, a louder one
// than kLoudestInput as kLoudestInput of its sign.
float sanitise(float x) {
  if (!std::isfinite(x)) {
    return 0.0f;
  }
  return std::clamp(x, -kLoudestInput, kLoudestInput);
}

}  // namespace

// Per input sample x:
//   low  ← 0.999 low + 0.001 high;  high ← 0.999 high + 0.001 low
//   low  ← min(low, x);             high ← max(high, x)
//   lower ← 0.6 low + 0.4 high;     upper ← 0.4 low + 0.6 high
// The trigger fires when x rises above upper and re-arms when x falls below
// lower. A firing that ends a cycle of 21 to 599 samples captures it; any that
// ends a cycle of more than 20 renders the voices up to the trigger sample.
void CycleSynthEffect::processBlock(float** inputs, float** outputs, int32 sampleFrames,
                                    bool replace) {
  DenormalsOff denormalsOff;
  const float* in = inputs[0];
  float* out = outputs[0];
  int32 done = 0;
  bool cycleFound = false;

  for (int32 i = 0; i < sampleFrames; ++i) {
    const float x = sanitise(in[i]);
    if (samplesSinceTrigger < kCaptureSlots) {
      captureBuffer[samplesSinceTrigger] = x;
    }
    lowFollower = static_cast<float>(static_cast<double>(lowFollower) * kFollowerKeep +
                                     static_cast<double>(highFollower) * kFollowerLeak);
    highFollower = static_cast<float>(static_cast<double>(highFollower) * kFollowerKeep +
                                      static_cast<double>(lowFollower) * kFollowerLeak);
    if (!(x >= lowFollower)) {
      lowFollower = x;
    }
    if (x > highFollower) {
      highFollower = x;
    }
    lowerThreshold = static_cast<float>(static_cast<double>(kNearWeight) * lowFollower +
                                        static_cast<double>(kFarWeight) * highFollower);
    upperThreshold = static_cast<float>(static_cast<double>(kFarWeight) * lowFollower +
                                        static_cast<double>(kNearWeight) * highFollower);

    if (triggered) {
      if (!(x >= lowerThreshold)) {
        triggered = false;
      }
    } else if (x > upperThreshold) {
      triggered = true;
      if (samplesSinceTrigger >= kShortestCycle) {
        cycleFound = true;
        const double spread = static_cast<double>(highFollower) - lowFollower;
        // A spread too small for a normal float would give an infinite gain.
        if (samplesSinceTrigger < kCaptureSlots && spread >= FLT_MIN) {
          const float gain = static_cast<float>(kCaptureLevel / (spread / kHalf));
          const float blend = dynamics.load(std::memory_order_relaxed);
          const float blendedGain = static_cast<float>((static_cast<double>(kOne) - blend) * gain +
                                                       static_cast<double>(blend));
          captureCycle(captureBuffer, samplesSinceTrigger, blendedGain);
        }
        renderWithEvents(out, i, done, replace);
      }
      // The trigger sample starts the next cycle.
      captureBuffer[0] = x;
      samplesSinceTrigger = 0;
    }
    // Saturates: every count from a full buffer on behaves alike.
    if (samplesSinceTrigger < kCaptureSlots) {
      ++samplesSinceTrigger;
    }
  }

  if (!cycleFound) {
    driftTowardsDefault();
  }
  renderWithEvents(out, sampleFrames > 0 ? sampleFrames : 0, done, replace);
}

// Resamples slots 0 .. length-2 onto the table without interpolation:
//   table[j] ← 0.95 table[j] + 0.05 gain × samples[⌊pos_j⌋],  pos_{j+1} = pos_j + (length-1)/1025
// with the position accumulated in single precision.
void CycleSynthEffect::captureCycle(const float* samples, int32 length, float gain) {
  const float step = static_cast<float>(static_cast<double>(length - 1) / kCaptureSteps);
  float pos = 0.0f;
  for (int32 j = 0; j < kTableSize; ++j) {
    const auto slot = static_cast<int32>(pos);
    const float s = samples[slot] * gain;
    wavetable[j] = static_cast<float>(static_cast<double>(wavetable[j]) * kCaptureKeep +
                                      static_cast<double>(s) * kCaptureTake);
    pos += step;
  }
}

// table[j] ← 0.9 table[j] + 0.1 default[j]
void CycleSynthEffect::driftTowardsDefault() {
  for (int32 j = 0; j < kTableSize; ++j) {
    wavetable[j] = static_cast<float>(static_cast<double>(wavetable[j]) * kDriftKeep +
                                      static_cast<double>(defaultWavetable[j]) * kDriftTake);
  }
}
