// SPDX-License-Identifier: ISC
// The instrument object: identity, parameters, program name, built-in tables,
// decay coefficient and sample-rate handling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "instrument/cycle_synth.h"
#include "instrument_fixture.h"
#include "recording_host.h"

namespace {

const float kNaN = std::nanf("");
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(CycleSynthIdentity, RecordAndAnswersAfterConstruction) {
  Instrument instrument;
  AEffect* e = instrument->getAeffect();
  EXPECT_EQ(e->numInputs, 1);
  EXPECT_EQ(e->numOutputs, 1);
  EXPECT_EQ(e->numPrograms, 1);
  EXPECT_EQ(e->numParams, 2);
  EXPECT_EQ(e->uniqueID, fourCharCode('M', 'r', 'v', 'l'));
  EXPECT_EQ(e->flags, effFlagsCanMono | effFlagsCanReplacing);
  EXPECT_EQ(e->version, 1);

  char text[64];
  EXPECT_EQ(e->dispatcher(e, effGetVendorString, 0, 0, text, 0.0f), 1);
  EXPECT_STREQ(text, "Vantrelmuskar");
  EXPECT_EQ(e->dispatcher(e, effGetProductString, 0, 0, text, 0.0f), 1);
  EXPECT_STREQ(text, "Morvel");
  e->dispatcher(e, effGetProgramName, 0, 0, text, 0.0f);
  EXPECT_STREQ(text, "Default");
}

TEST(CycleSynthIdentity, CapabilitiesAreExactAndCaseSensitive) {
  struct Case {
    const char* text;
    intptr answer;
  };
  const Case cases[] = {{"receiveVstEvents", 1},
                        {"receiveVstMidiEvent", 1},
                        {"plugAsChannelInsert", 1},
                        {"receiveVstTimeInfo", -1},
                        {"ReceiveVstEvents", -1},
                        {"receiveVstEvents ", -1},
                        {"", -1}};
  Instrument instrument;
  AEffect* e = instrument->getAeffect();
  for (const Case& c : cases) {
    char text[64];
    std::strcpy(text, c.text);
    EXPECT_EQ(e->dispatcher(e, effCanDo, 0, 0, text, 0.0f), c.answer) << '"' << c.text << '"';
  }
}

TEST(CycleSynthParameters, InitialValuesNamesLabelsAndTexts) {
  Instrument instrument;
  EXPECT_EQ(bitsOf(instrument->getParameter(kDynamics)), 0x3dcccccdU);
  EXPECT_EQ(bitsOf(instrument->getParameter(kDecay)), bitsOf(0.2f));
  EXPECT_EQ(bitsOf(instrument->decayCoefficient), 0x3f7ff5bcU);

  struct Case {
    int32 index;
    const char* name;
    const char* label;
    const char* display;
  };
  const Case cases[] = {{kDynamics, "Dynamics", "amount", "0.100000"},
                        {kDecay, "Decay", "seconds", "1.000000"}};
  for (const Case& c : cases) {
    char name[32], label[32], display[32];
    instrument->getParameterName(c.index, name);
    instrument->getParameterLabel(c.index, label);
    instrument->getParameterDisplay(c.index, display);
    EXPECT_STREQ(name, c.name) << c.index;
    EXPECT_STREQ(label, c.label) << c.index;
    EXPECT_STREQ(display, c.display) << c.index;
  }
}

TEST(CycleSynthParameters, OtherIndicesChangeNothingAndLeaveBuffersAlone) {
  Instrument instrument;
  for (int32 index : {-1, 2, 1000}) {
    instrument->setParameter(index, 0.7f);
    EXPECT_EQ(instrument->getParameter(index), 0.0f);
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    instrument->getParameterName(index, buf);
    instrument->getParameterLabel(index, buf);
    instrument->getParameterDisplay(index, buf);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#')) << index;
  }
  EXPECT_EQ(bitsOf(instrument->dynamics), 0x3dcccccdU);
  EXPECT_EQ(instrument->decaySeconds, 1.0f);
}

// Decay values give seconds and a per-sample coefficient that falls 60 dB in
// that time at the rate in force.
TEST(CycleSynthParameters, DecayCoefficientsToTheBit) {
  struct Case {
    float sampleRate;  // 0: the rate after construction
    float value;
    float seconds;
    float coefficient;
    const char* display;
  };
  const Case cases[] = {
      {0.0f, 0.2f, 1.0f, std::bit_cast<float>(0x3f7ff5bcU), "1.000000"},
      {0.0f, 1.0f, 5.0f, 0.99996865f, "5.000000"},
      {0.0f, 0.1f, 0.5f, 0.99968678f, "0.500000"},
      {0.0f, 0.0f, 0.0f, 0.0f, "0.000000"},
      {48000.0f, 0.2f, 1.0f, 0.99985611f, "1.000000"},
  };
  for (const Case& c : cases) {
    Instrument instrument;
    if (c.sampleRate != 0.0f) {
      instrument->setSampleRate(c.sampleRate);
    }
    instrument->setParameter(kDecay, c.value);
    EXPECT_EQ(bitsOf(instrument->decaySeconds), bitsOf(c.seconds)) << c.value;
    EXPECT_EQ(bitsOf(instrument->decayCoefficient), bitsOf(c.coefficient))
        << c.value << " at " << c.sampleRate;
    char text[16];
    instrument->getParameterDisplay(kDecay, text);
    EXPECT_STREQ(text, c.display);
  }
}

// Values outside 0..1 are clamped so a release can never grow: a negative
// Decay would give a coefficient above 1 (infinite for -0.0).
TEST(CycleSynthParameters, ValuesAreClampedToTheUnitRange) {
  struct Case {
    float value;
    float stored;
  };
  const Case cases[] = {{0.5f, 0.5f}, {1.5f, 1.0f}, {-0.5f, 0.0f}, {-0.0f, 0.0f},
                        {kNaN, 0.0f}, {kInf, 1.0f}, {-kInf, 0.0f}, {1e-30f, 1e-30f}};
  for (const Case& c : cases) {
    Instrument instrument;
    instrument->setParameter(kDynamics, c.value);
    instrument->setParameter(kDecay, c.value);
    EXPECT_EQ(bitsOf(instrument->getParameter(kDynamics)), bitsOf(c.stored)) << c.value;
    EXPECT_EQ(bitsOf(instrument->decaySeconds), bitsOf(5.0f * c.stored)) << c.value;
    const float coefficient = instrument->decayCoefficient;
    EXPECT_TRUE(coefficient >= 0.0f && coefficient < 1.0f) << c.value << " gives " << coefficient;
  }
}

// A new rate retunes the notes and works the release coefficient out again,
// to the bit what a Decay change at that rate gives, so the release keeps its
// length in seconds whether the host sets the parameters before the rate or
// after it.
TEST(CycleSynthSampleRate, RetunesNotesAndKeepsTheReleaseInSeconds) {
  struct Case {
    float decay;  // set at 44100 Hz, before the rate changes
    float sampleRate;
    std::uint32_t tableStepBits;
    std::uint32_t coefficientBits;
  };
  const Case cases[] = {
      {0.2f, 48000.0f, 0x3caec33e, 0x3f7ff692},   // 1 s: 0.99985611
      {0.2f, 44100.0f, 0x3cbe37c6, 0x3f7ff5bc},   // the rate it had: unchanged bits
      {0.37f, 96000.0f, 0x3c2ec33e, 0x3f7ffd73},  // 1.85 s
      {0.5f, 8000.0f, 0x3e03126f, 0x3f7fe95e},    // 2.5 s
      {1.0f, 768000.0f, 0x3aaec33e, 0x3f7fffe2},  // 5 s
      {1e-6f, 22050.0f, 0x3d3e37c6, 0x12430259},  // 5 microseconds
      {0.0f, 96000.0f, 0x3c2ec33e, 0x00000000},   // no release at any rate
  };
  for (const Case& c : cases) {
    Instrument instrument;
    instrument->setParameter(kDecay, c.decay);
    const float seconds = instrument->decaySeconds;
    instrument->setSampleRate(c.sampleRate);
    EXPECT_EQ(bitsOf(instrument->tableStepPerHz), c.tableStepBits) << c.sampleRate;
    EXPECT_EQ(bitsOf(instrument->decayCoefficient), c.coefficientBits)
        << "Decay " << c.decay << " at " << c.sampleRate;
    EXPECT_EQ(bitsOf(instrument->decaySeconds), bitsOf(seconds));

    // The same bits as setting Decay again at the new rate.
    Instrument fresh;
    fresh->setSampleRate(c.sampleRate);
    fresh->setParameter(kDecay, c.decay);
    EXPECT_EQ(bitsOf(fresh->decayCoefficient), c.coefficientBits)
        << "Decay " << c.decay << " set after the rate " << c.sampleRate;
  }
}

TEST(CycleSynthSampleRate, TheDefaultDecayFollowsTheRate) {
  Instrument instrument;
  AEffect* e = instrument->getAeffect();
  e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, 48000.0f);
  EXPECT_EQ(instrument->getSampleRate(), 48000.0f);
  EXPECT_EQ(bitsOf(instrument->tableStepPerHz), bitsOf(0.021333333f));
  EXPECT_EQ(bitsOf(instrument->decayCoefficient), bitsOf(0.99985611f));
  char text[16];
  instrument->getParameterDisplay(kDecay, text);
  EXPECT_STREQ(text, "1.000000");
}

