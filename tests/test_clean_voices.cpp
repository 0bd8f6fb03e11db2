// SPDX-License-Identifier: ISC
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
#include "instrument/cycle_synth.h"
#include "instrument/tables.h"
#include "instrument_fixture.h"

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

// ---- Clicks ------------------------------------------------------------------

// A timbre that starts at its peak: cosines of harmonics 1 to 8 at 1/k, so a
// note that started at full level would jump to about 1.1 at once.
std::vector<float> peakFirstTable(float sign = 1.0f) {
  std::vector<float> table(kTableSize);
  for (int n = 0; n < kTableSize; ++n) {
    double v = 0.0;
    for (int k = 1; k <= 8; ++k) {
      v += std::cos(2.0 * kPi * k * n / kTablePeriod) / k;
    }
    table[n] = static_cast<float>(sign * 0.4 * v);
  }
  return table;
}

double largestStep(const std::vector<float>& x, float before) {
  double step = 0.0;
  float last = before;
  for (const float y : x) {
    step = std::max(step, std::fabs(static_cast<double>(y) - last));
    last = y;
  }
  return step;
}

// Voices over a table that the test may change, rendered in blocks of 64.
struct Player {
  explicit Player(double rate = 44100.0) : voices(rate) { voices.beginBlock(table.data(), 0); }
  CleanVoices voices;
  std::vector<float> table = peakFirstTable();
  float last = 0.0f;
  std::vector<float> play(int n) {
    std::vector<float> out;
    for (int done = 0; done < n; done += 64) {
      std::vector<float> block(64);
      voices.beginBlock(table.data(), 64);
      voices.render(block.data(), 64, true, 0.9998f);
      out.insert(out.end(), block.begin(), block.end());
    }
    return out;
  }
  void on(int note, int channel = 0) { voices.noteOn(note, 127, channel, noteFrequency(note)); }
};

struct ClickCase {
  const char* what;
  int voicesBefore;  // notes sounding before the event (from note 48 up, 2 semitones apart)
  void (*event)(Player&);
};

// Each event, against the same voices sounding steadily: the largest step
// from one sample to the next while the event takes effect is no larger
// than the steady sound's own largest step (a tenth more for the ramps).
TEST(CleanVoicesClicks, NoStepAboveTheSteadySound) {
  const ClickCase cases[] = {
      {"note-on into silence", 0, [](Player& p) { p.on(60); }},
      {"note-on beside seven voices", 7, [](Player& p) { p.on(61); }},
      {"note-off", 1, [](Player& p) { p.voices.noteOff(48); }},
      {"all notes off, 8 voices", 8, [](Player& p) { p.voices.releaseAll(); }},
      {"a ninth note steals a voice", 8, [](Player& p) { p.on(55); }},
      {"the table turns upside down under 8 voices", 8,
       [](Player& p) { p.table = peakFirstTable(-1.0f); }},
  };
  for (const ClickCase& c : cases) {
    Player player;
    for (int v = 0; v < c.voicesBefore; ++v) {
      player.on(48 + 2 * v);
    }
    const std::vector<float> before = player.play(8192);
    c.event(player);
    const std::vector<float> during = player.play(2048);
    const std::vector<float> after = player.play(8192);
    // The steady reference: the larger of the sound before and long after.
    const double steady =
        std::max(largestStep(std::vector<float>(before.begin() + 4096, before.end()), before[4095]),
                 largestStep(after, during.back()));
    const double step = largestStep(during, before.back());
    EXPECT_LE(step, 1.1 * steady) << c.what << ": steady " << steady;
    EXPECT_GT(steady, 0.0) << c.what;
  }
}

