// SPDX-License-Identifier: ISC
// The capture that follows the pitch: which inputs it captures at which
// pitch, how close the table comes to the input's own cycle, and that it is
// the same whatever the block length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "instrument_fixture.h"

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// A harmonic tone: partial k (from 1) at amplitudes[k - 1], its pitch
// moving by `vibratoCents` at `vibratoHz`, or gliding to `glideTo` Hz over
// the whole length; scaled to a peak near `peak`.
struct Tone {
  double f0 = 220.0;
  std::vector<double> amplitudes = {1.0};
  double vibratoCents = 0.0;
  double vibratoHz = 5.0;
  double glideTo = 0.0;
  double peak = 0.5;
};

std::vector<float> render(const Tone& tone, double rate, double seconds) {
  const auto n = static_cast<std::size_t>(rate * seconds);
  std::vector<double> x(n);
  double phase = 0.0;
  double loudest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    double f = tone.f0;
    if (tone.glideTo > 0.0) {
      f = tone.f0 * std::pow(tone.glideTo / tone.f0, t / seconds);
    }
    f *= std::pow(2.0, tone.vibratoCents / 1200.0 * std::sin(kTwoPi * tone.vibratoHz * t));
    double v = 0.0;
    for (std::size_t k = 0; k < tone.amplitudes.size(); ++k) {
      v += tone.amplitudes[k] * std::sin(static_cast<double>(k + 1) * phase);
    }
    x[i] = v;
    loudest = std::max(loudest, std::fabs(v));
    phase = std::fmod(phase + kTwoPi * f / rate, kTwoPi);
  }
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(x[i] * tone.peak / loudest);
  }
  return out;
}

std::vector<double> sawPartials(int count) {
  std::vector<double> a;
  for (int k = 1; k <= count; ++k) {
    a.push_back(1.0 / k);
  }
  return a;
}

std::vector<double> squarePartials(int count) {
  std::vector<double> a;
  for (int k = 1; k <= count; ++k) {
    a.push_back(k % 2 == 1 ? 1.0 / k : 0.0);
  }
  return a;
}

// A sung vowel on 150 Hz whose fourth partial is the strongest (a formant
// near 600 Hz and a weaker one near 1.2 kHz).
std::vector<double> vowelPartials() {
  return {0.35, 0.5, 0.7, 1.0, 0.6, 0.3, 0.2, 0.45, 0.3, 0.15, 0.08, 0.05};
}

// White noise from a fixed linear congruential generator.
std::vector<float> noise(double rate, double seconds, float peak) {
  std::vector<float> out(static_cast<std::size_t>(rate * seconds));
  std::uint32_t state = 12345;
  for (float& x : out) {
    state = state * 1664525u + 1013904223u;
    x = peak * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
  }
  return out;
}

std::vector<float> mix(const std::vector<std::vector<float>>& parts) {
  std::vector<float> out(parts[0].size(), 0.0f);
  for (const auto& part : parts) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] += part[i] / static_cast<float>(parts.size());
    }
  }
  return out;
}

// Levels in dB of partials 1..count of one period of `table`, relative to
// the strongest, floored at -60.
std::vector<double> partialLevels(const float* table, int count) {
  std::vector<double> magnitude(static_cast<std::size_t>(count));
  for (int k = 1; k <= count; ++k) {
    double re = 0.0;
    double im = 0.0;
    for (int j = 0; j < kTablePeriod; ++j) {
      re += table[j] * std::cos(kTwoPi * k * j / kTablePeriod);
      im += table[j] * std::sin(kTwoPi * k * j / kTablePeriod);
    }
    magnitude[static_cast<std::size_t>(k - 1)] = std::hypot(re, im);
  }
  const double strongest = *std::max_element(magnitude.begin(), magnitude.end());
  std::vector<double> db;
  for (double m : magnitude) {
    db.push_back(std::max(-60.0, 20.0 * std::log10(std::max(m, 1e-30) / strongest)));
  }
  return db;
}

std::vector<double> expectedLevels(const std::vector<double>& amplitudes, int count) {
  std::vector<double> a(amplitudes);
  a.resize(static_cast<std::size_t>(count), 0.0);
  const double strongest = *std::max_element(a.begin(), a.end());
  std::vector<double> db;
  for (double m : a) {
    db.push_back(std::max(-60.0, 20.0 * std::log10(std::max(m, 1e-30) / strongest)));
  }
  return db;
}

double meanDistance(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sum += std::fabs(a[i] - b[i]);
  }
  return sum / static_cast<double>(a.size());
}

// An instrument that follows the pitch, as the own front ends set it up.
struct Follower {
  Instrument instrument;
  explicit Follower(double rate, float gateDecibels = kGateOffDecibels) {
    instrument->setSampleRate(static_cast<float>(rate));
    instrument->setSteadyDrift(true);
    instrument->setGateLevel(gateLevelForDecibels(gateDecibels));
    instrument->allowPitchCapture();
    instrument->setCaptureMode(CaptureMode::pitch);
  }
  // Plays `input` in blocks of `block` samples; answers the output.
  std::vector<float> play(const std::vector<float>& input, int block) {
    std::vector<float> out(input.size(), 0.0f);
    for (std::size_t at = 0; at < input.size(); at += static_cast<std::size_t>(block)) {
      const auto n = std::min<std::size_t>(static_cast<std::size_t>(block), input.size() - at);
      float* ins[] = {const_cast<float*>(input.data() + at)};
      float* outs[] = {out.data() + at};
      instrument->processReplacing(ins, outs, static_cast<int32>(n));
    }
    return out;
  }
  const CaptureReport& report() { return instrument->captureReport(); }
};

