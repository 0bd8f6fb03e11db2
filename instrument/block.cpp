// SPDX-License-Identifier: ISC
// The block routine behind both audio calls: the tracker runs from one
// trigger to the next, each cycle it finds is captured, and the voices render
// the stretch up to the trigger, split at the queued note events; a block in
// which no cycle ends drifts the wavetable back towards the default (or, with
// steady drift, every so many samples without a cycle).
#include <algorithm>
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

// The largest absolute sample of the cycle that a trigger ends, from the
// capture slots: the trigger sample that started it, then the samples since,
// as far as the slots reach.
float cyclePeak(const float* captureBuffer, int32 length) {
  const int32 n = length < kCaptureSlots ? length : kCaptureSlots;
  float peak = 0.0f;
  for (int32 i = 0; i < n; ++i) {
    peak = std::max(peak, std::fabs(captureBuffer[i]));
  }
  return peak;
}

// Input samples the capture report counts at most since the last capture.
constexpr std::int64_t kLongestReportedWait = std::int64_t{1} << 40;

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
  int32 lastFound = -1;    // the trigger sample of the block's last found cycle
  int32 lastCapture = -1;  // and of its last capture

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
    const int32 length = tracker.samplesSinceTrigger;
    const bool gated = gateLevel_ > 0.0f && cyclePeak(captureBuffer, length) < gateLevel_;
    report_.gated = gated;
    report_.gatedCycles += gated ? 1 : 0;
    const double spread = static_cast<double>(tracker.highFollower) - tracker.lowFollower;
    if (!gated) {
      cycleFound = true;
      lastFound = trigger;
      if (length >= kCaptureSlots) {
        report_.longCycles += 1;
      }
    }
    // A spread too small for a normal float would give an infinite gain.
    if (!gated && length < kCaptureSlots && spread >= FLT_MIN) {
      const float gain = static_cast<float>(kCaptureLevel / (spread / kHalf));
      const float blend = dynamics.load(std::memory_order_relaxed);
      const float blendedGain = static_cast<float>((static_cast<double>(kOne) - blend) * gain +
                                                   static_cast<double>(blend));
      // Under hold the cycle is only reported, for the pitch it has.
      if (!hold_) {
        captureCycle(captureBuffer, length, blendedGain);
        report_.captures += 1;
      }
      report_.lastLength = length;
      report_.lastPeriod = length;
      lastCapture = trigger;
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

  finishBlock(cycleFound, lastFound, lastCapture, sampleFrames);
  renderWithEvents(out, sampleFrames > 0 ? sampleFrames : 0, done, replace);
}

void CycleSynthEffect::finishBlock(bool cycleFound, int32 lastFound, int32 lastCapture,
                                   int32 sampleFrames) {
  const std::int64_t frames = sampleFrames > 0 ? sampleFrames : 0;
  report_.samplesSinceLast =
      lastCapture >= 0 ? frames - 1 - lastCapture
                       : std::min(report_.samplesSinceLast + frames, kLongestReportedWait);
  if (hold_) {
    // Held: the table stays as it is.
  } else if (steadyDrift_) {
    samplesWithoutCycle_ = cycleFound ? frames - 1 - lastFound : samplesWithoutCycle_ + frames;
    for (; samplesWithoutCycle_ >= driftInterval_; samplesWithoutCycle_ -= driftInterval_) {
      driftTowardsDefault();
    }
  } else if (!cycleFound) {
    driftTowardsDefault();
  }
}

// The mix of block indices done..end-1 as a render job, to be carried out
// while the tracker goes on, when no note event falls inside it and it fits
// one chunk; answers false, and plans nothing, otherwise.
bool CycleSynthEffect::planRender(float*& out, int32 end, int32& done, bool replace) {
  const int32 count = end - done;
  if (count <= 0) {
    return true;
  }
  if (count > kLevelChunk || cleanVoices_ ||
      (noteQueueReadPos < noteQueueCount && noteQueue[noteQueueReadPos].deltaFrames < end)) {
    return false;
  }
  planVoices(renderJob_, out, count, replace);
  out += count;
  done = end;
  return true;
}

// Splits the stretch done..end-1 at each queued event that falls before end.
// An event timed before what is already rendered (late or negative offsets)
// takes effect at the current position, so nothing is rendered twice or
// outside the block.
void CycleSynthEffect::renderWithEvents(float*& out, int32 end, int32& done, bool replace) {
  while (done < end) {
    int32 n = end - done;
    const bool eventDue =
        noteQueueReadPos < noteQueueCount && noteQueue[noteQueueReadPos].deltaFrames < end;
    if (eventDue) {
      const int32 until = noteQueue[noteQueueReadPos].deltaFrames;
      n = until > done ? until - done : 0;
    }
    renderVoices(out, n, replace);
    out += n;
    done += n;
    if (eventDue) {
      applyNoteEvent(noteQueue[noteQueueReadPos++]);
    }
  }
}
