// SPDX-License-Identifier: ISC
// The block routine: followers, trigger, cycle capture, drift, and the
// segments in which the voices render.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "instrument/denormals.h"
#include "instrument_fixture.h"

namespace {

const float kNaN = std::nanf("");
constexpr float kInf = std::numeric_limits<float>::infinity();

// Puts the tracker into a known state.
void setTracker(Instrument& instrument, float low, float high, bool triggered, int32 count) {
  instrument->lowFollower = low;
  instrument->highFollower = high;
  instrument->triggered = triggered;
  instrument->samplesSinceTrigger = count;
}

void fillTable(Instrument& instrument, float value) {
  for (float& w : instrument->wavetable) {
    w = value;
  }
}

bool isSubnormalBits(float x) {
  return (bitsOf(x) & 0x7F800000u) == 0 && (bitsOf(x) & 0x007FFFFFu) != 0;
}

std::vector<float> run(Instrument& instrument, const std::vector<float>& in, bool replace = true) {
  std::vector<float> out(in.size(), 0.0f);
  instrument.block(in, out, replace);
  return out;
}

// One sample from known followers: the followers and thresholds to the bit,
// the trigger, and the capture of the 100-sample cycle it ends.
TEST(Tracker, SampleThatEndsACycleOf100Samples) {
  Instrument instrument;
  setTracker(instrument, -0.5f, 0.5f, false, 100);
  for (float& s : instrument->captureBuffer) {
    s = 1.0f;
  }
  fillTable(instrument, 0.0f);
  run(instrument, {0.8f});
  EXPECT_EQ(bitsOf(instrument->lowFollower), bitsOf(-0.49900001f));
  EXPECT_EQ(bitsOf(instrument->highFollower), bitsOf(0.8f));
  EXPECT_EQ(bitsOf(instrument->lowerThreshold), bitsOf(0.02059999f));
  EXPECT_EQ(bitsOf(instrument->upperThreshold), bitsOf(0.28040001f));
  EXPECT_TRUE(instrument->triggered);
  EXPECT_EQ(instrument->samplesSinceTrigger, 1);
  // Every slot holds 1.0, so each entry took 0.05 × the blended gain.
  const float blended = 0.37713626f;
  EXPECT_EQ(bitsOf(instrument->wavetable[0]),
            bitsOf(static_cast<float>(static_cast<double>(blended) * 0.05f)));
}

TEST(Tracker, GainWithoutDynamics) {
  Instrument instrument;
  instrument->setParameter(kDynamics, 0.0f);
  setTracker(instrument, -0.5f, 0.5f, false, 100);
  for (float& s : instrument->captureBuffer) {
    s = 1.0f;
  }
  fillTable(instrument, 0.0f);
  run(instrument, {0.8f});
  const float gain = 0.30792919f;
  EXPECT_EQ(bitsOf(instrument->wavetable[0]),
            bitsOf(static_cast<float>(static_cast<double>(gain) * 0.05f)));
}

TEST(Tracker, SilenceNeverTriggersAndKeepsTheDefaultTable) {
  Instrument instrument;
  for (int b = 0; b < 5; ++b) {
    run(instrument, std::vector<float>(256, 0.0f));
  }
  EXPECT_EQ(instrument->lowFollower, 0.0f);
  EXPECT_EQ(instrument->highFollower, 0.0f);
  EXPECT_EQ(instrument->upperThreshold, 0.0f);
  EXPECT_FALSE(instrument->triggered);
  EXPECT_EQ(std::memcmp(instrument->wavetable, instrument->defaultWavetable,
                        sizeof instrument->wavetable),
            0);
}

TEST(Tracker, FirstPositiveSampleFiresAtOnceAndCapturesNothing) {
  Instrument instrument;
  run(instrument, {0.3f});
  EXPECT_EQ(instrument->highFollower, 0.3f);
  EXPECT_EQ(bitsOf(instrument->upperThreshold), bitsOf(static_cast<float>(0.6f * 0.3)));
  EXPECT_TRUE(instrument->triggered);
  EXPECT_EQ(instrument->samplesSinceTrigger, 1);
}

// The thresholds a sample meets after the leak from low -1, high 1.
struct Thresholds {
  float lower, upper;
};
Thresholds thresholdsAfterLeak() {
  const float low = static_cast<float>(-1.0 * 0.999f + 1.0 * 0.001f);
  const float high = static_cast<float>(1.0 * 0.999f + static_cast<double>(low) * 0.001f);
  return {static_cast<float>(0.6f * static_cast<double>(low) + 0.4f * static_cast<double>(high)),
          static_cast<float>(0.4f * static_cast<double>(low) + 0.6f * static_cast<double>(high))};
}

TEST(Tracker, ThresholdsAreStrict) {
  const Thresholds t = thresholdsAfterLeak();
  Instrument instrument;
  setTracker(instrument, -1.0f, 1.0f, false, 50);
  run(instrument, {t.upper});
  EXPECT_FALSE(instrument->triggered) << "a sample equal to the upper threshold fired";

  setTracker(instrument, -1.0f, 1.0f, true, 50);
  run(instrument, {t.lower});
  EXPECT_TRUE(instrument->triggered) << "a sample equal to the lower threshold re-armed";

  setTracker(instrument, -1.0f, 1.0f, true, 50);
  run(instrument, {std::nextafter(t.lower, -1.0f)});
  EXPECT_FALSE(instrument->triggered);
}

TEST(Tracker, EqualFollowersNeverFire) {
  for (float level : {0.5f, -0.25f, 1e-3f, 1.0f}) {
    Instrument instrument;
    setTracker(instrument, level, level, false, 100);
    run(instrument, {level, level, level});
    EXPECT_FALSE(instrument->triggered) << level;
  }
}

// A trigger ending a cycle of `length` samples: 20 or fewer neither capture nor
// count as found, 21 to 599 capture, 600 and more count as found only.
TEST(Tracker, CycleLengthDecidesCaptureAndDrift) {
  struct Case {
    int32 length;
    bool captured;
    bool drifted;
  };
  const Case cases[] = {{20, false, true},
                        {21, true, false},
                        {100, true, false},
                        {599, true, false},
                        {600, false, false}};
  for (const Case& c : cases) {
    Instrument instrument;
    setTracker(instrument, -1.0f, 1.0f, false, c.length);
    for (float& s : instrument->captureBuffer) {
      s = 0.25f;
    }
    fillTable(instrument, 0.5f);
    run(instrument, {1.0f});
    const float w = instrument->wavetable[300];
    const float drifted =
        static_cast<float>(0.5f * static_cast<double>(0.9f) +
                           static_cast<double>(instrument->defaultWavetable[300]) * 0.1f);
    EXPECT_EQ(w == drifted, c.drifted) << c.length;
    EXPECT_EQ(w != 0.5f && w != drifted, c.captured) << c.length;
  }
}

// Reads which capture slot each entry took, with slot k holding k.
std::vector<int> slotsRead(int32 length) {
  Instrument instrument;
  std::vector<float> samples(kCaptureSlots);
  for (int k = 0; k < kCaptureSlots; ++k) {
    samples[k] = static_cast<float>(k);
  }
  fillTable(instrument, 0.0f);
  instrument->captureCycle(samples.data(), length, 1.0f);
  std::vector<int> slots(kTableSize);
  for (int j = 0; j < kTableSize; ++j) {
    const int k = static_cast<int>(std::lround(instrument->wavetable[j] / 0.05));
    EXPECT_EQ(bitsOf(instrument->wavetable[j]),
              bitsOf(static_cast<float>(static_cast<double>(k) * 0.05f)))
        << "entry " << j;
    slots[j] = k;
  }
  return slots;
}

// The slots read for cycles of 101, 21 and 599 samples.
TEST(Capture, SlotsOfShortestMiddleAndLongestCycles) {
  const std::vector<int> s101 = slotsRead(101);
  for (int j = 0; j <= 10; ++j) {
    EXPECT_EQ(s101[j], 0) << j;
  }
  EXPECT_EQ(s101[11], 1);
  EXPECT_EQ(s101[41], 3) << "the accumulated position is just below 4 there";
  EXPECT_EQ(s101[1024], 99);

  const std::vector<int> s21 = slotsRead(21);
  EXPECT_EQ(s21[51], 0);
  EXPECT_EQ(s21[52], 1);
  EXPECT_EQ(s21[1024], 19);

  const std::vector<int> s599 = slotsRead(599);
  EXPECT_EQ(s599[1], 0);
  EXPECT_EQ(s599[2], 1);
  EXPECT_EQ(s599[1024], 597);
}

TEST(Capture, EveryLengthReadsEachSlotOfTheCycleInOrder) {
  for (int32 length = kShortestCycle; length < kCaptureSlots; ++length) {
    const std::vector<int> slots = slotsRead(length);
    std::vector<bool> seen(static_cast<std::size_t>(length), false);
    for (int j = 0; j < kTableSize; ++j) {
      ASSERT_LE(slots[j], length - 2) << "length " << length << " entry " << j;
      if (j > 0) {
        ASSERT_GE(slots[j], slots[j - 1]) << "length " << length << " entry " << j;
      }
      seen[static_cast<std::size_t>(slots[j])] = true;
    }
    for (int k = 0; k <= length - 2; ++k) {
      ASSERT_TRUE(seen[static_cast<std::size_t>(k)]) << "length " << length << " slot " << k;
    }
  }
}

// A block with a note at offset 10 and a trigger at sample 30 that captures a
// cycle of 120 samples before the voices render.
struct NoteThenCaptureBlock {
  Instrument instrument;
  std::vector<float> in = std::vector<float>(64, 0.0f);
  float tableBefore[kTableSize];

