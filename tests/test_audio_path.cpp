// SPDX-License-Identifier: ISC
// The audio path against the straightforward reference (tests/oracle): every
// variant this processor can run must give the same output bits and leave the
// same state as the reference, over long randomised sessions and in each
// operation called on its own.
//
// MORVEL_QUICK=1 in the environment shortens the sessions (emulators and
// sanitizer builds).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "instrument_fixture.h"
#include "reference.h"

namespace {

const float kNaN = std::nanf("");
constexpr float kInf = std::numeric_limits<float>::infinity();

bool quick() {
  const char* value = std::getenv("MORVEL_QUICK");
  return value != nullptr && std::strcmp(value, "0") != 0;
}

// Deterministic draws on every target (the standard distributions are not).
class Random {
public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  // An integer in lo..hi.
  int32 between(int32 lo, int32 hi) {
    return lo + static_cast<int32>(engine_() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  double unit() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return unit() < p; }
  // A magnitude spread evenly over decades.
  double decades(double lo, double hi) { return lo * std::pow(hi / lo, unit()); }
  std::uint32_t bits() { return static_cast<std::uint32_t>(engine_() >> 32); }
  float anyFloat() { return std::bit_cast<float>(bits()); }

private:
  std::mt19937_64 engine_;
};

struct VariantName {
  InstructionSet set;
  const char* name;
};
void PrintTo(const VariantName& variant, std::ostream* os) { *os << variant.name; }

constexpr VariantName kVariants[] = {{InstructionSet::sse2, "sse2"},
                                     {InstructionSet::avx2, "avx2"},
                                     {InstructionSet::avx512, "avx512"},
                                     {InstructionSet::neon, "neon"}};

// Compares everything the audio path writes; answers "" or the first difference.
std::string stateDifference(CycleSynthEffect& a, CycleSynthEffect& b) {
  const std::pair<const char*, std::pair<float, float>> floats[] = {
      {"lowFollower", {a.lowFollower, b.lowFollower}},
      {"highFollower", {a.highFollower, b.highFollower}},
      {"lowerThreshold", {a.lowerThreshold, b.lowerThreshold}},
      {"upperThreshold", {a.upperThreshold, b.upperThreshold}}};
  for (const auto& [name, values] : floats) {
    if (bitsOf(values.first) != bitsOf(values.second)) {
      char text[96];
      std::snprintf(text, sizeof text, "%s %a (0x%08x) vs %a (0x%08x)", name,
                    static_cast<double>(values.first), bitsOf(values.first),
                    static_cast<double>(values.second), bitsOf(values.second));
      return text;
    }
  }
  if (a.triggered != b.triggered) {
    return "triggered";
  }
  if (a.samplesSinceTrigger != b.samplesSinceTrigger) {
    return "samplesSinceTrigger " + std::to_string(a.samplesSinceTrigger) + " vs " +
           std::to_string(b.samplesSinceTrigger);
  }
  if (a.noteQueueReadPos != b.noteQueueReadPos) {
    return "noteQueueReadPos";
  }
  for (int32 k = 0; k < kCaptureSlots; ++k) {
    if (bitsOf(a.captureBuffer[k]) != bitsOf(b.captureBuffer[k])) {
      return "captureBuffer[" + std::to_string(k) + "]";
    }
  }
  for (int32 j = 0; j < kTableSize; ++j) {
    if (bitsOf(a.wavetable[j]) != bitsOf(b.wavetable[j])) {
      return "wavetable[" + std::to_string(j) + "] " + std::to_string(a.wavetable[j]) + " vs " +
             std::to_string(b.wavetable[j]);
    }
  }
  for (int32 v = 0; v < kVoiceCount; ++v) {
    const Voice& x = a.voices[v];
    const Voice& y = b.voices[v];
    if (x.phase != y.phase || x.increment != y.increment || x.note != y.note ||
        bitsOf(x.amplitude) != bitsOf(y.amplitude) || x.released != y.released) {
      return "voice " + std::to_string(v);
    }
  }
  return "";
}

// A test signal that changes character now and then: periodic waves whose
// cycles are too short, capturable or too long, noise, silence, extreme and
// tiny levels, and stretches of arbitrary bit patterns.
class Source {
public:
  explicit Source(Random& random) : random_(random) {}