struct ToneCase {
  const char* what;
  double rate;
  Tone tone;
  double maxDistanceDb;  // of the table's first partials from the tone's
  int partials = 12;     // how many are compared
};

class PitchCaptureOfTones : public ::testing::TestWithParam<ToneCase> {};

// Each tone is captured at its own pitch, and the table holds its partials
// within a fraction of a dB on average.
TEST_P(PitchCaptureOfTones, FollowsThePitchAndKeepsThePartials) {
  const ToneCase& c = GetParam();
  Follower follower(c.rate);
  follower.play(render(c.tone, c.rate, 1.5), 256);
  const CaptureReport& report = follower.report();
  ASSERT_GT(report.captures, 20u) << c.what;
  const double pitch = c.rate / report.lastPeriod;
  double expected = c.tone.glideTo > 0.0 ? c.tone.glideTo : c.tone.f0;
  EXPECT_NEAR(pitch / expected, 1.0, 0.03) << c.what << ": captured " << pitch << " Hz";
  const double distance = meanDistance(partialLevels(follower.instrument->wavetable, c.partials),
                                       expectedLevels(c.tone.amplitudes, c.partials));
  EXPECT_LT(distance, c.maxDistanceDb) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Tones, PitchCaptureOfTones,
    ::testing::Values(
        ToneCase{"saw 110 Hz", 44100.0, {110.0, sawPartials(60)}, 0.5},
        ToneCase{"square 220 Hz", 44100.0, {220.0, squarePartials(60)}, 0.5},
        ToneCase{"vowel 150 Hz, 4th partial strongest", 44100.0, {150.0, vowelPartials()}, 0.5},
        ToneCase{"vowel 110 Hz, 4th partial strongest", 48000.0, {110.0, vowelPartials()}, 0.5},
        ToneCase{"vowel 150 Hz with vibrato", 44100.0, {150.0, vowelPartials(), 50.0}, 2.0},
        ToneCase{
            "saw gliding 200 to 300 Hz", 44100.0, {200.0, sawPartials(40), 0.0, 5.0, 300.0}, 2.0},
        ToneCase{"saw 50 Hz at 96 kHz", 96000.0, {50.0, sawPartials(60)}, 0.5},
        ToneCase{"saw 40 Hz at 22.05 kHz", 22050.0, {40.0, sawPartials(60)}, 0.5},
        ToneCase{"sine 2 kHz at 192 kHz", 192000.0, {2000.0, {1.0}}, 0.5},
        // Five samples and a half a period, found as two periods at first.
        // With so few samples a period its upper partials come out a little
        // low (the 3rd, at half the rate's half, by about 3 dB): compared are
        // the first three, within 2 dB on average.
        ToneCase{"saw 2 kHz at 22.05 kHz", 22050.0, {2000.0, sawPartials(5)}, 2.0, 3}),
    [](const ::testing::TestParamInfo<ToneCase>& info) {
      std::string name = info.param.what;
      std::replace_if(
          name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
      return name;
    });

struct RejectCase {
  const char* what;
  std::vector<float> input;
};

// Input without one steady pitch is not captured: the table stays (or
// drifts back to) the built-in one.
TEST(PitchCapture, NoiseChordsAndSilenceAreNotCaptured) {
  constexpr double kRate = 44100.0;
  const auto note = [&](double f) { return render({f, sawPartials(20)}, kRate, 1.5); };
  const RejectCase cases[] = {
      {"white noise at -6 dBFS", noise(kRate, 1.5, 0.5f)},
      {"chord A3 C#4 E4", mix({note(220.0), note(277.18), note(329.63)})},
      {"chord C4 E4 G4 Bb4", mix({note(261.63), note(329.63), note(392.0), note(466.16)})},
      {"silence", std::vector<float>(66150, 0.0f)},
  };
  for (const RejectCase& c : cases) {
    Follower follower(kRate);
    follower.play(c.input, 256);
    EXPECT_LT(follower.report().captures, 5u) << c.what;
  }
}

// The marks depend on the input only: any block length gives the same
// table, bit for bit, and the same output.
TEST(PitchCapture, BlockLengthDoesNotChangeTheResult) {
  constexpr double kRate = 48000.0;
  const std::vector<float> input = render({150.0, vowelPartials(), 50.0}, kRate, 1.0);
  std::vector<std::uint32_t> reference;
  std::vector<float> referenceOut;
  for (int block : {4096, 1, 37, 64, 1000}) {
    Follower follower(kRate);
    follower.instrument.events({Midi{0, 0x90, 57, 100}});
    const std::vector<float> out = follower.play(input, block);
    std::vector<std::uint32_t> bits;
    for (float v : follower.instrument->wavetable) {
      bits.push_back(bitsOf(v));
    }
    if (reference.empty()) {
      reference = bits;
      referenceOut = out;
      continue;
    }
    EXPECT_EQ(bits, reference) << "block " << block;
    EXPECT_EQ(out.size(), referenceOut.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      differ += bitsOf(out[i]) != bitsOf(referenceOut[i]) ? 1 : 0;
    }
    EXPECT_EQ(differ, 0u) << "block " << block;
  }
}

}  // namespace
