// SPDX-License-Identifier: ISC
// Pitch and harmonic content of a stretch of audio, for checking what a host
// made of a session: the fundamental of a tone, the levels of its second and
// third harmonics, and whether that profile is saw-like or square-like.
#pragma once

#include <cstddef>
#include <vector>

namespace morvel {

// Magnitude spectrum of a stretch of samples: Hann window, zero-padded to a
// power of two at least kPadding times the stretch, so that a peak's
// frequency can be read to a small fraction of a bin.
class Spectrum {
public:
  static constexpr std::size_t kPadding = 4;

  Spectrum(const float* samples, std::size_t count, int sampleRate);

  // Frequency of the strongest peak between the two limits, refined by a
  // parabola through the log magnitudes of the peak bin and its neighbours.
  double strongestPeakHz(double lowHz, double highHz) const;
  // Largest magnitude within `widthHz` of `hz`.
  double peakAround(double hz, double widthHz) const;
  double binHz() const { return binHz_; }
  double nyquistHz() const { return binHz_ * static_cast<double>(magnitude_.size() - 1); }

private:
  std::vector<double> magnitude_;
  double binHz_;
};

enum class TimbreClass { kSawLike, kSquareLike, kOther };
const char* describe(TimbreClass timbre);

// A saw has every harmonic at 1/k of the fundamental, a square only the odd
// ones: both have a strong third; the second tells them apart.
constexpr double kStrongHarmonic = 0.2;      // third of either, nominally 1/3
constexpr double kSawSecondAtLeast = 0.3;    // nominally 1/2
constexpr double kSquareSecondAtMost = 0.1;  // nominally 0
TimbreClass classifyHarmonics(double second, double third);

struct ToneAnalysis {
  double fundamentalHz = 0;
  double second = 0;  // level of 2 f0 relative to f0
  double third = 0;   // level of 3 f0 relative to f0
  double rms = 0;
  TimbreClass timbre = TimbreClass::kOther;
};

// Lowest fundamental looked for; below it lies no note the tests play.
constexpr double kLowestFundamentalHz = 20;

// Takes the strongest peak as the fundamental (true of saw and square
// alike) and measures the harmonics around its multiples.
ToneAnalysis analyseTone(const Spectrum& spectrum, const float* samples, std::size_t count);

double toDecibels(double ratio);
// Signed distance in cents from `reference` to `hz`.
double centsBetween(double hz, double reference);

}  // namespace morvel