// The attack ramp: the note starts from zero, reaches its level after the
// ramp's length, and without a ramp starts at the table's first value.
TEST(CleanVoicesClicks, AttackRampTakesItsLength) {
  for (const float ms : {0.0f, 3.0f, 20.0f}) {
    Player player(48000.0);
    player.voices.setAttackMilliseconds(ms);
    player.on(60);
    const std::vector<float> x = player.play(4096);
    const auto ramp = static_cast<std::size_t>(std::lround(ms * 48.0));
    const float first = peakFirstTable()[0];
    if (ramp == 0) {
      EXPECT_NEAR(x[0], first, 1e-5) << "no attack: the first sample is the table's first value";
      continue;
    }
    EXPECT_EQ(x[0], 0.0f) << ms;
    // Through the first half of the ramp the level is at most half, after it
    // each period peaks at the full level.
    const auto period = static_cast<std::size_t>(48000.0 / noteFrequency(60)) + 1;
    const auto peak = [&](std::size_t from, std::size_t to) {
      double p = 0.0;
      for (std::size_t i = from; i < to; ++i) {
        p = std::max(p, std::fabs(static_cast<double>(x[i])));
      }
      return p;
    };
    const double full = peak(ramp, ramp + period);
    EXPECT_LE(peak(0, ramp / 2), 0.5 * full + 1e-6) << ms << " ms";
    EXPECT_NEAR(peak(ramp + 3 * period, ramp + 4 * period), full, 0.01 * full) << ms << " ms";
    EXPECT_NEAR(full, first, 0.02) << ms << " ms";
  }
}

// ---- Band-limited copies, rebuilt at a bounded rate ------------------------

// A new table every block of 16 samples: copies are made at most once per
// 10 ms for each sounding voice, and the changed table is taken up.
TEST(CleanVoicesCopies, RebuiltAtABoundedRate) {
  constexpr double kRate = 48000.0;
  CleanVoices voices(kRate);
  std::vector<float> table = peakFirstTable();
  voices.beginBlock(table.data(), 0);
  for (int v = 0; v < kVoiceCount; ++v) {
    voices.noteOn(40 + 5 * v, 100, 0, noteFrequency(40 + 5 * v));
  }
  const std::uint32_t atStart = voices.copiesMade();
  constexpr int kBlock = 16;
  constexpr int kBlocks = 1500;  // half a second
  std::vector<float> out(kBlock);
  for (int b = 0; b < kBlocks; ++b) {
    table[static_cast<std::size_t>(b % kTablePeriod)] += 0.01f;
    voices.beginBlock(table.data(), kBlock);
    voices.render(out.data(), kBlock, true, 1.0f);
  }
  const std::uint32_t made = voices.copiesMade() - atStart;
  const int fades = static_cast<int>(kBlocks * kBlock / (0.01 * kRate));
  EXPECT_LE(made, static_cast<std::uint32_t>(kVoiceCount * (fades + 1)));
  EXPECT_GE(made, static_cast<std::uint32_t>(kVoiceCount * (fades / 2)))
      << "a changed table must be taken up";
}

// A voice keeps the harmonics below half the rate for its pitch, and a bend
// up past a harmonic's limit gives it a copy without that harmonic at the
// next block.
TEST(CleanVoicesCopies, HarmonicsFollowThePitch) {
  struct Case {
    double rate;
    int note;
    int bend;  // 8192 the centre; the range is 2 semitones
    int harmonics;
  };
  // 22050 / 440 = 50.1, / 493.9 (bent up a whole tone) = 44.6;
  // 24000 / 4186 = 5.7; A0 keeps all that the table holds.
  const Case cases[] = {{44100.0, 69, 8192, 50},
                        {44100.0, 69, 16383, 44},
                        {48000.0, 108, 8192, 5},
                        {44100.0, 21, 8192, kMaxHarmonic}};
  for (const Case& c : cases) {
    CleanVoices voices(c.rate);
    const std::vector<float> table = sawTable(64);
    // Blocks of 10 ms, each at least the time between two sets of copies.
    const auto block = static_cast<int32>(c.rate / 100);
    voices.beginBlock(table.data(), block);
    voices.noteOn(c.note, 100, 3, noteFrequency(c.note));
    voices.pitchBend(3, c.bend);
    std::vector<float> out(static_cast<std::size_t>(block));
    voices.render(out.data(), block, true, 1.0f);
    voices.beginBlock(table.data(), block);
    voices.render(out.data(), block, true, 1.0f);
    EXPECT_EQ(voices.voiceHarmonics(0), c.harmonics) << c.rate << " Hz, note " << c.note;
  }
}

// ---- Pitch bend ----------------------------------------------------------------

// The pitch of x by its rising zero crossings (linearly interpolated).
double pitchOf(const std::vector<float>& x, double rate) {
  double first = -1.0;
  double last = -1.0;
  int crossings = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      const double t =
          static_cast<double>(i - 1) + x[i - 1] / (static_cast<double>(x[i - 1]) - x[i]);
      if (first < 0.0) {
        first = t;
      }
      last = t;
      ++crossings;
    }
  }
  return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0.0;
}