  NoteThenCaptureBlock() {
    setTracker(instrument, -0.5f, 0.5f, true, 90);
    for (int k = 0; k < kCaptureSlots; ++k) {
      instrument->captureBuffer[k] = 0.4f * std::sin(static_cast<float>(k) * 0.05f);
    }
    for (int i = 0; i < 30; ++i) {
      in[i] = -0.45f;
    }
    in[30] = 0.45f;
    instrument.events({{10, 0x90, 69, 127}});
    std::memcpy(tableBefore, instrument->wavetable, sizeof tableBefore);
  }
};

TEST(NoteThenCapture, Replacing) {
  NoteThenCaptureBlock example;
  Instrument& instrument = example.instrument;
  std::vector<float> out(64, 99.0f);
  instrument.block(example.in, out, true);

  EXPECT_NE(std::memcmp(example.tableBefore, instrument->wavetable, sizeof example.tableBefore), 0)
      << "the cycle was not captured";
  EXPECT_EQ(instrument->samplesSinceTrigger, 34);
  EXPECT_EQ(instrument->noteQueueReadPos, 1);
  EXPECT_EQ(instrument->voices[0].amplitude, 1.0f);
  EXPECT_EQ(instrument->voices[0].increment, 669566);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(bitsOf(out[i]), 0u) << i;
  }
  // Samples 10 on play the table as the capture left it (no drift follows).
  for (int k = 0; k < 54; ++k) {
    EXPECT_EQ(bitsOf(out[10 + k]),
              bitsOf(tableRead(instrument->wavetable, static_cast<std::uint32_t>(k) * 669566u)))
        << "sample " << 10 + k;
  }
}

