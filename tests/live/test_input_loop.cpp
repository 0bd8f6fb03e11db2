// SPDX-License-Identifier: ISC
// The file loop of the live input: samples passed unchanged at their own
// rate, round and round; resampled to another rate at the same pitch and
// level; the position kept across a change of rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "programs/live/input_loop.h"
#include "render_fixture.h"

namespace {

using morvel::InputLoop;

std::vector<float> readBlocks(InputLoop& loop, int blocks, int frames) {
  std::vector<float> out;
  std::vector<float> block(static_cast<std::size_t>(frames));
  for (int b = 0; b < blocks; ++b) {
    loop.read(block.data(), frames);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

TEST(InputLoop, PlaysTheSamplesUnchangedRoundAndRoundAtTheirOwnRate) {
  const std::vector<float> source = {0.1f, -0.2f, 0.3f, -0.4f, 0.5f};
  InputLoop loop(source, 44100);
  loop.prepare(44100);
  // Blocks of 3 and of 7: the wrap falls inside a block, and a block
  // longer than the loop wraps twice.
  EXPECT_EQ(readBlocks(loop, 3, 3),
            (std::vector<float>{0.1f, -0.2f, 0.3f, -0.4f, 0.5f, 0.1f, -0.2f, 0.3f, -0.4f}));
  EXPECT_EQ(readBlocks(loop, 1, 7),
            (std::vector<float>{0.5f, 0.1f, -0.2f, 0.3f, -0.4f, 0.5f, 0.1f}));
}

struct RateCase {
  int from;
  int to;
};

TEST(InputLoop, ResamplesToTheServersRateAtTheSamePitchAndLevel) {
  for (const RateCase c :
       {RateCase{44100, 48000}, RateCase{48000, 44100}, RateCase{22050, 96000}}) {
    const double hz = 441.0;
    const std::vector<float> source = fixture::tone(
        hz, 1.0, c.from, 0.5f, [](double p) { return std::sin(2 * std::numbers::pi * p); });
    InputLoop loop(source, c.from);
    loop.prepare(c.to);
    EXPECT_NEAR(static_cast<double>(loop.length()), static_cast<double>(c.to), 2.0)
        << c.from << " -> " << c.to;
    const std::vector<float> played = readBlocks(loop, 1, c.to / 2);
    // Away from the ends, where the resampler's filter sees the cut.
    const auto middle = fixture::slice(played, c.to / 10, c.to * 4 / 10);
    EXPECT_NEAR(fixture::estimateFrequency(middle, c.to), hz, hz * 1e-4)
        << c.from << " -> " << c.to;
    float peak = 0.0f;
    for (float v : middle) {
      peak = std::max(peak, std::fabs(v));
    }
    EXPECT_NEAR(peak, 0.5f, 0.005f) << c.from << " -> " << c.to;
  }
}

TEST(InputLoop, KeepsItsMomentWhenTheRateChanges) {
  // A ramp over one second: the value tells the moment.
  std::vector<float> ramp(48000);
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    ramp[i] = static_cast<float>(i) / 48000.0f;
  }
  InputLoop loop(ramp, 48000);
  loop.prepare(48000);
  readBlocks(loop, 1, 12000);  // a quarter of a second
  loop.prepare(96000);
  float next = 0.0f;
  loop.read(&next, 1);
  EXPECT_NEAR(next, 0.25f, 0.001f);
}

// At a rate change while it plays, the loop resamples in a thread of its
// own: it plays on with the samples it has, then goes on at the same moment
// in the new ones.
TEST(InputLoop, ARateChangeWhilePlayingSwitchesOnceTheNewSamplesAreReady) {
  std::vector<float> ramp(10 * 48000);  // ten seconds: the value tells the moment
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    ramp[i] = static_cast<float>(i) / 48000.0f;
  }
  InputLoop loop(ramp, 48000);
  loop.prepare(48000);
  readBlocks(loop, 1, 48000);  // one second
  loop.prepareLater(96000);
  // Until the switch, the samples go on at 48 kHz, one second per 48000.
  std::int64_t read = 0;
  float last = 0.0f;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (loop.rate() == 48000 && std::chrono::steady_clock::now() < deadline) {
    loop.read(&last, 1);
    ++read;
    if (loop.rate() == 48000) {
      ASSERT_NEAR(last, 1.0f + static_cast<float>(read - 1) / 48000.0f, 1e-4f);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  ASSERT_EQ(loop.rate(), 96000) << "no switch within a minute";
  // The first sample after the switch is the moment reached, now at 96 kHz.
  const float expected = 1.0f + static_cast<float>(read - 1) / 48000.0f;
  EXPECT_NEAR(last, expected, 0.001f);
  float a = 0.0f;
  float b = 0.0f;
  loop.read(&a, 1);
  loop.read(&b, 1);
  EXPECT_NEAR(b - a, 1.0f / 96000.0f, 1e-5f);
}

}  // namespace
