// SPDX-License-Identifier: ISC
// The capture that follows the pitch: a period estimate from the recent input
// (YIN's cumulative-mean-normalised difference function on a decimated copy),
// one cycle mark per period placed where the input best matches the cycle
// before it (normalised cross-correlation at the full rate, to a fraction of
// a sample), and each cycle between two marks resampled onto the table with
// a windowed-sinc interpolation. Successive cycles start at the same point of the
// waveform, so blending them does not smear, and a pitch whose upper
// partials outweigh the fundamental is still followed at the fundamental.
//
// Everything is fixed-size state sized for the highest rate; the per-sample
// work allocates nothing, locks nothing and calls nothing. Arithmetic is
// +, -, *, / and sqrt in double, summed in a fixed order, so the marks and
// the captured cycles have the same bits on every target.
#pragma once

#include <cstdint>

#include "instrument/sizes.h"

// The pitches the capture follows, at any rate from kLowestFollowedRate up.
inline constexpr double kLowestFollowedPitch = 40.0;
inline constexpr double kHighestFollowedPitch = 2000.0;
inline constexpr double kLowestFollowedRate = 8000.0;
inline constexpr double kHighestFollowedRate = 192000.0;

// How fast the table follows the input by default, and the range a front
// end offers: the time in which a change of the input's timbre is taken
// 63 % of the way into the table.
inline constexpr float kDefaultFollowMilliseconds = 30.0f;
inline constexpr float kShortestFollowMilliseconds = 1.0f;
inline constexpr float kLongestFollowMilliseconds = 2000.0f;

class PitchFollower {
public:
  // The full-rate history: two of the longest periods at the highest rate
  // (192 kHz / 40 Hz = 4800 samples), the search around them and the
  // interpolation's neighbours.
  static constexpr int32 kHistory = 16384;
  // The decimated copy the period is estimated on runs at about kAnalysisRate.
  static constexpr double kAnalysisRate = 11025.0;
  static constexpr int32 kMaxLag = 400;  // decimated samples: 40 Hz at up to ~16 kHz
  static constexpr int32 kAnalysisHistory = 1024;

  // Not on the audio thread: sizes the analysis for `rate` (clamped to the
  // followed range) and starts afresh.
  void setSampleRate(double rate);
  // Forgets the input heard so far; keeps the rate.
  void reset();

  // Takes the input samples in[begin..end) one by one and stops after the
  // sample that completes a cycle; answers the index after that sample, or
  // `end`. cycleReady() then tells whether a cycle waits to be taken.
  int32 feed(const float* in, int32 begin, int32 end);
  bool cycleReady() const { return ready_; }
  // Resamples the waiting cycle onto kTablePeriod entries with its mean
  // removed, and marks it taken. Answers the cycle's root-mean-square level
  // (after the mean is removed) and its largest absolute input sample.
  struct Cycle {
    double period;  // input samples, fractional
    double rms;
    float peak;
    // The share of the cycle's power in its three lowest partials. A tone
    // has some there; a chord's common period, far below its notes, has
    // next to none (A, C sharp and E repeat together every four periods of
    // the A, so their partials are the period's 4th, 5th and 6th).
    double lowPartialShare;
  };
  Cycle takeCycle(float* entries);
  // Aligns the next cycles with `table` (kTablePeriod entries): called on the
  // first cycle after the follower (re)locks, it rotates `entries` (as just
  // taken) to the shift that matches the table best and moves the marks by
  // the same shift, so a new note of the input joins the table in phase.
  void alignWith(float* entries, const float* table);
  // Whether the cycle just taken is the first since the follower locked.
  bool firstSinceLock() const { return firstSinceLock_; }

  // The current period estimate in input samples, 0 when the recent input
  // has no steady pitch; and whether the follower holds marks on it.
  double period() const { return period_; }
  bool locked() const { return locked_; }
  // Input samples per decimated sample, for tests.
  int32 decimation() const { return decimation_; }

private:
  // YIN over the decimated history: sets period_ (full-rate samples) or 0.
  void analyse();
  // The best-matching lag near `centre` for the cycle starting at the mark,
  // with its normalised correlation; lag 0 when none matches.
  struct Match {
    double lag;
    double correlation;
  };
  Match matchNextCycle(double centre);
  float at(std::int64_t position) const { return history_[position & (kHistory - 1)]; }
  double partialPower(const float* entries, int32 k) const;
  double resample(float* entries, double start, double period) const;
  static constexpr int32 kPartialStride = 4;
  // The input at a fractional position, by an 8-point windowed sinc.
  double interpolate(double position) const;

  // cos and sin of 2πj / kTablePeriod, for the lowest partials' share.
  float cosine_[kTablePeriod] = {};
  float sine_[kTablePeriod] = {};
  // The interpolation kernels, one per fraction of a sample (kPhases + 1:
  // a fraction that rounds up to 1 takes the last).
  static constexpr int32 kTaps = 8;
  static constexpr int32 kPhases = 1024;
  float kernel_[kPhases + 1][kTaps] = {};
  bool partialTables_ = false;

  double rate_ = 44100.0;
  int32 decimation_ = 4;
  int32 minLag_ = 5;    // decimated samples: the highest pitch
  int32 maxLag_ = 276;  // decimated samples: the lowest pitch
  int32 hop_ = 88;      // decimated samples between analyses

  float history_[kHistory] = {};
  float scratch_[kHistory] = {};  // the cycles being matched, in order
  std::int64_t written_ = 0;      // input samples taken so far
  float analysis_[kAnalysisHistory] = {};
  std::int64_t analysed_ = 0;            // decimated samples made so far
  double recent_[2 * kMaxLag + 2] = {};  // the analysed window, oldest first
  double difference_[kMaxLag + 2] = {};
  double normalised_[kMaxLag + 2] = {};

  double period_ = 0.0;  // the latest estimate, full-rate samples; 0: none
  bool locked_ = false;
  double mark_ = 0.0;         // start of the next cycle, absolute input position
  double cycleStart_ = 0.0;   // absolute input position of the cycle waiting
  double cyclePeriod_ = 0.0;  // and its length between the marks
  double takenPeriod_ = 0.0;  // the period taken from it (half of it for two periods)
  bool ready_ = false;
  bool firstSinceLock_ = false;
  bool firstPending_ = false;
};
