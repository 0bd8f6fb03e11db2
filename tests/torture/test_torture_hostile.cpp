// SPDX-License-Identifier: ISC
// Hostile hosts. Each case does one thing a careless or broken host does to a
// playing instrument and states what must come of it: mostly that it is the
// same as a named harmless action, checked by running both on twin instances
// and comparing every output sample afterwards. After each case the instrument
// must still play a clean note.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "instrument/denormals.h"
#include "torture_host.h"

namespace {

using torture::Buffers;
using torture::Message;
using torture::Mode;
using torture::noteOff;
using torture::noteOn;
using torture::Plugin;
using torture::Tone;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kSubnormal = std::numeric_limits<float>::denorm_min() * 1000.0f;
constexpr int32 kBlock = 64;
constexpr std::size_t kCapacity = 4096;

// One instance with its buffers and a pitched input, logging every output.
class Session {
public:
  Session() : buffers_(kCapacity), tone_(100.0) {}

  Plugin& plugin() { return plugin_; }

  // A block of the session's tone.
  std::vector<float> play(int32 frames = kBlock, Mode mode = Mode::kReplacing) {
    tone_.fill(buffers_.input(0), static_cast<std::size_t>(std::max(frames, 0)));
    return run(frames, mode);
  }
  // A block of the given input.
  std::vector<float> play(const std::vector<float>& input) {
    std::copy(input.begin(), input.end(), buffers_.input(0));
    return run(static_cast<int32>(input.size()), Mode::kReplacing);
  }
  // A block of silence.
  std::vector<float> silence(int32 frames) { return play(std::vector<float>(frames, 0.0f)); }

  const std::vector<std::vector<float>>& log() const { return log_; }

private:
  std::vector<float> run(int32 frames, Mode mode) {
    torture::Rng rng(log_.size());
    torture::fillNoise(buffers_.output(0), kCapacity, rng);
    plugin_.run(buffers_, frames, mode);
    const float* out = buffers_.output(0);
    log_.emplace_back(out, out + std::max(frames, 0));
    return log_.back();
  }

