// SPDX-License-Identifier: ISC
// The instrument's options for its own front ends: steady drift (the timbre
// holds at any block length), the gate against noise and hold, and the
// capture report that the front ends show. The VST 2 plug-in plays without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "instrument_fixture.h"

namespace {

constexpr int kRate = 44100;
constexpr std::uint8_t kA4 = 69;

// A falling sawtooth at `hz`, peak `level`.
std::vector<float> saw(double hz, double seconds, double level = 0.5) {
  std::vector<float> x(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double p = std::fmod(static_cast<double>(i) * hz / kRate, 1.0);
    x[i] = static_cast<float>(level * (1.0 - 2.0 * p));
  }
  return x;
}

// `y` in single precision, scaled so that its peak is `peakDbfs`.
std::vector<float> scaledToPeak(const std::vector<double>& y, double peakDbfs) {
  double peak = 0.0;
  for (double v : y) {
    peak = std::max(peak, std::fabs(v));
  }
  const double scale = std::pow(10.0, peakDbfs / 20.0) / peak;
  std::vector<float> x(y.size());
  std::transform(y.begin(), y.end(), x.begin(),
                 [scale](double v) { return static_cast<float>(v * scale); });
  return x;
}

// Pink noise (white noise from a fixed generator through a 1/f filter),
// scaled to a peak of `peakDbfs`.
std::vector<float> pinkNoise(double seconds, double peakDbfs) {
  std::vector<double> y(static_cast<std::size_t>(seconds * kRate));
  std::uint32_t state = 12345;
  double b0 = 0, b1 = 0, b2 = 0;
  for (double& v : y) {
    state = state * 1664525u + 1013904223u;
    const double white = static_cast<double>(state) / 4294967296.0 * 2.0 - 1.0;
    b0 = 0.99765 * b0 + white * 0.0990460;
    b1 = 0.96300 * b1 + white * 0.2965164;
    b2 = 0.57000 * b2 + white * 1.0526913;
    v = b0 + b1 + b2 + white * 0.1848;
  }
  return scaledToPeak(y, peakDbfs);
}

// A vowel-like tone: a strong fundamental at `hz` and weaker partials
// around two formants, scaled to a peak of `peakDbfs`.
std::vector<float> vowel(double hz, double seconds, double peakDbfs) {
  constexpr double kWeights[] = {1.0, 0.35, 0.5, 0.3, 0.12, 0.08, 0.15, 0.1};
  std::vector<double> y(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    double v = 0.0;
    for (std::size_t k = 0; k < std::size(kWeights); ++k) {
      v += kWeights[k] * std::sin(2 * std::numbers::pi * hz * static_cast<double>(k + 1) * t);
    }
    y[i] = v;
  }
  return scaledToPeak(y, peakDbfs);
}

// An instrument as the front ends set it up, playing A4.
struct Player {
  Instrument instrument;
  int block;

  Player(int blockLength, bool steady, float gateDecibels) : block(blockLength) {
    instrument->setSteadyDrift(steady);
    instrument->setGateLevel(gateLevelForDecibels(gateDecibels));
  }
  void noteOn() { instrument.events({Midi{0, 0x90, kA4, 100}}); }
  // Plays `input` in blocks; answers the output.
  std::vector<float> play(const std::vector<float>& input) {
    std::vector<float> output(input.size());
    for (std::size_t at = 0; at < input.size(); at += static_cast<std::size_t>(block)) {
      const std::size_t n = std::min(input.size() - at, static_cast<std::size_t>(block));
      float* ins[] = {const_cast<float*>(input.data() + at)};
      float* outs[] = {output.data() + at};
      instrument->processReplacing(ins, outs, static_cast<int32>(n));
    }
    return output;
  }
  bool tableIsDefault() {
    return std::memcmp(instrument->wavetable, instrument->defaultWavetable,
                       sizeof instrument->wavetable) == 0;
  }
};

// Magnitude of the component at `hz` in x[from, from + length), Hann window.
double magnitudeAt(const std::vector<float>& x, std::size_t from, std::size_t length, double hz) {
  double re = 0.0;
  double im = 0.0;
  for (std::size_t i = 0; i < length; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                          static_cast<double>(length));
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / kRate;
    re += w * x[from + i] * std::cos(phase);
    im += w * x[from + i] * std::sin(phase);
  }
  return std::hypot(re, im);
}

