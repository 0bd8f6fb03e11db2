// The clean voices: band-limited copies of the table (no harmonic folds back
// into the audible band; the harmonics below half the rate are kept), notes
// that start, end and are stolen without a click, and pitch bend.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "instrument/band_limited_table.h"
#include "instrument/clean_voices.h"
#include "instrument/tables.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kSawHarmonics = 511;

// One period of a saw of 511 harmonics, peak about 1, with the guard entry.
std::vector<float> sawTable(int harmonics = kSawHarmonics) {
  std::vector<float> table(kTableSize);
  for (int n = 0; n < kTablePeriod; ++n) {
    double v = 0.0;
    for (int k = 1; k <= harmonics; ++k) {
      v += std::sin(2.0 * kPi * k * n / kTablePeriod) / k;
    }
    table[n] = static_cast<float>(0.55 * v);
  }
  table[kTablePeriod] = table[0];
  return table;
}

// The note's pitch in hertz as the instrument tunes it.
float noteFrequency(int note) {
  static const std::vector<float> table = [] {
    float f[kNoteCount];
    buildNoteFrequencies(f);
    return std::vector<float>(f, f + kNoteCount);
  }();
  return table[note];
}

// In-place radix-2 FFT of a power-of-two length.
void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) {
      j ^= bit;
    }
    j ^= bit;
    if (i < j) {
      std::swap(a[i], a[j]);
    }
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * kPi / static_cast<double>(len);
    for (std::size_t i = 0; i < n; i += len) {
      for (std::size_t j = 0; j < len / 2; ++j) {
        const std::complex<double> w = std::polar(1.0, angle * static_cast<double>(j));
        const std::complex<double> u = a[i + j];
        const std::complex<double> v = a[i + j + len / 2] * w;
        a[i + j] = u + v;
        a[i + j + len / 2] = u - v;
      }
    }
  }
}

// Magnitude spectrum of `x` under a 4-term Blackman-Harris window (side
// lobes 92 dB down, main lobe ±4 bins).
std::vector<double> spectrum(const std::vector<float>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> a(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(n);
    const double w =
        0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    a[i] = x[i] * w;
  }
  fft(a);
  std::vector<double> magnitude(n / 2);
  for (std::size_t k = 0; k < n / 2; ++k) {
    magnitude[k] = std::abs(a[k]);
  }
  return magnitude;
}

double decibels(double ratio) { return 20.0 * std::log10(ratio); }

// One steady note on fresh voices over `table`: `settle` samples, then `n`;
// `pitch` is set to the pitch it sounds at (its phase increment's).
std::vector<float> steadyNote(const std::vector<float>& table, double rate, int note, int n,
                              double& pitch, int settle = 2048) {
  CleanVoices voices(rate);
  voices.beginBlock(table.data(), 0);
  voices.noteOn(note, 127, 0, noteFrequency(note));
  pitch = voices.voiceIncrement(0) * rate / 4294967296.0;
  std::vector<float> out(static_cast<std::size_t>(settle + n));
  voices.render(out.data(), static_cast<int32>(out.size()), true, 1.0f);
  return std::vector<float>(out.begin() + settle, out.end());
}

struct NoteSpectrum {
  double fundamental;             // magnitude at the fundamental
  double worstAlias;              // largest magnitude away from every harmonic
  std::vector<double> harmonics;  // magnitude at each harmonic below half the rate, [0] = h1
};

// The spectrum of a note at `pitch` Hz, split into its harmonics and the rest.
NoteSpectrum analyseNote(const std::vector<float>& x, double rate, double pitch) {
  const std::vector<double> m = spectrum(x);
  const double binsPerHz = static_cast<double>(x.size()) / rate;
  const auto peakNear = [&](double bin) {
    const auto centre = static_cast<long>(std::lround(bin));
    double peak = 0.0;
    for (long k = std::max(0L, centre - 2);
         k <= std::min(static_cast<long>(m.size()) - 1, centre + 2); ++k) {
      peak = std::max(peak, m[static_cast<std::size_t>(k)]);
    }
    return peak;
  };
  std::vector<bool> nearHarmonic(m.size(), false);
  NoteSpectrum result{};
  for (int h = 0; h * pitch < rate / 2; ++h) {
    const double bin = h * pitch * binsPerHz;
    const auto centre = static_cast<long>(std::lround(bin));
    for (long k = centre - 6; k <= centre + 6; ++k) {
      if (k >= 0 && k < static_cast<long>(m.size())) {
        nearHarmonic[static_cast<std::size_t>(k)] = true;
      }
    }
    if (h >= 1) {
      result.harmonics.push_back(peakNear(bin));
    }
  }
  result.fundamental = result.harmonics.at(0);
  for (std::size_t k = 0; k < m.size(); ++k) {
    if (!nearHarmonic[k]) {
      result.worstAlias = std::max(result.worstAlias, m[k]);
    }
  }
  return result;
}

struct AliasCase {
  double rate;
  int note;
};

std::vector<AliasCase> everyPianoNote() {
  std::vector<AliasCase> cases;
  for (const double rate : {44100.0, 48000.0}) {
    for (int note = 21; note <= 108; ++note) {
      cases.push_back({rate, note});
    }
  }
  return cases;
}

class BandLimited : public testing::TestWithParam<AliasCase> {};

// A saw of 511 harmonics at every note from A0 to C8: nothing folds back
// within 80 dB of the fundamental, and every harmonic of the table below
// 15 kHz (below half the rate, for notes above 3 kHz) keeps its level.
TEST_P(BandLimited, SawHasNoFoldBackAndKeepsItsTop) {
  static const std::vector<float> saw = sawTable();
  const AliasCase c = GetParam();
  constexpr int kLength = 32768;
  double pitch = 0.0;
  const std::vector<float> x = steadyNote(saw, c.rate, c.note, kLength, pitch);
  const NoteSpectrum s = analyseNote(x, c.rate, pitch);
  const double alias = decibels(s.worstAlias / s.fundamental);
  EXPECT_LT(alias, -80.0) << "rate " << c.rate << " note " << c.note;
  const double keptBelow = std::min(15000.0, c.rate / 2);
  double worstKept = 0.0;
  for (std::size_t i = 0; i < s.harmonics.size() && i < static_cast<std::size_t>(kSawHarmonics);
       ++i) {
    const int h = static_cast<int>(i) + 1;
    if (h * pitch >= keptBelow) {
      break;
    }
    const double level = decibels(s.harmonics[i] / s.fundamental * h);
    worstKept = std::min(worstKept, level);
  }
  EXPECT_GT(worstKept, -2.0) << "rate " << c.rate << " note " << c.note;
}

INSTANTIATE_TEST_SUITE_P(EveryPianoNote, BandLimited, testing::ValuesIn(everyPianoNote()),
                         [](const testing::TestParamInfo<AliasCase>& info) {
                           return "rate" + std::to_string(static_cast<int>(info.param.rate)) +
                                  "_note" + std::to_string(info.param.note);
                         });

}  // namespace