  Plugin plugin_;
  Buffers buffers_;
  Tone tone_;
  std::vector<std::vector<float>> log_;
};

double peak(const std::vector<float>& samples) {
  double p = 0.0;
  for (float s : samples) {
    p = std::max(p, std::fabs(static_cast<double>(s)));
  }
  return p;
}

// The tone with some samples replaced.
std::vector<float> toneWith(float value, std::initializer_list<int> at, int32 frames = kBlock) {
  Tone tone(100.0);
  std::vector<float> in(frames);
  tone.fill(in.data(), in.size());
  for (int i : at) {
    in[i] = value;
  }
  return in;
}

// A square wave of the given level with a period of 100 samples.
std::vector<float> square(float level, int32 frames = kBlock, int32 offset = 0) {
  std::vector<float> in(frames);
  for (int32 i = 0; i < frames; ++i) {
    in[i] = (offset + i) % 100 < 50 ? level : -level;
  }
  return in;
}

// After whatever came before, a host that behaves again: 44100 Hz, Decay 0.5 s,
// Dynamics at its initial 0.1, All Notes Off and silence at the input until
// every earlier voice has faded and the table has settled on the built-in
// timbre; then one note of A4 held for about 0.23 s and released. The note
// must be clean (finite, no subnormals, nothing outside the block: checked on
// every call), audible at a sane level, near 440 Hz, and silent once released.
void expectPlaysCleanNote(Session& s) {
  constexpr int32 kNoteBlock = 256;
  constexpr int kHeldBlocks = 40;
  constexpr int kReleaseBlocks = 100;  // 0.58 s, longer than the 0.5 s release
  Plugin& p = s.plugin();
  p.setSampleRate(44100.0f);
  p.dispatch(effSetBlockSize, 0, kNoteBlock);
  p.setParameter(kDecay, 0.1f);
  p.setParameter(kDynamics, 0.1f);
  p.events({{0, 0xB0, 123, 0}});
  std::vector<float> tail;
  for (int b = 0; b < kReleaseBlocks; ++b) {
    tail = s.silence(kNoteBlock);
  }
  EXPECT_EQ(peak(tail), 0.0) << "earlier notes do not end";
  p.events({noteOn(0, 69, 100)});
  std::vector<float> held;
  for (int b = 0; b < kHeldBlocks; ++b) {
    const std::vector<float> out = s.silence(kNoteBlock);
    held.insert(held.end(), out.begin(), out.end());
  }
  p.events({noteOff(0, 69)});
  for (int b = 0; b < kReleaseBlocks; ++b) {
    tail = s.silence(kNoteBlock);
  }
  // The last 8192 held samples: the level, and the period (44100 / 440 = 100.2
  // samples) as the lag of the strongest autocorrelation.
  const std::vector<float> last(held.end() - 8192, held.end());
  EXPECT_GT(peak(last), 0.01) << "the note is not heard";
  EXPECT_LT(peak(last), 1.0) << "the note is far too loud";
  int period = 0;
  double best = 0.0;
  for (int lag = 50; lag <= 200; ++lag) {
    double sum = 0.0;
    for (std::size_t i = 0; i + 200 < last.size(); ++i) {
      sum += static_cast<double>(last[i]) * last[i + lag];
    }
    if (sum > best) {
      best = sum;
      period = lag;
    }
  }
  EXPECT_TRUE(period == 100 || period == 101) << "the note's period is " << period << " samples";
  EXPECT_EQ(peak(tail), 0.0) << "the note does not end";
}

using Action = std::function<void(Session&)>;

struct HostileCase {
  std::string name;
  std::string outcome;  // what must come of it, in words
  Action hostile;
  Action equivalent;       // the harmless action it must equal; empty when none does
  Action expect;           // further checks on the hostile session; may be empty
  int recoveryBlocks = 0;  // blocks of silence the host gives before the clean note
};

std::ostream& operator<<(std::ostream& os, const HostileCase& c) { return os << c.name; }

Action playing(std::vector<float> input) {
  return [input](Session& s) { s.play(input); };
}

Action events(std::vector<Message> messages) {
  return [messages](Session& s) {
    s.plugin().events(messages);
    s.play();
  };
}

Action sampleRate(int32 opcode, float rate) {
  return [opcode, rate](Session& s) {
    s.plugin().dispatch(opcode, 0, kBlock, nullptr, rate);
    s.plugin().setParameter(kDecay, 0.3f);  // recomputed from the tuning in force
    s.plugin().events({noteOn(0, 81, 120)});
    s.play();
  };
}

Action blockOf(int32 frames) {
  return [frames](Session& s) { s.play(frames); };
}

Action huge(float level, float dynamics) {
  return [level, dynamics](Session& s) {
    s.plugin().setParameter(kDynamics, dynamics);
    s.plugin().events({noteOn(0, 48, 127), noteOn(0, 55, 127), noteOn(0, 64, 127),
                       noteOn(0, 67, 127), noteOn(0, 72, 127), noteOn(0, 76, 127)});
    for (int b = 0; b < 16; ++b) {
      s.play(square(level, kBlock, b * kBlock));
    }
  };
}

std::vector<Message> manyNotes(int count) {
  std::vector<Message> list;
  for (int i = 0; i < count; ++i) {
    const int32 at = i * kBlock / count;
    list.push_back(i % 2 == 0 ? noteOn(at, 40 + i % 50, 1 + i % 127) : noteOff(at, 40 + i % 50));
  }
  return list;
}

std::vector<Message> firstOf(const std::vector<Message>& list, std::size_t n) {
  return std::vector<Message>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<HostileCase> hostileCases() {
  std::vector<HostileCase> cases = {
      {"nan_input",
       "NaN input samples are tracked as silence",
       playing(toneWith(kNaN, {0, 7, 8, 9, 40})),
       playing(toneWith(0.0f, {0, 7, 8, 9, 40})),
       {}},
      {"infinite_input",
       "infinite input samples, runs of them too, are tracked as silence",
       playing(toneWith(-kInf, {3, 4, 5, 30, 31})),
       playing(toneWith(0.0f, {3, 4, 5, 30, 31})),
       {}},
      {"positive_infinite_input",
       "as for negative infinity",
       playing(toneWith(kInf, {10, 11, 50})),
       playing(toneWith(0.0f, {10, 11, 50})),
       {}},
#ifdef MORVEL_FLUSHES_TO_ZERO
      {"subnormal_input",
       "subnormal samples count as zero during the block",
       playing(toneWith(kSubnormal, {1, 2, 20, 21, 22})),
       playing(toneWith(0.0f, {1, 2, 20, 21, 22})),
       {}},
      {"negative_subnormal_input",
       "as for positive subnormals",
       playing(toneWith(-kSubnormal, {15, 16, 60})),
       playing(toneWith(0.0f, {15, 16, 60})),
       {}},
#endif
      {"input_of_1e30_without_dynamics",
       "with Dynamics 0 a captured cycle is scaled to the usual level whatever the input's",
       huge(1e30f, 0.0f),
       {},
       [](Session& s) {
         for (std::size_t b = s.log().size() - 8; b < s.log().size(); ++b) {
           EXPECT_LT(peak(s.log()[b]), 2.0) << "block " << b;
         }
       }},
      {"input_of_1e30_with_dynamics",
       "with Dynamics 1 the input's own level stays in the table, and the output follows it "
       "without overflowing; silence then pulls the table back to the default by 10 % a "
       "block, which takes the host 700 blocks",
       huge(1e30f, 1.0f),
       {},
       [](Session& s) { EXPECT_GT(peak(s.log().back()), 1e25) << "the input's level was lost"; },
       700},
      {"largest_finite_input",
       "input beyond ±1e30 is heard as ±1e30, so the output stays finite",
       huge(FLT_MAX, 1.0f),
       huge(1e30f, 1.0f),
       {},
       700},
      {"events_out_of_order",
       "an event timed before one already applied takes effect at once",
       events({noteOn(40, 72), noteOn(10, 76), noteOff(20, 60), noteOn(50, 79)}),
       events({noteOn(40, 72), noteOn(40, 76), noteOff(40, 60), noteOn(50, 79)}),
       {}},
      {"negative_offsets",
       "events at negative offsets take effect at the start of the block",
       events({noteOn(-1, 72), noteOn(-100000, 76), noteOn(INT32_MIN, 79), noteOff(-5, 60)}),
       events({noteOn(0, 72), noteOn(0, 76), noteOn(0, 79), noteOff(0, 60)}),
       {}},
      {"offsets_at_or_past_the_block",
       "events at or past the block length wait, and the next event list drops them",
       [](Session& s) {
         s.plugin().events({noteOn(kBlock, 72), noteOn(kBlock + 1, 76), noteOn(INT32_MAX, 79),
                            noteOff(kBlock, 60)});
         s.play();
         s.plugin().events({});
         s.play();
       },
       [](Session& s) {
         s.play();
         s.play();
       },
       {}},
      {"ten_thousand_note_events",
       "only the first 100 note events of a list are taken",
       events(manyNotes(10000)),
       events(firstOf(manyNotes(10000), 100)),
       {}},
      {"ten_thousand_other_events_then_a_note",
       "events that are not notes do not count against the 100",
       [](Session& s) {
         std::vector<Message> list;
         for (int i = 0; i < 10000; ++i) {
           list.push_back(i % 3 == 0   ? Message{i % kBlock, 0x90, 60, 100, 6}  // not MIDI
                          : i % 3 == 1 ? Message{i % kBlock, 0xE0, 0x12, 0x40}  // pitch bend
                                       : Message{i % kBlock, 0xB0, 7, 100});    // volume
         }
         list.push_back(noteOn(30, 84));
         events(list)(s);
       },
       events({noteOn(30, 84)}),
       {}},
      {"data_bytes_with_bit_7_set",
       "note and velocity bytes lose bit 7; a controller number with it set is no controller",
       events({{5, 0x93, 0xBC, 0xE4},
               {20, 0x80, 0xBC, 0xFF},
               {25, 0x95, 0xC3, 0x80},
               {30, 0xB0, 123 | 0x80, 0}}),
       events({{5, 0x93, 0x3C, 0x64}, {20, 0x80, 0x3C, 0}, {25, 0x95, 0x43, 0}}),
       {}},
      {"status_bytes_below_0x80",
       "a data byte where the status belongs is ignored",
       events({{5, 0x10, 60, 100}, {6, 0x7F, 60, 100}}),
       events({}),
       {}},
      {"negative_block_length_1",
       "writes nothing and counts as an empty block",
       blockOf(-1),
       blockOf(0),
       {}},
      {"negative_block_length_64", "as above", blockOf(-kBlock), blockOf(0), {}},
      {"most_negative_block_length", "as above", blockOf(INT32_MIN), blockOf(0), {}},
      {"null_pointers_to_every_opcode",
       "every opcode with a null pointer, any index and value, answers without touching it",
       [](Session& s) {
         for (int32 opcode = -2; opcode < 80; ++opcode) {
           if (opcode == effClose) {
             continue;
           }
           for (int32 index : {-1, 0, 1, 2}) {
             for (intptr value : {intptr{0}, intptr{1}, intptr{-1}}) {
               s.plugin().dispatch(opcode, index, value, nullptr, 0.0f);
             }
           }
         }
         s.plugin().dispatch(effMainsChanged, 0, 1);
       },
       {},
       {}},
  };
  // Sample rates that are no positive number, or whose tuning is none, keep
  // the last tuning; the block-size-and-rate opcode never retunes.
  const struct {
    const char* name;
    float rate;
  } kBadRates[] = {{"0", 0.0f},      {"minus_0", -0.0f}, {"minus_44100", -44100.0f},
                   {"nan", kNaN},    {"infinity", kInf}, {"minus_infinity", -kInf},
                   {"1e_45", 1e-45f}};
  for (const auto& bad : kBadRates) {
    for (int32 opcode : {int32{effSetSampleRate}, int32{effSetBlockSizeAndSampleRate}}) {
      cases.push_back(
          {std::string("rate_") + bad.name + "_through_opcode_" + std::to_string(opcode),
           "the tuning stays as it was",
           sampleRate(opcode, bad.rate),
           sampleRate(effSetBlockSize, 0.0f),
           {}});
    }
  }
  cases.push_back({"rate_1e9_through_opcode_43",
                   "the block-size-and-rate opcode never retunes",
                   sampleRate(effSetBlockSizeAndSampleRate, 1e9f),
                   sampleRate(effSetBlockSize, 0.0f),
                   {}});
  cases.push_back({"rate_1e9_through_opcode_10",
                   "a rate of 1e9 is taken: a note started there advances 29 phase units a sample "
                   "and its output stays clean",
                   sampleRate(effSetSampleRate, 1e9f),
                   {},
                   {}});
  return cases;
}

class Hostile : public testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, HasItsExpectedOutcomeAndANoteStillPlaysCleanly) {
  const HostileCase& c = GetParam();
  SCOPED_TRACE(c.outcome);
  Session tested;
  Session twin;
  for (Session* s : {&tested, &twin}) {
    s->plugin().events({noteOn(0, 60, 100), noteOn(10, 67, 80)});
    for (int b = 0; b < 4; ++b) {
      s->play();
    }
  }
  c.hostile(tested);
  if (c.expect) {
    c.expect(tested);
  }
  if (c.equivalent) {
    c.equivalent(twin);
    for (Session* s : {&tested, &twin}) {
      s->plugin().events({noteOn(5, 72, 110), noteOff(20, 60)});
      s->plugin().setParameter(kDecay, 0.3f);
      for (int b = 0; b < 8; ++b) {
        s->play();
      }
    }
    ASSERT_EQ(tested.log().size(), twin.log().size());
    for (std::size_t b = 0; b < tested.log().size(); ++b) {
      ASSERT_EQ(tested.log()[b], twin.log()[b])
          << "output differs from the harmless twin's in block " << b;
    }
  }
  for (int b = 0; b < c.recoveryBlocks; ++b) {
    tested.silence(kBlock);
  }
  expectPlaysCleanNote(tested);
}

INSTANTIATE_TEST_SUITE_P(Torture, Hostile, testing::ValuesIn(hostileCases()),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                           return info.param.name;
                         });