TEST(NoteThenCapture, AddingKeepsTheHostSamplesBeforeTheNote) {
  NoteThenCaptureBlock replacing, adding, addingOnZeros;
  std::vector<float> out(64, 0.0f);
  replacing.instrument.block(replacing.in, out, true);
  std::vector<float> zeros(64, 0.0f);
  addingOnZeros.instrument.block(addingOnZeros.in, zeros, false);
  std::vector<float> host(64, 0.25f);
  adding.instrument.block(adding.in, host, false);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(bitsOf(zeros[i]), bitsOf(out[i])) << i;
    if (i < 10) {
      EXPECT_EQ(host[i], 0.25f) << i;
    } else {
      const auto phase = static_cast<std::uint32_t>(i - 10) * 669566u;
      const double voice = tableReadExact(adding.instrument->wavetable, phase);
      EXPECT_EQ(bitsOf(host[i]), bitsOf(static_cast<float>(voice + 0.25))) << i;
    }
  }
}

// A pulse train fires the trigger once per period.
std::vector<float> pulses(int period, int count) {
  std::vector<float> in(static_cast<std::size_t>(period * count), -0.8f);
  for (int i = 0; i < count; ++i) {
    in[static_cast<std::size_t>(i * period)] = 0.9f;
  }
  return in;
}

TEST(Segments, ManyTriggersInOneBlockRenderEachSampleOnce) {
  Instrument replacing, adding;
  for (Instrument* instrument : {&replacing, &adding}) {
    instrument->events({{0, 0x90, 57, 100}, {3, 0x90, 64, 90}, {170, 0x80, 57, 0}});
  }
  const std::vector<float> in = pulses(37, 14);
  std::vector<float> out(in.size(), kNaN);
  replacing.block(in, out, true);
  std::vector<float> added(in.size(), 0.0f);
  adding.block(in, added, false);
  for (std::size_t i = 0; i < in.size(); ++i) {
    ASSERT_FALSE(std::isnan(out[i])) << "sample " << i << " never written";
    ASSERT_EQ(bitsOf(out[i]), bitsOf(added[i])) << "sample " << i;
  }
}

