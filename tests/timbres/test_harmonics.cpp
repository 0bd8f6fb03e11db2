// SPDX-License-Identifier: ISC
// The measure behind capture_quality: the harmonic profile of tones whose
// partials are known, steady and moving, and the distance and score built
// on it.
#include "harmonics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

namespace timbres {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

struct ToneCase {
  std::string name;
  int rate;
  double hz;
  std::vector<double> amplitudes;  // of partials 1, 2, ...
  double vibratoCents;             // +-, at 5 Hz
  double glideRatio;               // the pitch at the end over the pitch at the start
};

// An additive tone of 1.5 s whose fundamental moves around `hz` as the case
// says, each partial at its amplitude, with phases that give a waveform of
// several peaks per period.
std::vector<float> tone(const ToneCase& c) {
  std::vector<float> out(static_cast<std::size_t>(1.5 * c.rate));
  double phase = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / c.rate;
    const double hz = c.hz * std::exp2(c.vibratoCents / 1200.0 * std::sin(kTwoPi * 5.0 * t)) *
                      std::pow(c.glideRatio, t / 1.5 - 0.5);
    double sum = 0.0;
    for (std::size_t k = 0; k < c.amplitudes.size(); ++k) {
      const auto n = static_cast<double>(k + 1);
      sum += c.amplitudes[k] * std::cos(n * phase + 0.9 * n * n);
    }
    out[i] = static_cast<float>(0.3 * sum);
    phase = std::fmod(phase + kTwoPi * hz / c.rate, kTwoPi);
  }
  return out;
}

void PrintTo(const ToneCase& c, std::ostream* out) { *out << c.name; }

std::vector<double> saw(int partials, bool oddOnly) {
  std::vector<double> a;
  for (int k = 1; k <= partials; ++k) {
    a.push_back(oddOnly && k % 2 == 0 ? 0.0 : 1.0 / k);
  }
  return a;
}

class ProfileTest : public ::testing::TestWithParam<ToneCase> {};

// Each partial comes out at its level relative to the strongest (within
// 0.5 dB down to -40 dB), missing partials far below the floor, and the
// fundamental is the tone's, however the partials lie.
TEST_P(ProfileTest, GivesThePartialsOfTheTone) {
  const ToneCase& c = GetParam();
  const std::vector<float> x = tone(c);
  const auto frames = static_cast<std::int64_t>(x.size());
  const Profile p = harmonicProfile(x, c.rate, c.hz, frames / 2, frames);
  ASSERT_TRUE(p.valid);
  // The median pitch of the second half: the pitch at three quarters.
  const double middle = c.hz * std::pow(c.glideRatio, 0.25);
  EXPECT_NEAR(p.hz, middle, 0.02 * middle);
  double strongest = 0.0;
  for (double a : c.amplitudes) {
    strongest = std::max(strongest, a);
  }
  for (int k = 0; k < kPartials; ++k) {
    const double a = k < static_cast<int>(c.amplitudes.size()) ? c.amplitudes[k] : 0.0;
    const double expected = a > 0.0 ? 20.0 * std::log10(a / strongest) : kSilentDb;
    SCOPED_TRACE("partial " + std::to_string(k + 1));
    if (expected > -40.0) {
      EXPECT_NEAR(p.db[k], expected, 0.5);
    } else {
      EXPECT_LT(p.db[k], -70.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tones, ProfileTest,
    ::testing::Values(
        ToneCase{"saw110", 44100, 110.0, saw(40, false), 0.0, 1.0},
        ToneCase{"square220", 44100, 220.0, saw(40, true), 0.0, 1.0},
        ToneCase{"saw50at96k", 96000, 50.0, saw(60, false), 0.0, 1.0},
        // The 4th partial strongest; the 2nd strongest, at a low E.
        ToneCase{"formant150", 44100, 150.0, {0.3, 0.5, 0.8, 1.0, 0.6, 0.2, 0.1, 0.05}, 0.0, 1.0},
        ToneCase{"secondStrong82", 44100, 82.4, {0.3, 1.0, 0.4, 0.25, 0.1}, 0.0, 1.0},
        // Vibrato of +-50 cents at 5 Hz, a glide of 5/3 over the tone.
        ToneCase{"vibrato150", 44100, 150.0, {0.3, 0.5, 0.8, 1.0, 0.6, 0.2, 0.1, 0.05}, 50.0, 1.0},
        ToneCase{
            "glide150", 44100, 150.0, {0.3, 0.5, 0.8, 1.0, 0.6, 0.2, 0.1, 0.05}, 0.0, 5.0 / 3.0}),
    [](const auto& info) { return info.param.name; });

TEST(ProfileTest, SilenceHasNoProfile) {
  const std::vector<float> silence(44100, 0.0f);
  EXPECT_FALSE(harmonicProfile(silence, 44100, 220.0, 0, 44100).valid);
}

// The distance compares levels floored at -60 dB: differences below the
// floor do not count; the score is 1 at no distance, 0 at the built-in
// timbre's, below 0 further away.
TEST(DistanceTest, FloorsTheLevelsAndScoresAgainstTheBuiltIn) {
  Profile a;
  Profile b;
  a.db.fill(-100.0);
  b.db.fill(-70.0);
  a.db[0] = b.db[0] = 0.0;
  EXPECT_EQ(distanceDb(a, b), 0.0);
  b.db[1] = -30.0;  // 30 dB above a's floored -60
  b.db[2] = -66.0;
  EXPECT_DOUBLE_EQ(distanceDb(a, b), 30.0 / kPartials);
  EXPECT_DOUBLE_EQ(distanceDb(b, a), distanceDb(a, b));
  EXPECT_DOUBLE_EQ(loudestEvenDb(b), -30.0);

  EXPECT_DOUBLE_EQ(captureScore(0.0, 20.0), 1.0);
  EXPECT_DOUBLE_EQ(captureScore(20.0, 20.0), 0.0);
  EXPECT_DOUBLE_EQ(captureScore(5.0, 20.0), 0.75);
  EXPECT_LT(captureScore(25.0, 20.0), 0.0);
}

}  // namespace
}  // namespace timbres