// The rate that only the block-size-and-rate opcode carries is stored, and
// neither the tuning nor the release follows it.
TEST(CycleSynthSampleRate, BlockSizeAndRateOpcodeLeavesTheTuningAndTheRelease) {
  Instrument instrument;
  instrument->setParameter(kDecay, 0.37f);
  const std::uint32_t coefficient = bitsOf(instrument->decayCoefficient);
  AEffect* e = instrument->getAeffect();
  e->dispatcher(e, effSetBlockSizeAndSampleRate, 0, 512, nullptr, 96000.0f);
  EXPECT_EQ(instrument->getSampleRate(), 96000.0f);
  EXPECT_EQ(bitsOf(instrument->tableStepPerHz), 0x3cbe37c6U);
  EXPECT_EQ(bitsOf(instrument->decayCoefficient), coefficient);
}

// A rate that is no positive number is recorded but keeps the last good tuning
// and release; so does one below 1024 / FLT_MAX, whose table step would be
// infinite.
TEST(CycleSynthSampleRate, RatesThatAreNoPositiveNumberKeepTheTuning) {
  for (float rate : {0.0f, -0.0f, -44100.0f, kNaN, kInf, -kInf, 1e-45f, 1e-36f}) {
    Instrument instrument;
    instrument->setParameter(kDecay, 0.37f);
    const std::uint32_t coefficient = bitsOf(instrument->decayCoefficient);
    instrument->setSampleRate(rate);
    EXPECT_EQ(bitsOf(instrument->getSampleRate()), bitsOf(rate));
    EXPECT_EQ(bitsOf(instrument->tableStepPerHz), 0x3cbe37c6U) << rate;
    EXPECT_EQ(bitsOf(instrument->decayCoefficient), coefficient) << rate;
  }
}