// The trigger sample starts the next cycle: a capture reads it first.
TEST(Capture, SlotZeroHoldsTheSampleThatStartedTheCycle) {
  Instrument instrument;
  instrument->setParameter(kDynamics, 1.0f);  // blended gain exactly 1
  setTracker(instrument, -1.0f, 1.0f, false, 5);
  std::vector<float> in(101, -0.9f);
  in[0] = 0.9f;     // fires on a short cycle: nothing captured
  in[100] = 0.95f;  // ends a cycle of 100 samples
  const float before = instrument->wavetable[0];
  run(instrument, in);
  EXPECT_EQ(bitsOf(instrument->captureBuffer[0]), bitsOf(0.95f));
  EXPECT_EQ(bitsOf(instrument->wavetable[0]),
            bitsOf(static_cast<float>(static_cast<double>(before) * 0.95f +
                                      static_cast<double>(0.9f) * 0.05f)));
}

TEST(Tracker, CounterSaturatesInsteadOfWrapping) {
  Instrument instrument;
  for (int b = 0; b < 10; ++b) {
    run(instrument, std::vector<float>(4096, 0.0f));
  }
  EXPECT_EQ(instrument->samplesSinceTrigger, kCaptureSlots);
  fillTable(instrument, 0.5f);
  setTracker(instrument, -1.0f, 1.0f, false, instrument->samplesSinceTrigger);
  run(instrument, {1.0f});
  EXPECT_EQ(instrument->wavetable[17], 0.5f) << "a long cycle was captured or drifted";
}

// A non-finite sample is heard as 0.0: the session is identical to one with
// silence in its place, and the tracker keeps capturing afterwards.
TEST(HostileInput, NonFiniteInputIsTrackedAsSilence) {
  for (float bad : {kNaN, kInf, -kInf}) {
    Instrument clean, hostile;
    std::vector<float> in = pulses(50, 40);
    std::vector<float> spoiled = in;
    std::vector<float> silenced = in;
    for (std::size_t i : {101u, 102u, 700u, 701u, 702u}) {
      spoiled[i] = bad;
      silenced[i] = 0.0f;
    }
    clean.events({{0, 0x90, 60, 100}});
    hostile.events({{0, 0x90, 60, 100}});
    const std::vector<float> expected = run(clean, silenced);
    const std::vector<float> got = run(hostile, spoiled);
    for (std::size_t i = 0; i < in.size(); ++i) {
      ASSERT_EQ(bitsOf(got[i]), bitsOf(expected[i])) << bad << " at sample " << i;
    }
    EXPECT_TRUE(std::isfinite(hostile->lowFollower) && std::isfinite(hostile->highFollower));
    EXPECT_EQ(std::memcmp(clean->wavetable, hostile->wavetable, sizeof clean->wavetable), 0);
  }
}

// While denormals count as zero a subnormal sample is zero to the arithmetic;
// it is stored as the zero of its sign, so the fields never hold it.
TEST(HostileInput, SubnormalInputIsHeardAsSignedZero) {
  struct Case {
    float sample;
    std::uint32_t stored;
  };
  const Case cases[] = {
      {1e-40f, 0x00000000u}, {-1e-40f, 0x80000000u}, {-FLT_MIN, bitsOf(-FLT_MIN)}};
  for (const Case& c : cases) {
    Instrument instrument;
    setTracker(instrument, 0.0f, 0.0f, false, 3);
    run(instrument, {c.sample, c.sample});
    EXPECT_EQ(bitsOf(instrument->captureBuffer[3]), c.stored) << c.sample;
    EXPECT_EQ(bitsOf(instrument->captureBuffer[4]), c.stored) << c.sample;
    EXPECT_FALSE(isSubnormalBits(instrument->lowFollower)) << c.sample;
    EXPECT_FALSE(isSubnormalBits(instrument->highFollower)) << c.sample;
  }
}

// Input beyond ±1e30 is heard as ±1e30: with Dynamics 1 the table takes the
// input's own level, and eight voices at full velocity playing cycles of the
// largest float would otherwise sum to infinity.
TEST(HostileInput, InputBeyond1e30IsLimited) {
  Instrument limited, loudest;
  std::vector<float> in = pulses(50, 40);
  std::vector<float> atLimit(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] = in[i] > 0.0f ? FLT_MAX : -3e36f;
    atLimit[i] = in[i] > 0.0f ? 1e30f : -1e30f;
  }
  for (Instrument* instrument : {&limited, &loudest}) {
    (*instrument)->setParameter(kDynamics, 1.0f);
    std::vector<Midi> notes;
    for (unsigned char note = 60; note < 68; ++note) {
      notes.push_back({0, 0x90, note, 127});
    }
    instrument->events(notes);
  }
  const std::vector<float> expected = run(limited, atLimit);
  const std::vector<float> got = run(loudest, in);
  for (std::size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(bitsOf(got[i]), bitsOf(expected[i])) << "sample " << i;
    ASSERT_TRUE(std::isfinite(got[i])) << "sample " << i;
  }
  EXPECT_GT(std::fabs(got.back()), 1e20f) << "the input's level should survive with Dynamics 1";
}

