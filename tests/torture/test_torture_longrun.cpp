// SPDX-License-Identifier: ISC
// Long runs. Two things grow with time: the count of samples since the last
// cycle start, and each voice's 16.16 phase. Rendering 2^31 samples takes
// about a minute and a half natively, far longer emulated or sanitized, so
// the default tests drive the state there directly (it is public) and compare
// with what the formulas give; MORVEL_TORTURE_LONG=1 adds a real render of
// 2^31 + 2^20 samples at 768 kHz with a note held throughout.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "torture_host.h"

namespace {

using torture::Buffers;
using torture::Mode;
using torture::Plugin;
using torture::Tone;

constexpr std::int64_t kTwoTo31 = std::int64_t{1} << 31;

std::vector<float> play(Plugin& plugin, Buffers& buffers, Tone* tone, int32 frames) {
  if (tone != nullptr) {
    tone->fill(buffers.input(0), static_cast<std::size_t>(frames));
  } else {
    std::fill(buffers.input(0), buffers.input(0) + frames, 0.0f);
  }
  plugin.run(buffers, frames, Mode::kReplacing);
  return std::vector<float>(buffers.output(0), buffers.output(0) + frames);
}

// The count of samples since the last cycle start stops at 600: every count
// from a full capture buffer on behaves alike. A session whose count was
// driven to where 2^31 - 1 silent samples would have taken an unbounded
// counter plays exactly like one at 600, and silence then keeps it at 600.
TEST(TortureLongRun, CycleCounterAfterTwoToThe31Samples) {
  Plugin saturated;
  Plugin driven;
  Buffers a(4096);
  Buffers b(4096);
  for (Plugin* p : {&saturated, &driven}) {
    p->events({torture::noteOn(0, 57, 127)});
  }
  play(saturated, a, nullptr, 1000);
  play(driven, b, nullptr, 1000);
  ASSERT_EQ(saturated.state().samplesSinceTrigger, 600);
  driven.state().samplesSinceTrigger = INT32_MAX;
  // A tone starts: its first cycle ends a stretch longer than any capture;
  // later cycles are captured alike.
  Tone toneA(150.0);
  Tone toneB(150.0);
  for (int block = 0; block < 8; ++block) {
    ASSERT_EQ(play(saturated, a, &toneA, 512), play(driven, b, &toneB, 512)) << "block " << block;
  }
  EXPECT_EQ(0, std::memcmp(saturated.state().wavetable, driven.state().wavetable,
                           sizeof saturated.state().wavetable));
  for (int block = 0; block < 4; ++block) {
    play(driven, b, nullptr, 4096);
  }
  EXPECT_EQ(driven.state().samplesSinceTrigger, 600);
}

// A voice's phase after n samples is n × increment modulo 2^32. Set to where
// 2^31 + 12345 samples of note 127 (the fastest increment) would leave it, the
// voice reads the table exactly as the formula says, through the wrap of the
// 32-bit phase and the sign boundary at 2^31; only the phase's low 26 bits
// matter, so a voice holding just those plays the same samples.
TEST(TortureLongRun, VoicePhasesPastTwoToThe31Samples) {
  struct Start {
    const char* what;
    std::uint32_t phase;
  };
  Plugin probe;
  probe.events({torture::noteOn(0, 127, 127)});
  Buffers buffers(4096);
  play(probe, buffers, nullptr, 1);
  const auto increment = static_cast<std::uint32_t>(probe.state().voices[0].increment);
  const Start starts[] = {
      {"after 2^31 + 12345 samples",
       static_cast<std::uint32_t>(static_cast<std::uint64_t>(increment) * (kTwoTo31 + 12345))},
      {"just before the 32-bit wrap", 0xFFFFFFFFU - 3 * increment},
      {"just before the sign boundary", 0x7FFFFFFFU - 2 * increment},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.what);
    Plugin full;
    Plugin low;
    Buffers fullBuffers(4096);
    Buffers lowBuffers(4096);
    for (Plugin* p : {&full, &low}) {
      p->events({torture::noteOn(0, 127, 127)});
      play(*p, fullBuffers, nullptr, 1);
    }
    full.state().voices[0].phase = start.phase;
    low.state().voices[0].phase = start.phase & 0x03FFFFFFU;
    const std::vector<float> out = play(full, fullBuffers, nullptr, 4096);
    EXPECT_EQ(out, play(low, lowBuffers, nullptr, 4096));
    // Silence at the input: the block drifts the table once, then renders.
    const float* table = full.state().wavetable;
    std::uint32_t phase = start.phase;
    bool wrapped = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::uint32_t index = (phase >> 16) & 1023;
      const double frac = (phase & 0xFFFF) / 65536.0;
      const auto expected =
          static_cast<float>(((1.0 - frac) * table[index] + frac * table[index + 1]) * 1.0);
      ASSERT_EQ(torture::bitsOf(out[i]), torture::bitsOf(expected)) << "sample " << i;
      const std::uint32_t next = phase + increment;
      wrapped = wrapped || next < phase || ((next ^ phase) & 0x80000000U) != 0;
      phase = next;
    }
    EXPECT_TRUE(wrapped) << "the stretch should cross a boundary of the phase";
    EXPECT_EQ(full.state().voices[0].phase, phase);
  }
}

// The real thing, on request: 2^31 + 2^20 samples at 768 kHz (46 minutes of
// audio) with one note held and silence at the input, every sample checked.
TEST(TortureLongRun, RenderPastTwoToThe31Samples) {
  const char* wanted = std::getenv("MORVEL_TORTURE_LONG");
  if (wanted == nullptr || wanted[0] == '\0' || wanted[0] == '0') {
    GTEST_SKIP() << "set MORVEL_TORTURE_LONG=1 to render 2^31 samples";
  }
  constexpr int32 kFrames = 8192;
  constexpr std::int64_t kTotal = kTwoTo31 + (1 << 20);
  Plugin plugin(768000.0f, kFrames);
  plugin.events({torture::noteOn(0, 69, 100)});
  std::vector<float> in(kFrames, 0.0f);
  std::vector<float> out(kFrames);
  float* ins[] = {in.data()};
  float* outs[] = {out.data()};
  AEffect* e = plugin.record();
  double loudest = 0.0;
  for (std::int64_t done = 0; done < kTotal; done += kFrames) {
    e->processReplacing(e, ins, outs, kFrames);
    for (float s : out) {
      ASSERT_TRUE(torture::isClean(s)) << "after " << done << " samples";
      loudest = std::max(loudest, static_cast<double>(std::fabs(s)));
    }
  }
  const CycleSynthEffect& state = plugin.state();
  EXPECT_EQ(state.samplesSinceTrigger, 600);
  EXPECT_EQ(state.voices[0].phase,
            static_cast<std::uint32_t>(
                static_cast<std::uint64_t>(static_cast<std::uint32_t>(state.voices[0].increment)) *
                static_cast<std::uint64_t>(kTotal)));
  EXPECT_GT(loudest, 0.01);
  EXPECT_GT(std::fabs(out[100]) + std::fabs(out[200]) + std::fabs(out[300]), 0.0f);
}

}  // namespace