// Samples a note at velocity 127, released at once, stays audible.
int32 samplesAudibleAfterRelease(Instrument& instrument) {
  instrument.events({{0, 0x90, 69, 127}, {0, 0x80, 69, 0}});
  constexpr int32 kLimit = 1'000'000;
  std::vector<float> in(1, 0.0f), out(1, 0.0f);
  int32 samples = 0;
  do {
    instrument.block(in, out, true);
    ++samples;
  } while (instrument->voices[0].amplitude >= kAudibleLevel && samples < kLimit);
  return samples;
}

// A host that restores Decay at 44.1 kHz and then renders at twice the rate
// (oversampling) hears the release the Decay display promises: one second,
// twice as many samples as at 44.1 kHz.
TEST(CycleSynthSampleRate, ReleaseLastsItsSecondsAfterTheRateDoubles) {
  Instrument base;
  base->setParameter(kDecay, 0.2f);
  const int32 at44k = samplesAudibleAfterRelease(base);
  EXPECT_EQ(at44k, 44096);

  Instrument doubled;
  doubled->setParameter(kDecay, 0.2f);
  doubled->setSampleRate(88200.0f);
  const int32 at88k = samplesAudibleAfterRelease(doubled);
  EXPECT_NEAR(at88k, 2 * 44096, 0.001 * 2 * 44096) << "samples audible at 88200 Hz";
}