// Followers a few units in the last place apart would give an infinite gain.
TEST(Capture, TinySpreadSkipsTheCaptureButStillCountsTheCycle) {
  Instrument instrument;
  fillTable(instrument, 0.5f);
  setTracker(instrument, FLT_MIN, FLT_MIN, false, 100);
  instrument.events({{0, 0x90, 69, 127}});
  const float x = FLT_MIN * 1.0001f;
  std::vector<float> out = run(instrument, {x, x});
  EXPECT_TRUE(instrument->triggered);
  for (float w : instrument->wavetable) {
    ASSERT_EQ(w, 0.5f) << "captured or drifted";
  }
  EXPECT_EQ(out[1], 0.5f) << "the voice did not render the table";
}

bool isSubnormal(float x) { return std::fpclassify(x) == FP_SUBNORMAL; }

TEST(Denormals, NoSubnormalReachesTheTableOrTheOutput) {
  Instrument instrument;
  instrument->wavetable[0] = 0.05f;
  ASSERT_EQ(instrument->defaultWavetable[0], 0.0f);
  for (int b = 0; b < 1000; ++b) {
    run(instrument, {});
  }
  for (float w : instrument->wavetable) {
    ASSERT_FALSE(isSubnormal(w));
  }
  instrument.events({{0, 0x90, 60, 127}, {0, 0x80, 60, 0}});
  std::vector<float> tiny(4096, 1e-40f);
  for (int b = 0; b < 30; ++b) {
    for (float y : run(instrument, tiny)) {
      ASSERT_FALSE(isSubnormal(y));
    }
  }
  for (const Voice& voice : instrument->voices) {
    EXPECT_FALSE(isSubnormal(voice.amplitude));
  }
}

#ifdef MORVEL_FLUSHES_TO_ZERO
// The floating-point mode register's control bits, and its flush-to-zero
// bits: MXCSR's FTZ and DAZ on x86 (its bits 0-5 are sticky exception flags
// that any inexact operation of the test itself raises), FPCR's FZ on 64-bit
// ARM (whose flags live in another register).
#ifdef MORVEL_HAS_MXCSR
constexpr std::uint64_t kFlushBits = 0x8040u;
std::uint64_t floatingPointMode() { return _mm_getcsr() & ~0x3Fu; }
void setFloatingPointMode(std::uint64_t mode) {
  _mm_setcsr(static_cast<unsigned>(mode) | (_mm_getcsr() & 0x3Fu));
}
#else
constexpr std::uint64_t kFlushBits = std::uint64_t{1} << 24;
std::uint64_t floatingPointMode() {
  std::uint64_t mode;
  asm volatile("mrs %0, fpcr" : "=r"(mode)::"memory");
  return mode;
}
void setFloatingPointMode(std::uint64_t mode) {
  asm volatile("msr fpcr, %0" ::"r"(mode) : "memory");
}
#endif

TEST(Denormals, TheCallersFloatingPointModeIsRestored) {
  const std::uint64_t original = floatingPointMode();
  ASSERT_EQ(original & kFlushBits, 0u) << "the test needs a caller without flush-to-zero";
  // A caller without flush-to-zero, and one that has it on already.
  for (const std::uint64_t mode : {original, original | kFlushBits}) {
    setFloatingPointMode(mode);
    Instrument instrument;
    run(instrument, pulses(40, 10));
    const std::uint64_t after = floatingPointMode();
    setFloatingPointMode(original);
    EXPECT_EQ(after, mode);
  }
}
#endif

TEST(Blocks, EmptyAndNegativeBlocksWriteNothingButDrift) {
  Instrument instrument;
  fillTable(instrument, 0.5f);
  float sentinel = 7.0f;
  float* ins[] = {&sentinel};
  float* outs[] = {&sentinel};
  instrument->processReplacing(ins, outs, 0);
  instrument->processReplacing(ins, outs, -5);
  EXPECT_EQ(sentinel, 7.0f);
  EXPECT_NE(instrument->wavetable[300], 0.5f);
}

}  // namespace