  float next() {
    if (remaining_-- <= 0) {
      change();
    }
    const double t = phase_;
    phase_ += 1.0 / period_;
    phase_ -= std::floor(phase_);
    double y = 0.0;
    switch (kind_) {
    case Kind::saw:
      y = 2.0 * t - 1.0;
      break;
    case Kind::pulse:
      y = t < 0.1 ? 1.0 : -0.5;
      break;
    case Kind::sine:
      y = std::sin(6.283185307179586 * t);
      break;
    case Kind::noise:
      y = 2.0 * random_.unit() - 1.0;
      break;
    case Kind::silence:
      return random_.chance(0.01) ? -0.0f : 0.0f;
    case Kind::bits:
      return random_.anyFloat();
    }
    y = y * amplitude_ + offset_ + noise_ * (2.0 * random_.unit() - 1.0);
    return static_cast<float>(y);
  }

private:
  enum class Kind { saw, pulse, sine, noise, silence, bits };

  void change() {
    remaining_ = random_.between(50, 20000);
    const int32 pick = random_.between(0, 99);
    kind_ = pick < 30   ? Kind::saw
            : pick < 50 ? Kind::pulse
            : pick < 70 ? Kind::sine
            : pick < 80 ? Kind::noise
            : pick < 97 ? Kind::silence
                        : Kind::bits;
    period_ = random_.decades(4.0, 1500.0);
    amplitude_ = random_.decades(1e-6, 4.0);
    if (random_.chance(0.05)) {
      amplitude_ =
          random_.chance(0.5) ? random_.decades(1e-41, 1e-36) : random_.decades(1e20, 1e37);
    }
    offset_ = random_.chance(0.3) ? amplitude_ * (random_.unit() - 0.5) * 4.0 : 0.0;
    noise_ = random_.chance(0.3) ? amplitude_ * random_.decades(1e-4, 0.3) : 0.0;
  }

