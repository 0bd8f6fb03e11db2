// SPDX-License-Identifier: ISC
#include "reference.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>

#include "host/truncate.h"
#include "instrument/denormals.h"

namespace reference {

namespace {

// Each sample moves each follower a thousandth of the way towards the other, so a held level
// slowly narrows the low to high spread; the low follower is updated first, and the high one then
// leaks towards that new low value.
constexpr float kFollowerKeep = 0.999f;
constexpr float kFollowerLeak = 0.001f;
// The two thresholds sit at weighted points between the followers; with low -1 and high 1,
// lowerThreshold is -0.2 and upperThreshold is 0.2.
constexpr float kNearWeight = 0.6f;
constexpr float kFarWeight = 0.4f;
// Capture gain is kCaptureLevel divided by half the spread, so a cycle spanning -1 to 1 (spread 2)
// is scaled by 0.2.
constexpr float kCaptureLevel = 0.2f;
constexpr float kHalf = 2.0f;
constexpr float kOne = 1.0f;
// The capture read step is (length - 1) / kCaptureSteps; a 1026-sample cycle gives a step of
// exactly 1.0.
constexpr float kCaptureSteps = 1025.0f;
// Each capture keeps 95% of the old table entry and takes 5% of the new sample.
constexpr float kCaptureKeep = 0.95f;
constexpr float kCaptureTake = 0.05f;
// Each drift keeps 90% of the table and takes 10% of the default.
constexpr float kDriftKeep = 0.9f;
constexpr float kDriftTake = 0.1f;

// The phase is fixed point: bits 16 and up pick the table entry (masked to the period), and the
// low 16 bits are the fraction between entries.
constexpr int32 kIndexShift = 16;
constexpr std::uint32_t kIndexMask = kTablePeriod - 1;
constexpr std::uint32_t kFractionMask = 0xFFFF;
constexpr double kFractionScale = 65536.0;
constexpr double kPhaseUnitsPerEntry = 65536.0;
constexpr double kVelocityScale = 127.0;

// The loudest input the tracker takes in.
constexpr float kLoudestInput = 1e30f;

// Infinities and NaN are heard as 0.0, louder samples than kLoudestInput as
// kLoudestInput of their sign, a subnormal sample as the zero of its sign
// (read from the bits: while denormals count as zero, comparisons would take
// a subnormal for zero).
float sanitise(float x) {
  // The exponent is read from the bits rather than by comparison. All exponent bits set means an
  // infinity or NaN; no exponent bits means a zero or a subnormal, and only its sign bit is kept.
  const auto bits = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t exponent = bits & 0x7F800000u;
  if (exponent == 0x7F800000u) {
    return 0.0f;
  }
  if (exponent == 0) {
    return std::bit_cast<float>(bits & 0x80000000u);
  }
  return std::clamp(x, -kLoudestInput, kLoudestInput);
}

// Linear interpolation reads table[index + 1] with index up to kTablePeriod - 1, so the wavetable
// needs kTablePeriod + 1 readable entries. `add` picks between mixing into out and writing over
// it.
template <bool add>
void play(const CycleSynthEffect& synth, Voice& voice, float* out, int32 count) {
  const float decay = synth.decayCoefficient.load(std::memory_order_relaxed);
  const float* table = synth.wavetable;
  std::uint32_t p = voice.phase;
  float level = voice.amplitude;
  // The phase is unsigned, so `p += step` wraps modulo 2^32 and the index mask keeps lookups
  // within the period.
  const auto step = static_cast<std::uint32_t>(voice.increment);
  for (int32 i = 0; i < count; ++i) {
    const std::uint32_t index = (p >> kIndexShift) & kIndexMask;
    // The fraction is rounded to float before it weights the two entries, and those weights are
    // then evaluated in double.
    const auto frac = static_cast<float>((p & kFractionMask) / kFractionScale);
    double value = ((1.0 - frac) * table[index] + static_cast<double>(frac) * table[index + 1]) *
                   static_cast<double>(level);
    if constexpr (add) {
      value += static_cast<double>(out[i]);
    }
    out[i] = flushed(static_cast<float>(value));
    // A released voice decays once per sample, after that sample is written; a held voice keeps
    // its level.
    if (voice.released) {
      level = flushed(decay * level);
    }
    p += step;
  }
  voice.phase = p;
  voice.amplitude = level;
}

// One voice's next `count` samples, added to `out`; answers false and adds
// nothing while it is silent.
bool render(const CycleSynthEffect& synth, Voice& voice, float* out, int32 count) {
  // The negated comparison also treats a NaN amplitude as silent.
  if (!(voice.amplitude >= kAudibleLevel)) {
    return false;
  }
  play<true>(synth, voice, out, count);
  return true;
}

// One voice's next `count` samples over `out`; answers false and writes
// nothing while it is silent.
bool renderReplacing(const CycleSynthEffect& synth, Voice& voice, float* out, int32 count) {
  if (!(voice.amplitude >= kAudibleLevel)) {
    return false;
  }
  play<false>(synth, voice, out, count);
  return true;
}

// Stores x in its capture slot and updates the followers, the thresholds and
// the trigger; answers whether the trigger fired on x.
bool trackSample(CycleSynthEffect& synth, float x) {
  // Samples past kCaptureSlots are not stored, and such an overlong cycle is never captured.
  if (synth.samplesSinceTrigger < kCaptureSlots) {
    synth.captureBuffer[synth.samplesSinceTrigger] = x;
  }
  synth.lowFollower =
      flushed(static_cast<float>(static_cast<double>(synth.lowFollower) * kFollowerKeep +
                                 static_cast<double>(synth.highFollower) * kFollowerLeak));
  synth.highFollower =
      flushed(static_cast<float>(static_cast<double>(synth.highFollower) * kFollowerKeep +
                                 static_cast<double>(synth.lowFollower) * kFollowerLeak));
  // The low follower snaps down to any lower sample and the high follower snaps up to any higher
  // one.
  if (!(x >= synth.lowFollower)) {
    synth.lowFollower = x;
  }
  if (x > synth.highFollower) {
    synth.highFollower = x;
  }
  synth.lowerThreshold =
      flushed(static_cast<float>(static_cast<double>(kNearWeight) * synth.lowFollower +
                                 static_cast<double>(kFarWeight) * synth.highFollower));
  synth.upperThreshold =
      flushed(static_cast<float>(static_cast<double>(kFarWeight) * synth.lowFollower +
                                 static_cast<double>(kNearWeight) * synth.highFollower));
  // This is hysteresis: once fired, the trigger stays armed and cannot fire again until a sample
  // falls below lowerThreshold. It fires only on a sample above upperThreshold.
  if (synth.triggered) {
    if (!(x >= synth.lowerThreshold)) {
      synth.triggered = false;
    }
    return false;
  }
  if (x > synth.upperThreshold) {
    synth.triggered = true;
    return true;
  }
  return false;
}

// The trigger sample becomes slot 0 of the next cycle. With triggers at samples 0 and 100, the
// count is 100 at the second trigger, and slots 0..99 hold that cycle.
void restartCount(CycleSynthEffect& synth, float x) {
  synth.captureBuffer[0] = x;
  synth.samplesSinceTrigger = 0;
}

// The count saturates at kCaptureSlots, which marks a cycle too long to capture.
void countSample(CycleSynthEffect& synth) {
  if (synth.samplesSinceTrigger < kCaptureSlots) {
    ++synth.samplesSinceTrigger;
  }
}

}  // namespace

void processBlock(CycleSynthEffect& synth, float** inputs, float** outputs, int32 sampleFrames,
                  bool replace) {
  // Denormals stay off for the whole block; sanitise reads the bits for that reason.
  DenormalsOff denormalsOff;
  const float* in = inputs[0];
  float* out = outputs[0];
  int32 done = 0;
  bool cycleFound = false;

  for (int32 i = 0; i < sampleFrames; ++i) {
    const float x = sanitise(in[i]);
    if (trackSample(synth, x)) {
      // Triggers sooner than kShortestCycle still restart the count, but they neither capture nor
      // render.
      if (synth.samplesSinceTrigger >= kShortestCycle) {
        cycleFound = true;
        const double spread = static_cast<double>(synth.highFollower) - synth.lowFollower;
        // Capture is skipped when the cycle overran the buffer or the spread is below FLT_MIN,
        // which would make the gain divide by almost zero.
        if (synth.samplesSinceTrigger < kCaptureSlots && spread >= FLT_MIN) {
          const float gain = static_cast<float>(kCaptureLevel / (spread / kHalf));
          const float blend = synth.dynamics.load(std::memory_order_relaxed);
          // A blend of 0 uses the level-normalising gain, and a blend of 1 uses an unscaled gain
          // of 1.0.
          const float blendedGain = static_cast<float>((static_cast<double>(kOne) - blend) * gain +
                                                       static_cast<double>(blend));
          captureCycle(synth, synth.captureBuffer, synth.samplesSinceTrigger, blendedGain);
        }
        // The capture runs before the pending stretch is rendered, so samples done..i-1 already
        // play from the updated table.
        renderWithEvents(synth, out, i, done, replace);
      }
      restartCount(synth, x);
    }
    countSample(synth);
  }

  // Drift happens only in blocks with no qualifying cycle, and it happens before the final render,
  // so the rest of the block uses the drifted table.
  if (!cycleFound) {
    driftTowardsDefault(synth);
  }
  renderWithEvents(synth, out, sampleFrames > 0 ? sampleFrames : 0, done, replace);
}

void trackOnly(CycleSynthEffect& synth, const float* in, int32 sampleFrames) {
  DenormalsOff denormalsOff;
  for (int32 i = 0; i < sampleFrames; ++i) {
    const float x = sanitise(in[i]);
    if (trackSample(synth, x)) {
      restartCount(synth, x);
    }
    countSample(synth);
  }
}

void captureCycle(CycleSynthEffect& synth, const float* samples, int32 length, float gain) {
  // pos advances by repeated float addition and is truncated to a slot, with no interpolation.
  // length must be at least 1.
  const float step = static_cast<float>(static_cast<double>(length - 1) / kCaptureSteps);
  float pos = 0.0f;
  for (int32 j = 0; j < kTableSize; ++j) {
    const auto slot = static_cast<int32>(pos);
    const float s = flushed(samples[slot] * gain);
    synth.wavetable[j] =
        flushed(static_cast<float>(static_cast<double>(synth.wavetable[j]) * kCaptureKeep +
                                   static_cast<double>(s) * kCaptureTake));
    pos += step;
  }
}

void driftTowardsDefault(CycleSynthEffect& synth) {
  for (int32 j = 0; j < kTableSize; ++j) {
    // Each call closes a tenth of the gap; a gap of 1.0 becomes 0.9.
    synth.wavetable[j] =
        flushed(static_cast<float>(static_cast<double>(synth.wavetable[j]) * kDriftKeep +
                                   static_cast<double>(synth.defaultWavetable[j]) * kDriftTake));
  }
}

// `out` and `done` are passed by reference, so later calls carry on where this one stopped. Given
// done 0, end 64 and an event at frame 10, this renders 10 samples, applies the event, then
// renders 54.
void renderWithEvents(CycleSynthEffect& synth, float*& out, int32 end, int32& done, bool replace) {
  while (done < end) {
    int32 n = end - done;
    const bool eventDue = synth.noteQueueReadPos < synth.noteQueueCount &&
                          synth.noteQueue[synth.noteQueueReadPos].deltaFrames < end;
    if (eventDue) {
      const int32 until = synth.noteQueue[synth.noteQueueReadPos].deltaFrames;
      n = until > done ? until - done : 0;
    }
    renderVoices(synth, out, n, replace);
    out += n;
    done += n;
    if (eventDue) {
      applyNoteEvent(synth, synth.noteQueue[synth.noteQueueReadPos++]);
    }
  }
}

bool renderVoices(CycleSynthEffect& synth, float* out, int32 count, bool replace) {
  int32 first = 0;
  if (replace) {
    // In replace mode the first audible voice writes over out, and the rest then add to it.
    while (first < kVoiceCount && !renderReplacing(synth, synth.voices[first], out, count)) {
      ++first;
    }
    // If no voice is audible, the output is zeroed and the call answers false.
    if (first == kVoiceCount) {
      for (int32 i = 0; i < count; ++i) {
        out[i] = 0.0f;
      }
      return false;
    }
    ++first;
  }
  bool sounded = replace;
  for (int32 v = first; v < kVoiceCount; ++v) {
    // render is called before the `||`, so short-circuiting never skips a voice.
    sounded = render(synth, synth.voices[v], out, count) || sounded;
  }
  return sounded;
}

void applyNoteEvent(CycleSynthEffect& synth, const NoteEvent& event) {
  // Velocity 0 only marks matching voices released; they keep sounding while they decay.
  if (event.velocity == 0) {
    for (Voice& voice : synth.voices) {
      if (voice.note == event.note) {
        voice.released = true;
      }
    }
    return;
  }
  Voice* chosen = &synth.voices[0];
  for (int32 v = 1; v < kVoiceCount; ++v) {
    // The strict comparison means ties go to the lowest-numbered voice.
    if (synth.voices[v].amplitude < chosen->amplitude) {
      chosen = &synth.voices[v];
    }
  }
  chosen->amplitude = static_cast<float>(event.velocity / kVelocityScale);
  chosen->released = false;
  chosen->note = event.note;
  chosen->phase = 0;
  // The increment is phase units per sample; a note stepping 2 table entries per sample gives
  // 131072. event.note must index noteFrequency.
  chosen->increment = truncateToInt32(static_cast<double>(synth.noteFrequency[event.note]) *
                                      synth.tableStepPerHz * kPhaseUnitsPerEntry);
}

}  // namespace reference
