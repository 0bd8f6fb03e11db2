// SPDX-License-Identifier: ISC
// The harmonic profile of a sound near a known pitch: how loud each of its
// first partials is, relative to the strongest, followed cycle by cycle so
// that vibrato and glides do not smear it. The measure of capture_quality.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace timbres {

constexpr int kPartials = 12;
// Partials are compared down to this level (dB relative to the strongest):
// below it the ear hears no difference in a timbre.
constexpr double kFloorDb = -60.0;
// Levels are kept down to this, so that missing partials (a square's even
// ones) can be told apart from quiet ones.
constexpr double kSilentDb = -140.0;

struct Profile {
  bool valid = false;                  // false where no periodic stretch was found
  double hz = 0.0;                     // the fundamental it followed, median over the frames
  int frames = 0;                      // analysis frames that found a period
  std::array<double, kPartials> db{};  // partial k+1 in dB relative to the strongest
};

// The profile of x[from, to) (samples at `rate`), whose fundamental is
// within a factor kPitchRange of `nominalHz` and moves slowly: frame by
// frame (hop one period), the period is found by normalised
// autocorrelation, from the whole range in the first frame and near the
// last one's after it, read between samples by a parabola; the partials
// are the DFT at multiples of that fundamental over four periods under a
// Hann window, which puts the neighbours of each partial in the window's
// zeros. The levels are the power averaged over the frames; partials
// above half the rate are silent.
Profile harmonicProfile(const std::vector<float>& x, int rate, double nominalHz, std::int64_t from,
                        std::int64_t to);

// Widest ratio between the nominal and the true fundamental that the
// profile follows; under 2, so that it never takes an octave.
constexpr double kPitchRange = 1.35;

// Mean absolute difference in dB of the partials of two profiles, each
// floored at kFloorDb.
double distanceDb(const Profile& a, const Profile& b);

// Loudest of the even partials (2, 4, ...) in dB relative to the strongest.
double loudestEvenDb(const Profile& p);

// Where a capture lands between the built-in timbre (0) and a perfect
// capture (1): 1 - distance(output) / distance(built-in), both from the
// input's own profile; below 0 when the output is further from the input
// than the built-in timbre.
double captureScore(double outputDistance, double builtinDistance);

}  // namespace timbres
