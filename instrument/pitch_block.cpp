// SPDX-License-Identifier: ISC
// The block routine of the pitch capture, for the instrument's own front
// ends: the follower marks one cycle per period of the input; each cycle that
// passes the gate is scaled to a fixed level (or, with Dynamics, keeps some
// of its own), blended into the table at the follow time's pace, and the
// voices render the stretch up to the sample that completed it. The drift
// back to the default, hold and the note events work as in the block routine
// of the peaks.
#include <cmath>

#include "instrument/cycle_synth.h"
#include "instrument/denormals.h"

namespace {

// A captured cycle is scaled to this root-mean-square level with Dynamics at
// 0: that of a sine whose peak is 0.2.
constexpr double kCaptureRms = 0.14142135623730950488;
// Cycles quieter than this (about -140 dBFS) are not scaled up.
constexpr double kQuietestCycle = 1e-7;
constexpr double kMillisecondsPerSecond = 1000.0;
// A cycle with less of its power in its lowest partials is a chord's common
// period, not a tone's: neither captured nor counted as found.
constexpr double kLeastLowPartialShare = 0.02;

}  // namespace

// Per cycle of P input samples, with the follow time F in samples:
//   a = P / (P + F)                   the cycle's weight, so that a steady input is
//                                     taken 63 % of the way in about F samples
//   g = (1 − dynamics) · (R / rms) + dynamics
//   table[j] ← (1 − a) · table[j] + a · g · cycle[j]
void CycleSynthEffect::processPitchBlock(float** inputs, float** outputs, int32 sampleFrames,
                                         bool replace) {
  DenormalsOff denormalsOff;
  const float* in = inputs[0];
  float* out = outputs[0];
  int32 done = 0;
  bool cycleFound = false;
  int32 lastFound = -1;
  int32 lastCapture = -1;
  const double follow =
      static_cast<double>(followMilliseconds_) * getSampleRate() / kMillisecondsPerSecond;
  float cycle[kTablePeriod];
  for (int32 i = 0; i < sampleFrames;) {
    const int32 next = pitch_->feed(in, i, sampleFrames);
    if (pitch_->cycleReady()) {
      const int32 at = next - 1;
      renderWithEvents(out, at, done, replace);
      const PitchFollower::Cycle taken = pitch_->takeCycle(cycle);
      const bool gated = gateLevel_ > 0.0f && taken.peak < gateLevel_;
      report_.gated = gated;
      const bool tone = taken.lowPartialShare >= kLeastLowPartialShare;
      if (!gated && tone) {
        cycleFound = true;
        lastFound = at;
      }
      if (!gated && tone && taken.rms >= kQuietestCycle && hold_) {
        // Held: the cycle is only reported, for the pitch it has.
        report_.lastLength = static_cast<int32>(std::floor(taken.period + 0.5));
        report_.lastPeriod = taken.period;
        lastCapture = at;
      } else if (!gated && tone && taken.rms >= kQuietestCycle) {
        if (pitch_->firstSinceLock()) {
          pitch_->alignWith(cycle, wavetable);
        }
        const double blend = dynamics.load(std::memory_order_relaxed);
        const double gain = (1.0 - blend) * (kCaptureRms / taken.rms) + blend;
        const double weight = taken.period / (taken.period + follow);
        for (int32 j = 0; j < kTablePeriod; ++j) {
          wavetable[j] =
              static_cast<float>((1.0 - weight) * wavetable[j] + weight * (gain * cycle[j]));
        }
        wavetable[kTablePeriod] = wavetable[0];
        report_.lastLength = static_cast<int32>(std::floor(taken.period + 0.5));
        report_.lastPeriod = taken.period;
        report_.captures += 1;
        lastCapture = at;
      }
    }
    i = next;
  }
  finishBlock(cycleFound, lastFound, lastCapture, sampleFrames);
  renderWithEvents(out, sampleFrames > 0 ? sampleFrames : 0, done, replace);
}
