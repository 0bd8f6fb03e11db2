// SPDX-License-Identifier: ISC
#include "tests/daw/harmonic_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace morvel {
namespace {

constexpr int kRate = 48000;
constexpr std::size_t kLength = kRate * 4 / 10;  // 0.4 s, the length of a note's window

// A tone of harmonics 1..up to the Nyquist frequency, harmonic k at
// amplitude level(k) and a phase that differs per harmonic.
template <typename Level>
std::vector<float> tone(double hz, Level level, std::size_t length = kLength) {
  std::vector<float> samples(length);
  for (int k = 1; k * hz < kRate / 2.0; ++k) {
    const double amplitude = level(k);
    if (amplitude == 0) {
      continue;
    }
    for (std::size_t i = 0; i < length; ++i) {
      samples[i] += static_cast<float>(
          0.3 * amplitude *
          std::sin(2 * std::numbers::pi * k * hz * static_cast<double>(i) / kRate + k));
    }
  }
  return samples;
}

struct ToneCase {
  const char* name;
  double hz;
  double (*level)(int k);
  TimbreClass expected;
};

std::ostream& operator<<(std::ostream& out, const ToneCase& c) { return out << c.name; }

double saw(int k) { return 1.0 / k; }
double square(int k) { return k % 2 == 1 ? 1.0 / k : 0.0; }
double sine(int k) { return k == 1 ? 1.0 : 0.0; }
// The instrument's built-in table: harmonics 1, 2, 4, 6, 8 and 10, each half the one before.
double builtIn(int k) {
  switch (k) {
  case 1:
    return 1;
  case 2:
    return 0.5;
  case 4:
    return 0.25;
  case 6:
    return 0.125;
  case 8:
    return 0.0625;
  case 10:
    return 0.03125;
  default:
    return 0;
  }
}
// A saw with its second harmonic halved: between the two profiles.
double weakSecondSaw(int k) { return k == 2 ? 0.25 / k : 1.0 / k; }

class ToneProfile : public testing::TestWithParam<ToneCase> {};

TEST_P(ToneProfile, PitchAndClass) {
  const ToneCase& c = GetParam();
  const std::vector<float> samples = tone(c.hz, c.level);
  const ToneAnalysis analysis =
      analyseTone(Spectrum(samples.data(), samples.size(), kRate), samples.data(), samples.size());
  EXPECT_NEAR(centsBetween(analysis.fundamentalHz, c.hz), 0, 0.5) << analysis.fundamentalHz;
  EXPECT_EQ(analysis.timbre, c.expected) << "2nd " << analysis.second << ", 3rd " << analysis.third;
}

INSTANTIATE_TEST_SUITE_P(
    Tones, ToneProfile,
    testing::Values(ToneCase{"saw_220", 220, saw, TimbreClass::kSawLike},
                    ToneCase{"saw_440", 440, saw, TimbreClass::kSawLike},
                    ToneCase{"square_261", 261.6256, square, TimbreClass::kSquareLike},
                    ToneCase{"square_329", 329.6276, square, TimbreClass::kSquareLike},
                    ToneCase{"sine_440", 440, sine, TimbreClass::kOther},
                    ToneCase{"built_in_table_220", 220, builtIn, TimbreClass::kOther},
                    ToneCase{"weak_second_saw_220", 220, weakSecondSaw, TimbreClass::kOther}),
    [](const testing::TestParamInfo<ToneCase>& info) { return info.param.name; });

// A sawtooth that jumps once a cycle (no band limit), as a sound editor makes
// it: its aliases must not hide the profile.
TEST(ToneProfile, NaiveSawtoothAndSquareWave) {
  const double hz = 150;
  std::vector<float> rising(kLength);
  std::vector<float> flipping(kLength);
  for (std::size_t i = 0; i < kLength; ++i) {
    const double phase = std::fmod(hz * static_cast<double>(i) / kRate, 1.0);
    rising[i] = static_cast<float>(phase - 0.5);
    flipping[i] = phase < 0.5 ? 0.5f : -0.5f;
  }
  const ToneAnalysis sawTone =
      analyseTone(Spectrum(rising.data(), kLength, kRate), rising.data(), kLength);
  const ToneAnalysis squareTone =
      analyseTone(Spectrum(flipping.data(), kLength, kRate), flipping.data(), kLength);
  EXPECT_NEAR(sawTone.fundamentalHz, hz, 0.1);
  EXPECT_EQ(sawTone.timbre, TimbreClass::kSawLike);
  EXPECT_NEAR(squareTone.fundamentalHz, hz, 0.1);
  EXPECT_EQ(squareTone.timbre, TimbreClass::kSquareLike);
}

// A quiet second tone is measured at its own level beside a loud one: the
// check for the timbre's pitch leaking into a note rests on this.
TEST(Spectrum, QuietToneBesideALoudOne) {
  for (const double quietDb : {-30.0, -50.0, -70.0}) {
    const double quiet = std::pow(10.0, quietDb / 20);
    std::vector<float> samples = tone(440, sine);
    const std::vector<float> other = tone(150, [quiet](int k) { return k == 1 ? quiet : 0.0; });
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] += other[i];
    }
    const Spectrum spectrum(samples.data(), samples.size(), kRate);
    const double measured = toDecibels(spectrum.peakAround(150, 3) / spectrum.peakAround(440, 3));
    EXPECT_NEAR(measured, quietDb, 1.0) << "quiet tone at " << quietDb << " dB";
    EXPECT_NEAR(spectrum.strongestPeakHz(20, 20000), 440, 0.05);
  }
}

TEST(Spectrum, SilenceHasNoFundamentalClass) {
  const std::vector<float> silence(kLength, 0.0f);
  const ToneAnalysis analysis =
      analyseTone(Spectrum(silence.data(), kLength, kRate), silence.data(), kLength);
  EXPECT_EQ(analysis.rms, 0.0);
  EXPECT_EQ(analysis.timbre, TimbreClass::kOther);
}

}  // namespace
}  // namespace morvel