struct Timbre {
  double levelDb = 0.0;         // RMS of the last second
  double secondHarmonic = 0.0;  // dB against the fundamental
};

// A4 played for three seconds over a saw at `hz`; measured over the last.
Timbre playSaw(double hz, int block, bool steady) {
  Player player(block, steady, kDefaultGateDecibels);
  player.noteOn();
  const std::vector<float> out = player.play(saw(hz, 3.0));
  const std::size_t from = out.size() - kRate;
  double energy = 0.0;
  for (std::size_t i = from; i < out.size(); ++i) {
    energy += static_cast<double>(out[i]) * out[i];
  }
  constexpr double pitch = 440.0;
  Timbre t;
  t.levelDb = 10.0 * std::log10(energy / kRate);
  t.secondHarmonic = 20.0 * std::log10(magnitudeAt(out, from, kRate, 2 * pitch) /
                                       magnitudeAt(out, from, kRate, pitch));
  return t;
}

TEST(SteadyDrift, TheTimbreHoldsAtAnyBlockLength) {
  for (const double hz : {110.0, 220.0}) {
    const Timbre reference = playSaw(hz, 4096, true);
    for (const int block : {32, 64, 128, 256, 1024, 4096}) {
      const Timbre t = playSaw(hz, block, true);
      std::printf("saw %.0f Hz, block %4d: %.2f dBFS, 2nd harmonic %.2f dB\n", hz, block, t.levelDb,
                  t.secondHarmonic);
      EXPECT_NEAR(t.levelDb, reference.levelDb, 1.0) << hz << " Hz, block " << block;
      EXPECT_NEAR(t.secondHarmonic, reference.secondHarmonic, 2.0) << hz << " Hz, block " << block;
    }
  }
  // One drift step per block without a cycle loses it at short blocks: the
  // measure above tells the two paces apart.
  const Timbre perBlock = playSaw(110.0, 32, false);
  const Timbre reference = playSaw(110.0, 4096, false);
  std::printf("per-block drift, saw 110 Hz, block 32: %.2f dBFS, 2nd harmonic %.2f dB\n",
              perBlock.levelDb, perBlock.secondHarmonic);
  EXPECT_GT(std::fabs(perBlock.levelDb - reference.levelDb), 1.0);
}

// Samples of silence after a saw until the table is back within `tolerance`
// of the default.
std::int64_t timeToDefault(int block, bool steady) {
  Player player(block, steady, kGateOffDecibels);
  player.play(saw(220.0, 0.5));
  const std::vector<float> silence(static_cast<std::size_t>(block), 0.0f);
  constexpr double kTolerance = 1e-4;
  for (std::int64_t t = 0; t < 60 * kRate; t += block) {
    double worst = 0.0;
    for (int j = 0; j < kTableSize; ++j) {
      worst = std::max(worst, std::fabs(static_cast<double>(player.instrument->wavetable[j]) -
                                        player.instrument->defaultWavetable[j]));
    }
    if (worst < kTolerance) {
      return t;
    }
    player.play(silence);
  }
  return -1;
}

TEST(SteadyDrift, SilenceBringsTheDefaultBackInTheSameTimeAtAnyBlockLength) {
  const std::int64_t reference = timeToDefault(1024, true);
  ASSERT_GT(reference, 0);
  for (const int block : {32, 64, 128, 256, 1024, 4096}) {
    const std::int64_t t = timeToDefault(block, true);
    std::printf("block %4d: back to the default after %lld samples\n", block,
                static_cast<long long>(t));
    EXPECT_LE(std::llabs(t - reference), std::max(block, 1024)) << "block " << block;
  }
  // Per block, 32-sample blocks come back 32 times sooner.
  EXPECT_LT(timeToDefault(32, false), reference / 8);
}