double cents(double pitch, double expected) { return 1200.0 * std::log2(pitch / expected); }

// A glide over the whole bend range, down and up, in 65 steps held for
// 2048 samples each: every step sounds within a cent of the note's pitch
// times 2^(range × bend / 8192 / 12), for the default range and one set by
// RPN 0 through the instrument's note intake.
TEST(CleanVoicesBend, GlideWithinACent) {
  struct Case {
    double rate;
    int note;
    int rangeByRpn;  // 0: the default of 2 semitones
  };
  const Case cases[] = {{44100.0, 69, 0}, {48000.0, 33, 0}, {44100.0, 96, 0}, {48000.0, 60, 12}};
  for (const Case& c : cases) {
    Instrument instrument;
    instrument->setSampleRate(static_cast<float>(c.rate));
    instrument->setCleanVoices(true);
    // A pure sine for the timbre, held there by a sine input at the note's pitch.
    if (c.rangeByRpn > 0) {
      instrument.events({{0, 0xB2, 101, 0},
                         {0, 0xB2, 100, 0},
                         {0, 0xB2, 6, static_cast<unsigned char>(c.rangeByRpn)}});
      std::vector<float> none(1);
      instrument.block(std::vector<float>(1, 0.0f), none, true);
    }
    instrument.events({{0, 0x92, static_cast<unsigned char>(c.note), 100}});
    std::vector<float> silent(2048, 0.0f);
    std::vector<float> out(2048);
    for (int i = 0; i < kTableSize; ++i) {
      instrument->wavetable[i] = static_cast<float>(0.3 * std::sin(2.0 * kPi * i / kTablePeriod));
    }
    std::copy_n(instrument->wavetable, kTableSize, instrument->defaultWavetable);
    instrument.block(silent, out, true);
    const double range = c.rangeByRpn > 0 ? c.rangeByRpn : 2.0;
    double worst = 0.0;
    for (int step = 0; step <= 64; ++step) {
      const int value = std::min(16383, std::abs(step - 32) * 512);
      const auto lsb = static_cast<unsigned char>(value & 0x7F);
      const auto msb = static_cast<unsigned char>(value >> 7);
      instrument.events({{0, 0xE2, lsb, msb}, {0, 0xE0, 0, 0}});  // channel 0 holds no note
      instrument.block(silent, out, true);
      const double expected =
          noteFrequency(c.note) * std::exp2(range * (value - 8192) / 8192.0 / 12.0);
      const double error =
          cents(pitchOf(std::vector<float>(out.begin() + 64, out.end()), c.rate), expected);
      worst = std::max(worst, std::fabs(error));
      ASSERT_LT(std::fabs(error), 1.0) << "note " << c.note << " bend " << value;
    }
    EXPECT_GT(worst, 0.0);
  }
}

// Bend reaches only its channel's voices; the plain voices ignore it, and
// their intake queues nothing for it.
TEST(CleanVoicesBend, OnlyItsChannelAndOnlyCleanVoices) {
  Instrument clean;
  clean->setCleanVoices(true);
  clean.events({{0, 0x90, 60, 100}, {0, 0x91, 64, 100}, {1, 0xE1, 0x7F, 0x7F}});
  std::vector<float> out(64);
  clean.block(std::vector<float>(64, 0.0f), out, true);
  CleanVoices& voices = *clean->cleanVoices();
  EXPECT_EQ(voices.voicesSounding(), 2);
  const double up =
      static_cast<double>(voices.voiceIncrement(1)) / (noteFrequency(64) * 4294967296.0 / 44100.0);
  EXPECT_NEAR(cents(up, 1.0), 200.0 * 8191.0 / 8192.0, 0.01);
  const double still =
      static_cast<double>(voices.voiceIncrement(0)) / (noteFrequency(60) * 4294967296.0 / 44100.0);
  EXPECT_NEAR(cents(still, 1.0), 0.0, 0.01);

  Instrument plain;
  plain.events({{0, 0xE0, 0, 0}, {0, 0xB0, 101, 0}, {0, 0xB0, 6, 12}});
  EXPECT_EQ(plain->noteQueueCount, 0);
}

}  // namespace
