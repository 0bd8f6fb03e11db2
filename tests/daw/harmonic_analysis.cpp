// SPDX-License-Identifier: ISC
#include "tests/daw/harmonic_analysis.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace morvel {

namespace {

// Half-width of the window searched for a harmonic, as a fraction of the
// fundamental: wide enough for the refined fundamental's error times the
// harmonic number, far narrower than the distance between harmonics.
constexpr double kHarmonicSearch = 0.02;

// Smallest power of two at or above count * kPadding: 0.4 s at 48 kHz is 19200 samples, so 76800
// rounds up to 131072.
std::size_t paddedSize(std::size_t count) {
  std::size_t size = 1;
  while (size < count * Spectrum::kPadding) {
    size *= 2;
  }
  return size;
}

// Deleter that lets unique_ptr release buffers from fftw_alloc_* with fftw_free on every exit
// path.
struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};

}  // namespace

Spectrum::Spectrum(const float* samples, std::size_t count, int sampleRate) {
  // An empty stretch is treated as one sample, so the transform still has size 4 and 3 bins.
  const std::size_t size = paddedSize(std::max<std::size_t>(count, 1));
  const std::size_t bins = size / 2 + 1;
  std::unique_ptr<double, FftwFree> in(fftw_alloc_real(size));
  std::unique_ptr<fftw_complex, FftwFree> out(fftw_alloc_complex(bins));
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(size), in.get(), out.get(), FFTW_ESTIMATE);
  double* x = in.get();
  for (std::size_t i = 0; i < size; ++i) {
    // The Hann window spans only the real samples, and the padding stays zero. With count 1 the
    // window would divide by zero, so the lone sample is also left at zero.
    if (i < count && count > 1) {
      const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                               static_cast<double>(count - 1));
      x[i] = samples[i] * hann;
    } else {
      x[i] = 0;
    }
  }
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  magnitude_.resize(bins);
  for (std::size_t k = 0; k < bins; ++k) {
    magnitude_[k] = std::hypot(out.get()[k][0], out.get()[k][1]);
  }
  // Bin spacing is the sample rate over the padded size. For example, 48000 / 131072 is about
  // 0.366 Hz.
  binHz_ = static_cast<double>(sampleRate) / static_cast<double>(size);
}

double Spectrum::strongestPeakHz(double lowHz, double highHz) const {
  // The first bin is at least 1 and the last at most size - 2, so peak - 1 and peak + 1 below
  // always exist. A range above the spectrum gives first > last and a result of 0.
  const std::size_t first = std::max<std::size_t>(1, static_cast<std::size_t>(lowHz / binHz_));
  const std::size_t last =
      std::min(magnitude_.size() - 2, static_cast<std::size_t>(highHz / binHz_) + 1);
  if (first > last) {
    return 0;
  }
  // On equal magnitudes the lowest bin wins.
  std::size_t peak = first;
  for (std::size_t k = first; k <= last; ++k) {
    if (magnitude_[k] > magnitude_[peak]) {
      peak = k;
    }
  }
  // Parabola through the log magnitudes of the peak and its neighbours.
  const double tiny = 1e-300;
  const double a = std::log(magnitude_[peak - 1] + tiny);
  const double b = std::log(magnitude_[peak] + tiny);
  const double c = std::log(magnitude_[peak + 1] + tiny);
  const double curvature = a - 2 * b + c;
  // Shifts the peak only when the log magnitudes bend downward. For a = 0, b = 1, c = 0.5,
  // curvature is -1.5 and the offset is +0.167 bin. The tiny term keeps the logs finite when a
  // magnitude is zero.
  const double offset = curvature < 0 ? 0.5 * (a - c) / curvature : 0;
  return (static_cast<double>(peak) + offset) * binHz_;
}

double Spectrum::peakAround(double hz, double widthHz) const {
  // Bounds in fractional bins are widened outward by floor and ceil. A window wholly past the last
  // bin leaves the loop empty and returns 0.
  const double low = std::max(0.0, (hz - widthHz) / binHz_);
  const double high = (hz + widthHz) / binHz_;
  const std::size_t first = static_cast<std::size_t>(std::floor(low));
  const std::size_t last =
      std::min(magnitude_.size() - 1, static_cast<std::size_t>(std::ceil(high)));
  double best = 0;
  for (std::size_t k = first; k <= last; ++k) {
    best = std::max(best, magnitude_[k]);
  }
  return best;
}

const char* describe(TimbreClass timbre) {
  switch (timbre) {
  case TimbreClass::kSawLike:
    return "saw-like";
  case TimbreClass::kSquareLike:
    return "square-like";
  case TimbreClass::kOther:
    break;
  }
  return "neither saw- nor square-like";
}

TimbreClass classifyHarmonics(double second, double third) {
  if (third < kStrongHarmonic) {
    return TimbreClass::kOther;
  }
  if (second >= kSawSecondAtLeast) {
    return TimbreClass::kSawLike;
  }
  if (second <= kSquareSecondAtMost) {
    return TimbreClass::kSquareLike;
  }
  return TimbreClass::kOther;
}

ToneAnalysis analyseTone(const Spectrum& spectrum, const float* samples, std::size_t count) {
  ToneAnalysis tone;
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    sum += static_cast<double>(samples[i]) * samples[i];
  }
  // RMS is taken from the raw, unwindowed samples.
  tone.rms = count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0;

  tone.fundamentalHz = spectrum.strongestPeakHz(kLowestFundamentalHz, spectrum.nyquistHz());
  if (tone.fundamentalHz <= 0) {
    return tone;
  }
  // The width follows f0 but never drops below two bins. Harmonic k gets k times the width, as the
  // fundamental's error grows k-fold there.
  const double width = std::max(kHarmonicSearch * tone.fundamentalHz, 2 * spectrum.binHz());
  const double first = spectrum.peakAround(tone.fundamentalHz, width);
  // Silence gives 0 here. Returning early avoids dividing by it and leaves timbre at kOther.
  if (first <= 0) {
    return tone;
  }
  tone.second = spectrum.peakAround(2 * tone.fundamentalHz, 2 * width) / first;
  tone.third = spectrum.peakAround(3 * tone.fundamentalHz, 3 * width) / first;
  tone.timbre = classifyHarmonics(tone.second, tone.third);
  return tone;
}

// The floor limits the result to -240 dB, so a ratio of 0 stays finite.
double toDecibels(double ratio) { return 20 * std::log10(std::max(ratio, 1e-12)); }

// For example, 440 Hz against 220 Hz gives 1200.
double centsBetween(double hz, double reference) { return 1200 * std::log2(hz / reference); }

}  // namespace morvel
