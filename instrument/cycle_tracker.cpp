// Input cycle tracking and wavetable capture: the block routine behind both
// audio calls.
#include <bit>
#include <cfloat>
#include <cmath>

#include "instrument/cycle_synth.h"
#include "instrument/denormals.h"
#include "instrument/track_loop.h"

namespace {

// A captured cycle is scaled so that the followers' half spread becomes this.
constexpr float kCaptureLevel = 0.2f;
constexpr float kHalf = 2.0f;
constexpr float kOne = 1.0f;
constexpr float kCaptureSteps = 1025.0f;

// Whether every sample would be heard as a zero (zeros and subnormals).
bool heardAsSilence(const float* in, int32 begin, int32 end) {
  std::uint32_t exponents = 0;
  for (int32 i = begin; i < end; ++i) {
    exponents |= std::bit_cast<std::uint32_t>(in[i]) & 0x7F800000u;
  }
  return exponents == 0;
}

// The tracker over silence with both followers at zero: each leaky update
// gives zero again (-0.0 only when both followers are -0.0, otherwise +0.0),
// neither clamp moves it, and the thresholds are that zero too, so the
// trigger neither fires nor re-arms; only the capture slots and the count
// advance.
void trackSilence(TrackerState& state, float* captureBuffer, const float* in, int32 begin,
                  int32 end) {
  int32 count = state.samplesSinceTrigger;
  for (int32 i = begin; i < end && count < kCaptureSlots; ++i) {
    captureBuffer[count++] = heard(in[i]);
  }
  state.samplesSinceTrigger = count;
  const bool negative = std::signbit(state.lowFollower) && std::signbit(state.highFollower);
  const float zero = negative ? -0.0f : 0.0f;
  state.lowFollower = state.highFollower = zero;
  state.lowerThreshold = state.upperThreshold = zero;
}

// The slot each entry reads for a cycle of `length` samples: the integer part
// of pos_j, where pos_0 = 0 and pos_{j+1} = pos_j + step in float arithmetic.
//
// Adding step one entry after another is a chain of 1025 dependent float
// additions. Within one binade of pos, however, where its unit in the last
// place is u, each sum pos_j + step is rounded to a multiple of u, so while
// the exact sum stays below the binade's top and step / u is not exactly
// halfway between two integers, every addition adds the same multiple of u:
// round(step / u) · u. Those stretches are integer additions; only the
// additions that leave a binade, or that would be ties, are done in float.
// 2^e as a double, for the exponents of floats.
double powerOfTwo(int32 e) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(1023 + e) << 52);
}

void captureSlotsOfLength(std::uint16_t* slots, int32 length) {
  constexpr std::uint32_t kImplicitBit = 1u << 23;
  constexpr std::uint32_t kBinadeTop = 1u << 24;
  const float step = static_cast<float>(static_cast<double>(length - 1) / kCaptureSteps);
  float pos = 0.0f;
  slots[0] = 0;
  int32 j = 0;
  while (j + 1 < kTableSize) {
    const auto bits = std::bit_cast<std::uint32_t>(pos);
    const auto exponent = static_cast<int32>(bits >> 23);  // pos is positive: no sign bit
    // pos = units · u with u = 2^(exponent - 150); step / u exactly, in double.
    const double stepUnits = static_cast<double>(step) * powerOfTwo(150 - exponent);
    if (exponent > 0 && stepUnits < kBinadeTop) {
      std::uint32_t units = (bits & (kImplicitBit - 1)) | kImplicitBit;
      const auto whole = static_cast<std::uint32_t>(stepUnits);
      const double fraction = stepUnits - whole;
      if (fraction != 0.5) {
        const std::uint32_t advance = whole + (fraction > 0.5 ? 1 : 0);
        // The additions that stay in the binade: with stepUnits = advance + f,
        // |f| < 1/2, the sum before the n-th of them is units + n · advance + f,
        // below 2^24 while units + n · advance is at most 2^24 - 1, or 2^24
        // when f is negative.
        const std::uint32_t last = stepUnits < advance ? kBinadeTop : kBinadeTop - 1;
        std::uint32_t count = advance > 0 && last >= units + advance ? (last - units) / advance : 0;
        if (count > static_cast<std::uint32_t>(kTableSize - 1 - j)) {
          count = static_cast<std::uint32_t>(kTableSize - 1 - j);
        }
        // units · u has its integer part from bit 150 - exponent up; below 1
        // (shift 24 and more, units at most 2^24) it is 0, or 1 at the top.
        const int32 shift = 150 - exponent;
        if (shift <= 24) {
          for (std::uint32_t n = 1; n <= count; ++n) {
            slots[j + static_cast<int32>(n)] =
                static_cast<std::uint16_t>((units + n * advance) >> shift);
          }
        } else {
          for (std::uint32_t n = 1; n <= count; ++n) {
            slots[j + static_cast<int32>(n)] = 0;
          }
        }
        units += count * advance;
        j += static_cast<int32>(count);
        pos = static_cast<float>(static_cast<double>(units) * powerOfTwo(exponent - 150));
        if (j + 1 >= kTableSize) {
          break;
        }
      }
    }
    pos += step;
    ++j;
    slots[j] = static_cast<std::uint16_t>(static_cast<int32>(pos));
  }
}

}  // namespace

