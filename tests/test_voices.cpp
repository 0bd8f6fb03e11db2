// SPDX-License-Identifier: ISC
// The voice engine: pitch increments, voice choice, release, interpolated
// reads, the replacing mix and event timing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "instrument_fixture.h"

namespace {

// An input block of n zero samples.
std::vector<float> silence(std::size_t n) { return std::vector<float>(n, 0.0f); }

// Renders one block of n samples from silent input. With replace false, the voices are added onto
// the zeroed output instead of overwriting it.
std::vector<float> play(Instrument& instrument, std::size_t n, bool replace = true) {
  std::vector<float> out(n, 0.0f);
  instrument.block(silence(n), out, replace);
  return out;
}

// The increment is the frequency times 1024 × 65536 divided by the rate, truncated. For note 69 at
// 44100: 440 × 67108864 / 44100 ≈ 669566.9, giving 669566. At 48000 the same note gives 615164.
TEST(NoteOn, IncrementsToTheBit) {
  struct Case {
    float sampleRate;
    int note;
    int32 increment;
  };
  const Case cases[] = {{44100.0f, 69, 669566},
                        {44100.0f, 60, 398126},
                        {44100.0f, 0, 12441},
                        {44100.0f, 127, 19088520},
                        {48000.0f, 69, 615164}};
  for (const Case& c : cases) {
    Instrument instrument;
    // The instrument starts at 44100, so only other rates are set.
    if (c.sampleRate != 44100.0f) {
      instrument->setSampleRate(c.sampleRate);
    }
    // Each event is {offset, status, note, velocity}; status 0x90 is a note-on.
    instrument.events({{0, 0x90, static_cast<unsigned char>(c.note), 64}});
    play(instrument, 1);
    EXPECT_EQ(instrument->voices[0].increment, c.increment) << "note " << c.note;
    // The level is velocity / 127, compared bit for bit: 64 / 127 = 0.50393701.
    EXPECT_EQ(bitsOf(instrument->voices[0].amplitude), bitsOf(0.50393701f));
  }
}

TEST(NoteOn, VelocityLevels) {
  // Velocity 1 gives 1 / 127 = 0.0078740157, and 127 gives exactly 1.
  const std::pair<int, float> cases[] = {{127, 1.0f}, {64, 0.50393701f}, {1, 0.0078740157f}};
  for (const auto& [velocity, level] : cases) {
    Instrument instrument;
    instrument.events({{0, 0x90, 60, static_cast<unsigned char>(velocity)}});
    play(instrument, 1);
    EXPECT_EQ(bitsOf(instrument->voices[0].amplitude), bitsOf(level)) << velocity;
  }
}

TEST(NoteOn, QuietestVoiceIsStolenLowestIndexFirst) {
  Instrument instrument;
  std::vector<Midi> notes;
  // One note-on per voice leaves no voice free, so the next note must take one in use.
  for (int v = 0; v < kVoiceCount; ++v) {
    notes.push_back({0, 0x90, static_cast<unsigned char>(60 + v), 100});
  }
  instrument.events(notes);
  play(instrument, 4);
  for (int v = 0; v < kVoiceCount; ++v) {
    EXPECT_EQ(instrument->voices[v].note, 60 + v) << "voice " << v;
  }
  // Voices 2 and 5 quieter; 2 wins the tie. It restarts at phase 0.
  instrument->voices[2].amplitude = 0.1f;
  instrument->voices[5].amplitude = 0.1f;
  // Voice 2 is marked released to check that the steal clears the flag.
  instrument->voices[2].released = true;
  instrument.events({{0, 0x90, 80, 50}});
  play(instrument, 1);
  EXPECT_EQ(instrument->voices[2].note, 80);
  EXPECT_FALSE(instrument->voices[2].released);
  // After the one-sample block, a voice restarted at phase 0 has advanced by exactly one
  // increment.
  EXPECT_EQ(instrument->voices[2].phase,
            static_cast<std::uint32_t>(instrument->voices[2].increment));
  // Voice 5 has the same level but a higher index, so it keeps note 65.
  EXPECT_EQ(instrument->voices[5].note, 65);
}

TEST(NoteOff, ReleasesEveryVoiceHoldingTheNote) {
  Instrument instrument;
  // Two note-ons of the same note take two voices, 0 and 1.
  instrument.events({{0, 0x90, 60, 100}, {0, 0x90, 60, 100}});
  play(instrument, 1);
  instrument.events({{0, 0x80, 60, 0}});
  play(instrument, 1);
  EXPECT_TRUE(instrument->voices[0].released);
  EXPECT_TRUE(instrument->voices[1].released);
}

TEST(NoteOff, NoteZeroReleasesVoicesThatNeverPlayed) {
  Instrument instrument;
  // Voices that never played hold note 0, so a note-off for note 0 releases them. Voice 1 then
  // takes note 62 at offset 1 and must clear the flag it inherited.
  instrument.events({{0, 0x90, 60, 100}, {0, 0x80, 0, 0}, {1, 0x90, 62, 100}});
  play(instrument, 2);
  EXPECT_FALSE(instrument->voices[0].released);
  EXPECT_FALSE(instrument->voices[1].released) << "the note-on must clear the flag it inherits";
  for (int v = 2; v < kVoiceCount; ++v) {
    EXPECT_TRUE(instrument->voices[v].released) << v;
  }
}

// Released at level 1.0 (velocity 127) and 1/127 (velocity 1) with the
// initial coefficient: the level falls below 0.001 after exactly n samples.
TEST(Release, SamplesUntilSilent) {
  // The counts differ because the decay multiplies the level once per sample. Starting at 1/127
  // needs about ln(1000/127) / ln(1000) ≈ 0.30 of the samples that starting at 1.0 needs: 13173
  // against 44096.
  const std::pair<int, int> cases[] = {{127, 44096}, {1, 13173}};
  for (const auto& [velocity, samples] : cases) {
    Instrument instrument;
    instrument.events({{0, 0x90, 69, static_cast<unsigned char>(velocity)}, {0, 0x80, 69, 0}});
    // Rendering n - 1 samples and then one more pins the drop to exactly the n-th sample.
    play(instrument, static_cast<std::size_t>(samples - 1));
    EXPECT_GE(instrument->voices[0].amplitude, kAudibleLevel) << velocity;
    play(instrument, 1);
    EXPECT_LT(instrument->voices[0].amplitude, kAudibleLevel) << velocity;
    // Silent from the next segment on: the phase stops.
    const std::uint32_t phase = instrument->voices[0].phase;
    const std::vector<float> out = play(instrument, 8);
    // The phase is unchanged and all eight output samples are zero.
    EXPECT_EQ(instrument->voices[0].phase, phase);
    for (float y : out) {
      EXPECT_EQ(y, 0.0f);
    }
  }
}

TEST(Release, FirstSampleAfterNoteOffSoundsAtFullLevel) {
  Instrument instrument;
  // A block without a cycle drifts the table first; the drift leaves this entry.
  instrument->wavetable[0] = instrument->defaultWavetable[0] = 0.5f;
  instrument.events({{0, 0x90, 69, 127}, {0, 0x80, 69, 0}});
  const std::vector<float> out = play(instrument, 2);
  // The note-off at the same offset does not lower the first sample. The level is multiplied only
  // after the sample is written.
  EXPECT_EQ(out[0], 0.5f);
  // After two released samples, the level has been multiplied twice.
  EXPECT_EQ(bitsOf(instrument->voices[0].amplitude),
            bitsOf(instrument->decayCoefficient * instrument->decayCoefficient));
}

TEST(Release, ZeroDecayFallsSilentAfterOneSample) {
  Instrument instrument;
  instrument->setParameter(kDecay, 0.0f);
  instrument.events({{0, 0x90, 69, 127}, {0, 0x80, 69, 0}});
  play(instrument, 3);
  // With a zero decay, a single multiply brings the level to exactly 0.
  EXPECT_EQ(instrument->voices[0].amplitude, 0.0f);
}

TEST(Release, VoiceFallingSilentMidSegmentPlaysToItsEnd) {
  Instrument instrument;
  for (float& w : instrument->wavetable) {
    w = 0.5f;
  }
  // Phase 0, one table entry per sample (0x10000), note 60, released, at a level just above 0.001.
  instrument->voices[0] = Voice{0, 0x10000, 60, 0.00101f, true};
  const std::vector<float> out = play(instrument, 64);
  EXPECT_LT(instrument->voices[0].amplitude, kAudibleLevel);
  // The level drops below the threshold inside the block, yet the last sample still sounds. A
  // voice is skipped only from a segment's start.
  EXPECT_GT(out[63], 0.0f);
}

// The first samples of note 69 at full velocity: frac of sample 1 is
// 14206 / 65536, sample 20 reads entries 204 and 205.
TEST(Reads, FirstSamplesOfNote69) {
  Instrument instrument;
  instrument.events({{0, 0x90, 69, 127}});
  const std::vector<float> out = play(instrument, 21);
  const float* t = instrument->wavetable;
  EXPECT_EQ(bitsOf(out[0]), bitsOf(t[0]));
  // After one sample the phase is 669566 = 10 × 65536 + 14206. It reads entries 10 and 11 with
  // that fraction.
  const float frac1 = 14206 / 65536.0f;
  EXPECT_EQ(bitsOf(frac1), bitsOf(0.21676636f));
  // The linear interpolation is computed in double and rounded once to float, and it must match
  // bit for bit.
  EXPECT_EQ(bitsOf(out[1]), bitsOf(static_cast<float>((1.0 - frac1) * t[10] + frac1 * t[11])));
  const std::uint32_t phase20 = 20u * 669566u;
  EXPECT_EQ(phase20, 13391320u);
  // 13391320 = 204 × 65536 + 21976, and 21976 / 65536 = 0.33532715.
  EXPECT_EQ((phase20 >> 16) & 1023, 204u);
  EXPECT_EQ(bitsOf((phase20 & 0xFFFF) / 65536.0f), bitsOf(0.33532715f));
  EXPECT_EQ(bitsOf(out[20]), bitsOf(tableRead(t, phase20)));
}

TEST(Reads, PhaseWrapsWithoutAJump) {
  Instrument instrument;
  instrument.events({{0, 0x90, 69, 127}});
  play(instrument, 1);
  Voice& voice = instrument->voices[0];
  // Starting three increments below 2^32 makes the eight samples cross the wrap. Since 2^32 is a
  // multiple of 1024 × 65536, the table position carries on without a jump.
  voice.phase = 0xFFFFFFFFu - 3u * static_cast<std::uint32_t>(voice.increment);
  const std::uint32_t start = voice.phase;
  const std::vector<float> out = play(instrument, 8);
  for (std::uint32_t k = 0; k < 8; ++k) {
    // The expected phase wraps the same way in unsigned arithmetic.
    const std::uint32_t phase = start + k * static_cast<std::uint32_t>(voice.increment);
    EXPECT_EQ(bitsOf(out[k]), bitsOf(tableRead(instrument->wavetable, phase))) << k;
  }
}

TEST(Mix, ReplacingSkipsSilentVoicesAndClearsWhenNoneSound) {
  Instrument instrument;
  for (float& w : instrument->wavetable) {
    w = 0.25f;
  }
  instrument->voices[3] = Voice{0, 0x10000, 60, 1.0f, false};
  instrument->voices[6] = Voice{0, 0x10000, 61, 0.5f, false};
  std::vector<float> out(16, 3.0f);
  instrument->renderVoices(out.data(), 16, true);
  for (float y : out) {
    EXPECT_EQ(y, 0.375f);
  }
  instrument->voices[3].amplitude = instrument->voices[6].amplitude = 0.0f;
  // With no voice sounding, replacing still clears the buffer, while adding leaves it untouched.
  instrument->renderVoices(out.data(), 16, true);
  for (float y : out) {
    EXPECT_EQ(y, 0.0f);
  }
  std::vector<float> kept(16, 3.0f);
  instrument->renderVoices(kept.data(), 16, false);
  for (float y : kept) {
    EXPECT_EQ(y, 3.0f);
  }
}

TEST(Timing, EventsBeyondTheBlockWaitForTheNextOne) {
  Instrument instrument;
  // Offset 100 lies beyond a 64-sample block, so the event stays queued and the read position
  // stays at 0.
  instrument.events({{100, 0x90, 69, 127}});
  play(instrument, 64);
  EXPECT_EQ(instrument->voices[0].amplitude, 0.0f);
  EXPECT_EQ(instrument->noteQueueReadPos, 0);
  // The offset counts from the start of each block. A pending event waits until a block is longer
  // than its offset.
  play(instrument, 100);  // no new event list, and the block ends at the offset: still waiting
  EXPECT_EQ(instrument->voices[0].amplitude, 0.0f);
  const std::vector<float> out = play(instrument, 128);  // the offset now falls inside
  // The note sounds from sample 100 of the 128-sample block, at the full level of velocity 127.
  EXPECT_EQ(instrument->voices[0].amplitude, 1.0f);
  EXPECT_EQ(out[99], 0.0f);
  EXPECT_NE(out[101], 0.0f);
  EXPECT_EQ(instrument->noteQueueReadPos, 1);

  Instrument discarded;
  discarded.events({{100, 0x90, 69, 127}});
  play(discarded, 64);
  // A new event list, even an empty one, replaces the pending event, so the note never sounds.
  discarded.events({});
  play(discarded, 64);
  EXPECT_EQ(discarded->voices[0].amplitude, 0.0f);
}

// Offsets before what is already rendered (out of order or negative) take
// effect at the current position; nothing is rendered twice or outside.
TEST(Timing, LateAndNegativeOffsetsTakeEffectAtTheCurrentPosition) {
  struct Case {
    const char* name;
    std::vector<Midi> given;
    std::vector<Midi> equivalent;
  };
  // A negative offset acts at 0, including the most negative int32. An event earlier than one
  // already applied acts at that event's offset, 30.
  const Case cases[] = {
      {"negative", {{-7, 0x90, 69, 127}}, {{0, 0x90, 69, 127}}},
      {"most_negative", {{INT32_MIN, 0x90, 69, 127}}, {{0, 0x90, 69, 127}}},
      {"out_of_order",
       {{30, 0x90, 69, 127}, {10, 0x90, 72, 100}},
       {{30, 0x90, 69, 127}, {30, 0x90, 72, 100}}},
  };
  for (const Case& c : cases) {
    for (bool replace : {true, false}) {
      Instrument given, equivalent;
      given.events(c.given);
      equivalent.events(c.equivalent);
      // Both the replacing and the adding mix are compared bit for bit against the equivalent
      // list.
      const std::vector<float> a = play(given, 64, replace);
      const std::vector<float> b = play(equivalent, 64, replace);
      for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(bitsOf(a[i]), bitsOf(b[i])) << c.name << " sample " << i;
      }
    }
  }
}

TEST(Timing, EventAtOffsetZeroSoundsFromTheFirstSample) {
  Instrument instrument;
  // Setting both tables keeps entry 0 at 0.5 through the drift. The first sample then reads it at
  // full level.
  instrument->wavetable[0] = instrument->defaultWavetable[0] = 0.5f;
  instrument.events({{0, 0x90, 69, 127}});
  EXPECT_EQ(play(instrument, 4)[0], 0.5f);
}

}  // namespace