// With blocks of one drift interval and no cycle in them, the steady pace
// takes one step per block, as the per-block pace does: the same bits.
TEST(SteadyDrift, WithBlocksOfTheDriftIntervalAndSilenceItIsThePerBlockPace) {
  for (const float rate : {44100.0f, 48000.0f}) {
    Player steady(1024, true, kGateOffDecibels);
    steady.instrument->setSampleRate(rate);
    steady.block = steady.instrument->driftInterval();
    Player perBlock(steady.block, false, kGateOffDecibels);
    perBlock.instrument->setSampleRate(rate);
    EXPECT_EQ(steady.block, rate == 44100.0f ? 1024 : 1115);
    const std::vector<float> timbre = saw(220.0, 0.5);
    const std::vector<float> silence(static_cast<std::size_t>(steady.block) * 20, 0.0f);
    for (Player* p : {&steady, &perBlock}) {
      p->play(timbre);
      p->play(silence);
    }
    for (int j = 0; j < kTableSize; ++j) {
      ASSERT_EQ(bitsOf(steady.instrument->wavetable[j]), bitsOf(perBlock.instrument->wavetable[j]))
          << "entry " << j << " at " << rate << " Hz";
    }
    EXPECT_FALSE(steady.tableIsDefault()) << "too few steps to tell the paces apart";
  }
}

TEST(Gate, NoiseAndQuietTailsUnderItLeaveTheDefaultTimbre) {
  struct Case {
    std::string what;
    std::vector<float> input;
  };
  const Case cases[] = {
      {"pink noise at -73 dBFS", pinkNoise(2.0, -73.0)},
      {"a vowel's tail at -91 dBFS", vowel(180.0, 2.0, -91.0)},
  };
  for (const Case& c : cases) {
    Player gated(256, true, kDefaultGateDecibels);
    gated.play(c.input);
    EXPECT_TRUE(gated.tableIsDefault()) << c.what;
    EXPECT_TRUE(gated.instrument->captureReport().gated) << c.what;
    EXPECT_EQ(gated.instrument->captureReport().captures, 0u) << c.what;
    // Without the gate the same input is captured: the gate is what kept it out.
    Player open(256, true, kGateOffDecibels);
    open.play(c.input);
    EXPECT_FALSE(open.tableIsDefault()) << c.what << " without the gate";
  }
}

TEST(Gate, AVowelAboveItIsCapturedAsWithoutIt) {
  const std::vector<float> input = vowel(180.0, 1.0, -30.0);
  Player gated(256, true, kDefaultGateDecibels);
  Player open(256, true, kGateOffDecibels);
  gated.play(input);
  open.play(input);
  EXPECT_FALSE(gated.tableIsDefault());
  EXPECT_FALSE(gated.instrument->captureReport().gated);
  EXPECT_GT(gated.instrument->captureReport().captures, 100u);
  for (int j = 0; j < kTableSize; ++j) {
    ASSERT_EQ(bitsOf(gated.instrument->wavetable[j]), bitsOf(open.instrument->wavetable[j]))
        << "entry " << j;
  }
}

TEST(Gate, LevelsFromDecibels) {
  struct Case {
    float decibels;
    float level;
  };
  const Case cases[] = {
      {0.0f, 1.0f}, {-20.0f, 0.1f}, {-60.0f, 0.001f}, {-120.0f, 0.0f}, {-200.0f, 0.0f}, {NAN, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bitsOf(gateLevelForDecibels(c.decibels)), bitsOf(c.level)) << c.decibels << " dB";
  }
}

TEST(CaptureReport, GivesTheLastCapturedCycleAndTheTimeSince) {
  Player player(100, true, kDefaultGateDecibels);
  player.play(saw(220.5, 0.5));  // 200 samples a cycle
  const CaptureReport& report = player.instrument->captureReport();
  EXPECT_EQ(report.lastLength, 200);
  EXPECT_GT(report.captures, 100u);
  EXPECT_LT(report.samplesSinceLast, 200);
  player.play(std::vector<float>(1000, 0.0f));
  EXPECT_GE(report.samplesSinceLast, 1000);
  EXPECT_LT(report.samplesSinceLast, 1200);
  EXPECT_EQ(report.lastLength, 200);
}