  Random& random_;
  Kind kind_ = Kind::silence;
  int32 remaining_ = 0;
  double phase_ = 0.0;
  double period_ = 100.0;
  double amplitude_ = 0.0;
  double offset_ = 0.0;
  double noise_ = 0.0;
};

// How a session leans; every session still mixes all kinds of block.
struct Scenario {
  const char* name;
  std::uint64_t seed;
  int32 longestBlock;
  double eventsPerBlock;  // mean number of MIDI messages
  double hostileInput;    // chance that a block carries non-finite samples
};
void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

constexpr Scenario kScenarios[] = {
    {"mixed", 1, 4096, 2.0, 0.02},
    {"short_blocks_dense_events", 2, 96, 3.0, 0.01},
    {"long_blocks", 3, 4096, 1.0, 0.0},
    {"hostile", 4, 1024, 6.0, 0.3},
};

std::vector<Midi> randomEvents(Random& random, const Scenario& scenario, int32 frames) {
  std::vector<Midi> events;
  int32 count = static_cast<int32>(random.unit() * 2.0 * scenario.eventsPerBlock + 0.5);
  if (random.chance(0.01)) {
    count = random.between(90, 130);  // more than the queue holds
  }
  int32 offset = 0;
  const int32 span = frames > 0 ? frames : 1;
  for (int32 e = 0; e < count; ++e) {
    offset += random.between(0, 2 * span / (count + 1));
    int32 delta = offset;
    if (random.chance(0.03)) {
      delta = random.between(-40, span + 200);  // out of order, negative or beyond the block
    }
    const auto note = static_cast<unsigned char>(random.chance(0.8) ? random.between(52, 64)
                                                                    : random.between(0, 127));
    const auto channel = static_cast<unsigned char>(random.between(0, 15));
    const int32 kind = random.between(0, 99);
    if (kind < 55) {
      events.push_back({delta, static_cast<unsigned char>(0x90 | channel), note,
                        static_cast<unsigned char>(random.between(1, 127))});
    } else if (kind < 93) {
      const bool asNoteOn = random.chance(0.3);  // a note-on of velocity 0 ends the note too
      const int32 velocity = asNoteOn ? 0 : random.between(0, 127);
      events.push_back({delta, static_cast<unsigned char>((asNoteOn ? 0x90 : 0x80) | channel), note,
                        static_cast<unsigned char>(velocity)});
    } else if (kind < 97) {
      events.push_back({delta, static_cast<unsigned char>(0xB0 | channel),
                        static_cast<unsigned char>(random.chance(0.5) ? 123 : 120), 0});
    } else {
      events.push_back({delta, static_cast<unsigned char>(0xB0 | channel),
                        static_cast<unsigned char>(random.between(0, 127)), 64});
    }
  }
  return events;
}

int32 randomBlockLength(Random& random, const Scenario& scenario) {
  const int32 pick = random.between(0, 99);
  if (pick < 3) {
    return random.chance(0.8) ? 0 : -random.between(1, 5);
  }
  if (pick < 40) {
    return random.between(1, scenario.longestBlock < 63 ? scenario.longestBlock : 63);
  }
  if (pick < 80 || scenario.longestBlock <= 512) {
    return random.between(1, scenario.longestBlock < 512 ? scenario.longestBlock : 512);
  }
  return random.between(513, scenario.longestBlock);
}

class Identity : public testing::TestWithParam<std::tuple<VariantName, Scenario>> {};

// Both instruments receive the same calls; after every block the output
// (with guard samples on both sides) and the whole audio state must agree.
TEST_P(Identity, LongSessionsMatchTheReference) {
  const auto& [variant, scenario] = GetParam();
  Instrument fast, slow;
  if (!fast->useInstructionSet(variant.set)) {
    GTEST_SKIP() << "this processor cannot run " << variant.name;
  }
  ASSERT_EQ(fast->instructionSet(), variant.set);
  Random random(scenario.seed * 7919 + static_cast<std::uint64_t>(variant.set));
  Source source(random);

  const std::int64_t target = quick() ? 150'000 : 1'500'000;
  constexpr int32 kGuard = 8;
  std::vector<float> input, outFast, outSlow;
  std::int64_t samples = 0;
  for (int32 block = 0; samples < target; ++block) {
    // Host calls between blocks.
    if (random.chance(0.85)) {
      const std::vector<Midi> events = randomEvents(random, scenario, 256);
      fast.events(events);
      slow.events(events);
    }
    if (random.chance(0.02)) {
      const float value = random.chance(0.2) ? static_cast<float>(random.between(0, 1))
                                             : static_cast<float>(random.unit());
      const int32 index = random.between(0, 1);
      fast->setParameter(index, value);
      slow->setParameter(index, value);
    }
    if (random.chance(0.003)) {
      const float rates[] = {22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};
      const float rate = rates[random.between(0, 4)];
      fast->setSampleRate(rate);
      slow->setSampleRate(rate);
    }
    if (random.chance(0.003)) {
      fast->suspend();
      slow->suspend();
    }

    const int32 frames = randomBlockLength(random, scenario);
    const auto n = static_cast<std::size_t>(frames > 0 ? frames : 0);
    input.resize(n + 1);
    for (float& x : input) {
      x = source.next();
    }
    if (random.chance(scenario.hostileInput) && n > 0) {
      const float bad[] = {kNaN, kInf, -kInf, -kNaN};
      for (int32 k = random.between(1, 4); k > 0; --k) {
        const int32 at = random.between(0, static_cast<int32>(n) - 1);
        for (int32 run = random.between(1, 3); run > 0 && at + run - 1 < static_cast<int32>(n);
             --run) {
          input[static_cast<std::size_t>(at + run - 1)] = bad[random.between(0, 3)];
        }
      }
    }
    const bool replace = random.chance(0.5);
    outFast.assign(n + 2 * kGuard, 0.0f);
    for (float& y : outFast) {
      y = random.chance(0.01) ? random.anyFloat() : static_cast<float>(random.unit() - 0.5);
    }
    outSlow = outFast;
    float* ins[] = {input.data()};
    float* fastOuts[] = {outFast.data() + kGuard};
    float* slowOuts[] = {outSlow.data() + kGuard};
    if (replace) {
      fast->processReplacing(ins, fastOuts, frames);
    } else {
      fast->process(ins, fastOuts, frames);
    }
    reference::processBlock(*slow.synth, ins, slowOuts, frames, replace);

    for (std::size_t i = 0; i < outFast.size(); ++i) {
      ASSERT_EQ(bitsOf(outFast[i]), bitsOf(outSlow[i]))
          << variant.name << " " << scenario.name << ": block " << block << " (" << frames
          << " samples, " << (replace ? "replacing" : "adding") << "), output index "
          << static_cast<int64_t>(i) - kGuard;
    }
    const std::string difference = stateDifference(*fast.synth, *slow.synth);
    ASSERT_EQ(difference, "") << variant.name << " " << scenario.name << ": block " << block;
    samples += static_cast<std::int64_t>(n);
  }
}

std::string identityName(const testing::TestParamInfo<Identity::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(AudioPath, Identity,
                         testing::Combine(testing::ValuesIn(kVariants),
                                          testing::ValuesIn(kScenarios)),
                         identityName);

class Operations : public testing::TestWithParam<VariantName> {
protected:
  void SetUp() override {
    if (!fast->useInstructionSet(GetParam().set)) {
      GTEST_SKIP() << "this processor cannot run " << GetParam().name;
    }
  }
  Instrument fast, slow;
};

void fillBoth(Random& random, float* a, float* b, int32 n, double spread) {
  for (int32 k = 0; k < n; ++k) {
    a[k] = b[k] = static_cast<float>((random.unit() - 0.5) * spread);
  }
}

// Every cycle length, each met several times among others, so the cached read
// positions are both worked out and reused, and evicted in between.
TEST_P(Operations, CapturesOfEveryLength) {
  Random random(11);
  std::vector<float> samples(kCaptureSlots);
  std::vector<int32> lengths;
  for (int32 length = 1; length <= kCaptureSlots; ++length) {
    lengths.push_back(length);
    lengths.push_back(length > 1 ? length - 1 : length);
    lengths.push_back(length);
    lengths.push_back(random.between(1, length));
  }
  fillBoth(random, fast->wavetable, slow->wavetable, kTableSize, 2.0);
  for (const int32 length : lengths) {
    for (float& s : samples) {
      s = static_cast<float>(random.unit() * 2.0 - 1.0);
    }
    const auto gain = static_cast<float>(random.decades(1e-3, 1e3));
    fast->captureCycle(samples.data(), length, gain);
    reference::captureCycle(*slow.synth, samples.data(), length, gain);
    ASSERT_EQ(std::memcmp(fast->wavetable, slow->wavetable, sizeof fast->wavetable), 0)
        << "length " << length;
  }
}

// Voices in arbitrary states, one at a time through the instrument's mix: any
// phase and increment, levels around the audible limit and far above it,
// released or not, any decay, segments of every short length and a few long
// ones, over a table of wide range.
TEST_P(Operations, VoicesInArbitraryStates) {
  Random random(12);
  std::vector<float> outFast, outSlow;
  for (int32 trial = 0; trial < (quick() ? 3000 : 30000); ++trial) {
    if (trial % 500 == 0) {
      fillBoth(random, fast->wavetable, slow->wavetable, kTableSize,
               random.chance(0.5) ? 2.0 : random.decades(1e-30, 1e30));
      if (trial % 1000 == 0) {
        // Neighbours of very different size, where shortcuts in the
        // interpolation would round differently.
        for (int32 j = 0; j < kTableSize; ++j) {
          const auto w =
              static_cast<float>((random.chance(0.5) ? 1.0 : -1.0) * random.decades(1e-37, 1e3));
          fast->wavetable[j] = slow->wavetable[j] = w;
        }
      }
    }
    const auto decay = static_cast<float>(random.chance(0.1) ? random.between(0, 1)
                                                             : 1.0 - random.decades(1e-7, 0.5));
    fast->decayCoefficient = decay;
    slow->decayCoefficient = decay;
    Voice voice{random.bits(),
                static_cast<int32>(random.chance(0.5) ? random.bits() : random.bits() >> 8), 60,
                static_cast<float>(random.chance(0.1) ? random.decades(1e-4, 1e-2)
                                                      : random.decades(1e-3, 1e3)),
                random.chance(0.5)};
    Voice& a = fast->voices[0];
    Voice& b = slow->voices[0];
    a = voice;
    b = voice;
    const int32 count = random.chance(0.9) ? random.between(0, 40) : random.between(41, 3000);
    outFast.resize(static_cast<std::size_t>(count) + 1);
    for (float& y : outFast) {
      y = static_cast<float>(random.unit());
    }
    outSlow = outFast;
    const bool replace = !random.chance(0.5);
    const bool wroteFast = fast->renderVoices(outFast.data(), count, replace);
    const bool wroteSlow = reference::renderVoices(*slow.synth, outSlow.data(), count, replace);
    ASSERT_EQ(wroteFast, wroteSlow) << "trial " << trial;
    for (std::size_t i = 0; i < outFast.size(); ++i) {
      ASSERT_EQ(bitsOf(outFast[i]), bitsOf(outSlow[i])) << "trial " << trial << " sample " << i;
    }
    ASSERT_EQ(a.phase, b.phase) << "trial " << trial;
    ASSERT_EQ(bitsOf(a.amplitude), bitsOf(b.amplitude)) << "trial " << trial;
  }
}

// Reads where two tempting rewrites round differently from the arithmetic as
// written, so that a variant using either fails here and not only by chance
// in a long session: interpolating as w0 + frac·(w1 − w0), and fusing the
// level's multiplication with the mix, value·level + out.
TEST_P(Operations, ReadsThatShortcutsWouldRoundDifferently) {
  struct Case {
    float w0, w1, level, out;
    std::uint32_t frac;
  };
  Random random(13);
  std::vector<Case> cases;
  int32 found[2] = {0, 0};  // mix cases, interpolation cases
  for (int64_t draw = 0; draw < 20'000'000 && found[0] + found[1] < 128; ++draw) {
    const bool interpolation = draw % 2 == 0;
    if (found[interpolation] >= 64) {
      continue;
    }
    Case c{};
    c.w0 = static_cast<float>((random.chance(0.5) ? 1.0 : -1.0) * random.decades(1e-3, 1e3));
    c.w1 = interpolation ? static_cast<float>(c.w0 * random.decades(1e-20, 1e-9) *
                                              (random.chance(0.5) ? 1.0 : -1.0))
                         : static_cast<float>(random.unit() * 2.0 - 1.0);
    c.frac = static_cast<std::uint32_t>(random.between(interpolation ? 60000 : 0, 65535));
    c.level = interpolation ? 1.0f : static_cast<float>(random.decades(1e-3, 1.0));
    const double frac = c.frac / 65536.0;
    const double read = (1.0 - frac) * c.w0 + frac * c.w1;
    // What is already in the buffer nearly cancels the voice, which exposes
    // the low bits of its product.
    c.out = interpolation ? 0.0f : -static_cast<float>(read * c.level);
    const auto exact = static_cast<float>(read * c.level + c.out);
    const auto shortcut =
        interpolation
            ? static_cast<float>((c.w0 + frac * (static_cast<double>(c.w1) - c.w0)) * c.level)
            : static_cast<float>(std::fma(read, static_cast<double>(c.level), c.out));
    if (bitsOf(exact) != bitsOf(shortcut)) {
      cases.push_back(c);
      ++found[interpolation];
    }
  }
  ASSERT_GE(found[0], 16);
  ASSERT_GE(found[1], 16);
  constexpr int32 kSamples = 19;  // a full vector step and a partial one
  for (const Case& c : cases) {
    for (Instrument* instrument : {&fast, &slow}) {
      (*instrument)->wavetable[0] = c.w0;
      (*instrument)->wavetable[1] = c.w1;
      // One voice, adding onto what the buffer holds.
      (*instrument)->voices[0] = Voice{c.frac, 0, 60, c.level, false};
    }
    std::vector<float> outFast(kSamples, c.out), outSlow(kSamples, c.out);
    fast->renderVoices(outFast.data(), kSamples, false);
    reference::renderVoices(*slow.synth, outSlow.data(), kSamples, false);
    for (int32 i = 0; i < kSamples; ++i) {
      ASSERT_EQ(bitsOf(outFast[static_cast<std::size_t>(i)]),
                bitsOf(outSlow[static_cast<std::size_t>(i)]))
          << "w0 " << c.w0 << " w1 " << c.w1 << " frac " << c.frac << " level " << c.level
          << " out " << c.out << " sample " << i;
    }
  }
}

// A signal, then silence long enough for the followers to die away to exactly
// zero (from where silence is tracked in one step), with a few negative zeros
// and subnormals in it, then the signal again; and the same from followers
// set to each combination of signed zeros.
TEST_P(Operations, SignalSilenceSignal) {
  Random random(14);
  fast.events({{0, 0x90, 60, 100}, {0, 0x90, 67, 90}, {5000, 0x80, 60, 0}});
  slow.events({{0, 0x90, 60, 100}, {0, 0x90, 67, 90}, {5000, 0x80, 60, 0}});
  std::vector<float> in, outFast, outSlow;
  std::int64_t time = 0;
  bool reachedZero = false;
  for (int32 block = 0; time < 240'000; ++block) {
    const int32 frames = random.between(1, 1024);
    in.resize(static_cast<std::size_t>(frames));
    for (float& x : in) {
      const bool silent = time >= 20'000 && time < 200'000;
      x = silent ? (random.chance(0.01) ? (random.chance(0.5) ? -0.0f : -1e-42f) : 0.0f)
                 : static_cast<float>(0.3 * std::sin(static_cast<double>(time) * 0.031));
      ++time;
    }
    outFast.assign(in.size(), 0.25f);
    outSlow = outFast;
    float* ins[] = {in.data()};
    float* fastOuts[] = {outFast.data()};
    float* slowOuts[] = {outSlow.data()};
    const bool replace = block % 3 != 0;
    if (replace) {
      fast->processReplacing(ins, fastOuts, frames);
    } else {
      fast->process(ins, fastOuts, frames);
    }
    reference::processBlock(*slow.synth, ins, slowOuts, frames, replace);
    ASSERT_EQ(std::memcmp(outFast.data(), outSlow.data(), in.size() * sizeof(float)), 0)
        << "block " << block;
    ASSERT_EQ(stateDifference(*fast.synth, *slow.synth), "") << "block " << block;
    reachedZero = reachedZero || (slow->lowFollower == 0.0f && slow->highFollower == 0.0f);
  }
  EXPECT_TRUE(reachedZero) << "the silence never brought both followers to zero";

  for (const float low : {0.0f, -0.0f}) {
    for (const float high : {0.0f, -0.0f}) {
      for (Instrument* instrument : {&fast, &slow}) {
        (*instrument)->lowFollower = low;
        (*instrument)->highFollower = high;
      }
      in.assign(64, 0.0f);
      in[3] = -0.0f;
      in[9] = 1e-41f;
      outFast.assign(64, 0.0f);
      outSlow = outFast;
      float* ins[] = {in.data()};
      float* fastOuts[] = {outFast.data()};
      float* slowOuts[] = {outSlow.data()};
      fast->processReplacing(ins, fastOuts, 64);
      reference::processBlock(*slow.synth, ins, slowOuts, 64, true);
      EXPECT_EQ(stateDifference(*fast.synth, *slow.synth), "") << low << " " << high;
    }
  }
}

// Followers that are infinite or NaN (set directly; the inputs never make
// them so) take the clamps exactly as written.
TEST_P(Operations, NonFiniteFollowers) {
  const float values[] = {kNaN, kInf, -kInf, 0.5f, -0.0f};
  std::vector<float> in(300);
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] = (i % 37 < 3) ? 0.9f : -0.7f;
  }
  for (float low : values) {
    for (float high : values) {
      Instrument a, b;
      a->useInstructionSet(GetParam().set);
      for (Instrument* instrument : {&a, &b}) {
        (*instrument)->lowFollower = low;
        (*instrument)->highFollower = high;
        (*instrument)->samplesSinceTrigger = 50;
        for (int32 k = 0; k < kCaptureSlots; ++k) {
          (*instrument)->captureBuffer[k] = static_cast<float>(k % 7) * 0.1f;
        }
      }
      std::vector<float> outA(in.size(), 0.0f), outB(in.size(), 0.0f);
      float* ins[] = {in.data()};
      float* outsA[] = {outA.data()};
      float* outsB[] = {outB.data()};
      a->processReplacing(ins, outsA, static_cast<int32>(in.size()));
      reference::processBlock(*b.synth, ins, outsB, static_cast<int32>(in.size()), true);
      EXPECT_EQ(stateDifference(*a.synth, *b.synth), "") << low << " " << high;
      EXPECT_EQ(std::memcmp(outA.data(), outB.data(), outA.size() * sizeof(float)), 0)
          << low << " " << high;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AudioPath, Operations, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<VariantName>& info) {
                           return std::string(info.param.name);
                         });

// The instrument starts on the preferred variant, and switches only to those
// the processor supports.
TEST(AudioPathChoice, StartsOnThePreferredVariant) {
  Instrument instrument;
  const InstructionSet preferred = preferredInstructionSet();
  EXPECT_TRUE(instructionSetSupported(preferred));
  EXPECT_EQ(instrument->instructionSet(), preferred);
  EXPECT_TRUE(instructionSetSupported(InstructionSet::sse2));
  for (const VariantName& variant : kVariants) {
    EXPECT_EQ(instrument->useInstructionSet(variant.set), instructionSetSupported(variant.set))
        << variant.name;
  }
#ifdef MORVEL_NEON_KERNELS
  // Every 64-bit ARM processor that runs Linux has Advanced SIMD.
  EXPECT_TRUE(instructionSetSupported(InstructionSet::neon));
  EXPECT_EQ(preferred, InstructionSet::neon);
#else
  EXPECT_FALSE(instructionSetSupported(InstructionSet::neon));
#endif
}

}  // namespace