// Parameter values outside 0..1, infinite or NaN are stored as the nearest
// value within 0..1 (NaN and -0.0 as +0.0): read back as such, and playing
// exactly like that value.
struct ParameterCase {
  float value;
  float stored;
};

class HostileParameter : public testing::TestWithParam<ParameterCase> {};

TEST_P(HostileParameter, IsStoredWithinTheRangeAndPlaysAsThatValue) {
  const ParameterCase& c = GetParam();
  SCOPED_TRACE("value " + std::to_string(c.value));
  Session tested;
  Session twin;
  for (int32 index : {int32{kDynamics}, int32{kDecay}}) {
    tested.plugin().setParameter(index, c.value);
    twin.plugin().setParameter(index, c.stored);
    EXPECT_EQ(torture::bitsOf(tested.plugin().getParameter(index)),
              torture::bitsOf(twin.plugin().getParameter(index)))
        << "parameter " << index;
  }
  for (Session* s : {&tested, &twin}) {
    s->plugin().events({noteOn(0, 60, 127), noteOff(100, 60)});
    for (int b = 0; b < 40; ++b) {
      s->play();
    }
  }
  ASSERT_EQ(tested.log(), twin.log());
  expectPlaysCleanNote(tested);
}

INSTANTIATE_TEST_SUITE_P(Torture, HostileParameter,
                         testing::Values(ParameterCase{-1.0f, 0.0f}, ParameterCase{2.0f, 1.0f},
                                         ParameterCase{kInf, 1.0f}, ParameterCase{-kInf, 0.0f},
                                         ParameterCase{kNaN, 0.0f}, ParameterCase{-kNaN, 0.0f},
                                         ParameterCase{-0.0f, 0.0f}, ParameterCase{1e30f, 1.0f},
                                         ParameterCase{-1e-45f, 0.0f}, ParameterCase{FLT_MAX, 1.0f},
                                         ParameterCase{-FLT_MAX, 0.0f},
                                         ParameterCase{1.0000001f, 1.0f}));

}  // namespace