// A square at `hz`, peak `level`.
std::vector<float> square(double hz, double seconds, double level = 0.5) {
  std::vector<float> x = saw(hz, seconds, level);
  std::transform(x.begin(), x.end(), x.begin(),
                 [level](float v) { return static_cast<float>(v >= 0.0f ? level : -level); });
  return x;
}

std::vector<float> tableOf(Player& player) {
  return {player.instrument->wavetable, player.instrument->wavetable + kTableSize};
}

void expectSameTable(const std::vector<float>& expected, const float* got,
                     const std::string& what) {
  for (int j = 0; j < kTableSize; ++j) {
    ASSERT_EQ(bitsOf(expected[static_cast<std::size_t>(j)]), bitsOf(got[j]))
        << what << ", entry " << j;
  }
}

// Held over a saw's table, neither a new timbre nor silence (drift) nor noise
// changes a bit of the table, at either pace and any block length; the notes
// sound meanwhile.
TEST(Hold, NothingIsCapturedAndNothingDrifts) {
  struct Case {
    std::string what;
    std::vector<float> input;
  };
  const Case cases[] = {
      {"a square at 330 Hz", square(330.0, 1.0)},
      {"silence", std::vector<float>(kRate * 3, 0.0f)},
      {"pink noise at -20 dBFS", pinkNoise(1.0, -20.0)},
  };
  for (const Case& c : cases) {
    for (const bool steady : {true, false}) {
      for (const int block : {32, 1024}) {
        const std::string what =
            c.what + (steady ? ", steady" : ", per block") + ", block " + std::to_string(block);
        Player player(block, steady, kGateOffDecibels);
        player.play(saw(220.0, 0.5));
        ASSERT_FALSE(player.tableIsDefault());
        const std::vector<float> kept = tableOf(player);
        const std::uint32_t captures = player.instrument->captureReport().captures;
        player.instrument->setHold(true);
        player.noteOn();
        const std::vector<float> out = player.play(c.input);
        expectSameTable(kept, player.instrument->wavetable, what);
        EXPECT_EQ(player.instrument->captureReport().captures, captures) << what;
        EXPECT_GT(*std::max_element(out.begin(), out.end()), 0.01f) << what << ": no note";
      }
    }
  }
}

// The notes under hold are what the held table plays: the same bits whatever
// the input is.
TEST(Hold, TheInputDoesNotReachTheSound) {
  Player overSquare(256, true, kDefaultGateDecibels);
  Player overSilence(256, true, kDefaultGateDecibels);
  for (Player* p : {&overSquare, &overSilence}) {
    p->play(saw(220.0, 0.5));
    p->instrument->setHold(true);
    p->noteOn();
  }
  const std::vector<float> a = overSquare.play(square(150.0, 1.0));
  const std::vector<float> b = overSilence.play(std::vector<float>(kRate, 0.0f));
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(bitsOf(a[i]), bitsOf(b[i])) << "sample " << i;
  }
}

// Let go, capture and drift go on as without hold: a new input is captured
// and, after it, silence brings the default back; the report gave the
// input's pitch throughout.
TEST(Hold, ReleasedCaptureAndDriftResume) {
  Player player(256, true, kDefaultGateDecibels);
  player.play(saw(220.0, 0.5));
  player.instrument->setHold(true);
  player.play(saw(220.5, 0.5));  // 200 samples a cycle
  const CaptureReport& report = player.instrument->captureReport();
  EXPECT_EQ(report.lastLength, 200) << "the pitch heard under hold";
  EXPECT_LT(report.samplesSinceLast, 256);
  const std::vector<float> kept = tableOf(player);

  player.instrument->setHold(false);
  const std::uint32_t captures = report.captures;
  player.play(square(220.0, 0.5));
  EXPECT_GT(report.captures, captures + 50u);
  EXPECT_NE(tableOf(player), kept);
  player.play(std::vector<float>(kRate * 10, 0.0f));
  double worst = 0.0;
  for (int j = 0; j < kTableSize; ++j) {
    worst = std::max(worst, std::fabs(static_cast<double>(player.instrument->wavetable[j]) -
                                      player.instrument->defaultWavetable[j]));
  }
  EXPECT_LT(worst, 1e-4);
}

}  // namespace