// Per input sample x:
//   low  ← 0.999 low + 0.001 high;  high ← 0.999 high + 0.001 low
//   low  ← min(low, x);             high ← max(high, x)
//   lower ← 0.6 low + 0.4 high;     upper ← 0.4 low + 0.6 high
// The trigger fires when x rises above upper and re-arms when x falls below
// lower. A firing that ends a cycle of 21 to 599 samples captures it; any that
// ends a cycle of more than 20 renders the voices up to the trigger sample.
// The tracker runs in the audio path's variant (track_loop.h) from one such
// trigger to the next.
void CycleSynthEffect::processBlock(float** inputs, float** outputs, int32 sampleFrames,
                                    bool replace) {
  DenormalsOff denormalsOff;
  const float* in = inputs[0];
  float* out = outputs[0];
  int32 done = 0;
  bool cycleFound = false;

  TrackerState tracker{lowFollower,    highFollower,        lowerThreshold,
                       upperThreshold, samplesSinceTrigger, triggered};
  // The samples as heard are finite, and each leaky update is a weighted mean, so
  // followers that start the block finite stay finite through it; only
  // followers that are not need the clamps exactly as written.
  const auto track =
      std::isfinite(lowFollower) && std::isfinite(highFollower) ? kernels_->track : trackExactly;
  const bool followersAtZero = lowFollower == 0.0f && highFollower == 0.0f;
  int32 tracked = 0;
  if (sampleFrames > 0 && followersAtZero && heardAsSilence(in, 0, sampleFrames)) {
    trackSilence(tracker, captureBuffer, in, 0, sampleFrames);
    tracked = sampleFrames;
  }
  // Where the variant can, each segment up to a trigger is planned as a render
  // job and mixed while the tracker goes on towards the next trigger; the
  // job is done before the next capture changes the table.
  const bool alongside = kernels_->trackAndRender != nullptr && track == kernels_->track;
  for (int32 i = tracked; i < sampleFrames;) {
    const int32 trigger =
        alongside && renderJob_.next < renderJob_.count
            ? kernels_->trackAndRender(tracker, captureBuffer, in, i, sampleFrames, renderJob_)
            : track(tracker, captureBuffer, in, i, sampleFrames);
    finishRenderJob();
    if (trigger == sampleFrames) {
      break;
    }
    cycleFound = true;
    const int32 length = tracker.samplesSinceTrigger;
    const double spread = static_cast<double>(tracker.highFollower) - tracker.lowFollower;
    // A spread too small for a normal float would give an infinite gain.
    if (length < kCaptureSlots && spread >= FLT_MIN) {
      const float gain = static_cast<float>(kCaptureLevel / (spread / kHalf));
      const float blend = dynamics.load(std::memory_order_relaxed);
      const float blendedGain = static_cast<float>((static_cast<double>(kOne) - blend) * gain +
                                                   static_cast<double>(blend));
      captureCycle(captureBuffer, length, blendedGain);
    }
    if (!alongside || !planRender(out, trigger, done, replace)) {
      renderWithEvents(out, trigger, done, replace);
    }
    // The trigger sample starts the next cycle.
    captureBuffer[0] = heard(in[trigger]);
    tracker.samplesSinceTrigger = 1;
    i = trigger + 1;
  }
  finishRenderJob();
  lowFollower = tracker.lowFollower;
  highFollower = tracker.highFollower;
  lowerThreshold = tracker.lowerThreshold;
  upperThreshold = tracker.upperThreshold;
  samplesSinceTrigger = tracker.samplesSinceTrigger;
  triggered = tracker.triggered;

  if (!cycleFound) {
    driftTowardsDefault();
  }
  renderWithEvents(out, sampleFrames > 0 ? sampleFrames : 0, done, replace);
}

// Resamples slots 0 .. length-2 onto the table without interpolation:
//   table[j] ← 0.95 table[j] + 0.05 gain × samples[⌊pos_j⌋],  pos_{j+1} = pos_j + (length-1)/1025
// with the position accumulated in single precision.
void CycleSynthEffect::captureCycle(const float* samples, int32 length, float gain) {
  kernels_->capture(wavetable, samples, length, captureSlotsFor(length), gain);
}

const std::uint16_t* CycleSynthEffect::captureSlotsFor(int32 length) {
  ++useClock_;
  int32 oldest = 0;
  for (int32 k = 0; k < kCachedLengths; ++k) {
    if (cachedLength_[k] == length) {
      lastUse_[k] = useClock_;
      return captureSlots_[k];
    }
    if (lastUse_[k] < lastUse_[oldest]) {
      oldest = k;
    }
  }
  std::uint16_t* slots = captureSlots_[oldest];
  captureSlotsOfLength(slots, length);
  cachedLength_[oldest] = length;
  lastUse_[oldest] = useClock_;
  return slots;
}

// table[j] ← 0.9 table[j] + 0.1 default[j]
void CycleSynthEffect::driftTowardsDefault() { kernels_->drift(wavetable, defaultWavetable); }