TEST(CycleSynthProgram, NamesAreBoundedBothWays) {
  Instrument instrument;
  const std::string longName(100, 'x');
  std::string input = longName;
  instrument->setProgramName(input.data());
  EXPECT_EQ(std::string(instrument->programName), longName.substr(0, 35));

  char buf[64];
  std::memset(buf, '#', sizeof buf);
  instrument->getProgramName(buf);
  EXPECT_EQ(std::string(buf), longName.substr(0, 24));
  for (std::size_t i = 25; i < sizeof buf; ++i) {
    EXPECT_EQ(buf[i], '#') << "byte " << i;
  }

  char shortName[] = "Glass";
  instrument->setProgramName(shortName);
  instrument->getProgramName(buf);
  EXPECT_STREQ(buf, "Glass");
}

TEST(CycleSynthTables, NoteFrequencies) {
  Instrument instrument;
  const float* f = instrument->noteFrequency;
  EXPECT_EQ(f[69], 440.0f);
  EXPECT_EQ(f[57], 220.0f);
  EXPECT_EQ(bitsOf(f[0]), bitsOf(8.1757994f));
  EXPECT_EQ(bitsOf(f[60]), bitsOf(261.62558f));
  EXPECT_EQ(bitsOf(f[127]), bitsOf(12543.8535f));
  for (int n = 1; n < kNoteCount; ++n) {
    EXPECT_GT(f[n], f[n - 1]) << n;
  }
}

TEST(CycleSynthTables, DefaultWavetableShape) {
  Instrument instrument;
  const float* t = instrument->defaultWavetable;
  EXPECT_NEAR(t[0], 0.0f, 1e-7);
  EXPECT_NEAR(t[512], 0.0f, 1e-7);
  EXPECT_NEAR(t[1024], 0.0f, 1e-7);
  EXPECT_NEAR(t[1], 0.0013995f, 1e-7);
  EXPECT_NEAR(t[256], 0.05f, 1e-3);
  EXPECT_NEAR(t[768], -0.05f, 1e-3);
  int highest = 0, lowest = 0;
  for (int i = 0; i < kTableSize; ++i) {
    highest = t[i] > t[highest] ? i : highest;
    lowest = t[i] < t[lowest] ? i : lowest;
  }
  EXPECT_EQ(highest, 146);
  EXPECT_EQ(lowest, 878);
  EXPECT_NEAR(t[146], 0.0563f, 1e-4);
  EXPECT_NEAR(t[878], -0.0563f, 1e-4);
  EXPECT_EQ(std::memcmp(instrument->wavetable, t, sizeof instrument->wavetable), 0);
}

TEST(CycleSynthLifecycle, SuspendSilencesAndResumeAsksForMidi) {
  RecordingHost host;
  host.answer = 2400;
  CycleSynthEffect synth(RecordingHost::callback);
  synth.voices[3].amplitude = 0.5f;
  synth.voices[3].note = 60;
  synth.voices[3].released = true;
  AEffect* e = synth.getAeffect();
  e->dispatcher(e, effMainsChanged, 0, 0, nullptr, 0.0f);
  e->dispatcher(e, effMainsChanged, 0, 1, nullptr, 0.0f);
  for (const Voice& voice : synth.voices) {
    EXPECT_EQ(voice.amplitude, 0.0f);
  }
  EXPECT_EQ(synth.voices[3].note, 60);
  EXPECT_TRUE(synth.voices[3].released);
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].opcode, audioMasterWantMidi);
  EXPECT_EQ(host.calls[0].value, 1);
  EXPECT_EQ(host.calls[0].effect, e);
}

}  // namespace
