// SPDX-License-Identifier: ISC
// Processing under a strict host: every sample rate and block length a host
// may use, lengths changing from block to block, parameters automated in
// 32-sample sub-blocks and fuzzed. Four instances run in lock-step on the same
// input and events, so each block is checked four ways:
//   a, b  replacing onto two different noise fills: equal, so every sample of
//         the block is overwritten and nothing of the noise survives;
//   c     adding onto zeros: equal to a, as the mix promises;
//   d     adding onto noise: the noise plus a, within rounding.
// Every call is also checked for clean output and untouched guard zones,
// second channel and inputs (torture_host.h).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "torture_host.h"

namespace {

using torture::Buffers;
using torture::Message;
using torture::Mode;
using torture::Plugin;
using torture::Rng;
using torture::Tone;

constexpr float kRates[] = {8000.0f, 22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f, 768000.0f};
constexpr int32 kLengths[] = {0, 1, 2, 17, 64, 511, 4096, 8192};
constexpr std::size_t kLongest = 8192;
constexpr int kBlocksPerSetting = 10;

class Quartet {
public:
  static constexpr int kCount = 4;

  explicit Quartet(std::uint64_t seed) : rng_(seed) {
    for (int k = 0; k < kCount; ++k) {
      plugins_[k] = std::make_unique<Plugin>();
      buffers_[k] = std::make_unique<Buffers>(kLongest);
    }
  }

  template <typename F>
  void each(F f) {
    for (auto& p : plugins_) {
      f(*p);
    }
  }
  void setSampleRate(float rate) {
    each([&](Plugin& p) { p.setSampleRate(rate); });
  }
  void dispatch(int32 opcode, int32 index = 0, intptr value = 0, float opt = 0.0f) {
    each([&](Plugin& p) { p.dispatch(opcode, index, value, nullptr, opt); });
  }
  void setParameter(int32 index, float value) {
    each([&](Plugin& p) { p.setParameter(index, value); });
  }
  void events(const std::vector<Message>& messages) {
    each([&](Plugin& p) { p.events(messages); });
  }

  // One block on all four; answers the output of a.
  std::vector<float> block(int32 frames, Tone& tone) {
    const auto n = static_cast<std::size_t>(frames);
    tone.fill(buffers_[0]->input(0), n);
    torture::fillNoise(buffers_[0]->input(1), n, rng_);
    for (int k = 0; k < kCount; ++k) {
      Buffers& b = *buffers_[k];
      if (k > 0) {
        std::memcpy(b.input(0), buffers_[0]->input(0), n * sizeof(float));
        std::memcpy(b.input(1), buffers_[0]->input(1), n * sizeof(float));
      }
      torture::fillNoise(b.output(0), kLongest, rng_);
      torture::fillNoise(b.output(1), kLongest, rng_);
      if (k == 2) {
        std::fill(b.output(0), b.output(0) + n, 0.0f);
      }
    }
    const std::vector<float> noiseD(buffers_[3]->output(0), buffers_[3]->output(0) + n);
    const Mode modes[kCount] = {Mode::kReplacing, Mode::kReplacing, Mode::kAdding, Mode::kAdding};
    for (int k = 0; k < kCount; ++k) {
      plugins_[k]->run(*buffers_[k], frames, modes[k]);
    }
    const float* a = buffers_[0]->output(0);
    const float* b = buffers_[1]->output(0);
    const float* c = buffers_[2]->output(0);
    const float* d = buffers_[3]->output(0);
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i] || a[i] != c[i]) {
        ADD_FAILURE() << "sample " << i << ": replacing gave " << a[i] << " and " << b[i]
                      << " over two noise fills, adding onto zeros gave " << c[i];
        break;
      }
      const double expected = static_cast<double>(noiseD[i]) + a[i];
      if (std::fabs(d[i] - expected) > 1e-5) {
        ADD_FAILURE() << "sample " << i << ": adding onto " << noiseD[i] << " gave " << d[i]
                      << ", the voices alone are " << a[i];
        break;
      }
    }
    return std::vector<float>(a, a + n);
  }

private:
  Rng rng_;
  std::array<std::unique_ptr<Plugin>, kCount> plugins_;
  std::array<std::unique_ptr<Buffers>, kCount> buffers_;
};

double peak(const std::vector<float>& samples) {
  double p = 0.0;
  for (float s : samples) {
    p = std::max(p, std::fabs(static_cast<double>(s)));
  }
  return p;
}

// What a strict validator does: for each rate and block length, switch on,
// play ten blocks with a note starting and ending in them, switch off. The
// second pass runs warm, on the state the first one left.
TEST(TortureProcessing, EveryRateAndBlockLengthColdAndWarm) {
  Quartet q(1);
  Tone tone(97.0);
  double loudest = 0.0;
  for (const char* pass : {"cold", "warm"}) {
    for (float rate : kRates) {
      q.setSampleRate(rate);
      for (int32 length : kLengths) {
        q.dispatch(effSetBlockSize, 0, length);
        q.dispatch(effMainsChanged, 0, 1);
        for (int block = 0; block < kBlocksPerSetting; ++block) {
          SCOPED_TRACE(std::string(pass) + " pass, rate " + std::to_string(rate) + ", length " +
                       std::to_string(length) + ", block " + std::to_string(block));
          if (block == 0) {
            q.events({torture::noteOn(length / 3, 60, 127), torture::noteOn(length / 2, 67, 90)});
          } else if (block == 5) {
            q.events({torture::noteOff(length / 4, 60), torture::noteOff(length / 4, 67)});
          }
          loudest = std::max(loudest, peak(q.block(length, tone)));
        }
        q.dispatch(effMainsChanged, 0, 0);
      }
    }
  }
  // The notes were heard, at a sane level.
  EXPECT_GT(loudest, 0.01);
  EXPECT_LT(loudest, 4.0);
}

// The host changes the block length, and now and then the rate, from one
// block to the next, with events anywhere inside the blocks.
TEST(TortureProcessing, LengthsAndRatesChangingFromBlockToBlock) {
  Quartet q(2);
  Tone tone(131.0);
  Rng rng(3);
  const int blocks = torture::scaled(600);
  for (int block = 0; block < blocks; ++block) {
    if (rng.below(20) == 0) {
      q.setSampleRate(kRates[rng.below(std::size(kRates))]);
    }
    // Half the blocks take a listed length, half any length up to the longest.
    const int32 length = rng.below(2) == 0 ? kLengths[rng.below(std::size(kLengths))]
                                           : static_cast<int32>(rng.below(kLongest + 1));
    std::vector<Message> messages;
    int32 at = 0;
    for (std::uint32_t e = rng.below(6); e > 0 && length > 0; --e) {
      at += static_cast<int32>(rng.below(static_cast<std::uint32_t>(length - at) + 1));
      if (at >= length) {
        break;
      }
      const int note = 36 + static_cast<int>(rng.below(48));
      messages.push_back(rng.below(3) == 0 ? torture::noteOff(at, note)
                                           : torture::noteOn(at, note, 1 + rng.below(127)));
    }
    q.events(messages);
    SCOPED_TRACE("block " + std::to_string(block) + " of length " + std::to_string(length));
    q.block(length, tone);
  }
}

// Automation as a host records it: parameters set between 32-sample
// sub-blocks. Decay ramps down during a release; once it reaches 0, each
// released voice plays one more sample and then the output is exactly zero.
TEST(TortureProcessing, ParametersAutomatedInThirtyTwoSampleSubBlocks) {
  constexpr int32 kSub = 32;
  Quartet q(4);
  Tone tone(89.0);
  q.setParameter(kDecay, 1.0f);
  q.events({torture::noteOn(0, 57, 127), torture::noteOn(5, 64, 100), torture::noteOn(9, 69, 80)});
  for (int sub = 0; sub < 64; ++sub) {
    SCOPED_TRACE("holding, sub-block " + std::to_string(sub));
    q.setParameter(kDynamics, static_cast<float>(sub) / 63.0f);
    q.block(kSub, tone);
  }
  q.events({torture::noteOff(0, 57), torture::noteOff(0, 64), torture::noteOff(0, 69)});
  constexpr int kRampSteps = 16;
  for (int step = kRampSteps; step >= 0; --step) {
    SCOPED_TRACE("releasing, Decay step " + std::to_string(step));
    q.setParameter(kDecay, static_cast<float>(step) / kRampSteps);
    const std::vector<float> out = q.block(kSub, tone);
    if (step > 0) {
      EXPECT_GT(peak(out), 1e-4) << "the release still sounds while Decay is above 0";
    } else {
      EXPECT_GT(peak({out[0]}), 0.0) << "the first sample after Decay 0 still sounds";
      EXPECT_EQ(peak({out.begin() + 1, out.end()}), 0.0);
    }
  }
  SCOPED_TRACE("after the release");
  EXPECT_EQ(peak(q.block(kSub, tone)), 0.0);
}

// Any 32-bit pattern as a parameter value, set between sub-blocks and read
// back between them: the values read back stay within 0..1, the display
// texts within their 8 characters, and the output clean.
TEST(TortureProcessing, FuzzedParameterValues) {
  constexpr int32 kSub = 32;
  Quartet q(5);
  Tone tone(250.0);
  Rng rng(6);
  Plugin probe;
  const int rounds = torture::scaled(2000);
  for (int round = 0; round < rounds; ++round) {
    const auto index = static_cast<int32>(rng.below(3)) - (rng.below(8) == 0 ? 5 : 0);
    const float value = std::bit_cast<float>(rng.next());
    SCOPED_TRACE("round " + std::to_string(round) + ": parameter " + std::to_string(index) +
                 " set to bits " + std::to_string(std::bit_cast<std::uint32_t>(value)));
    q.setParameter(index, value);
    probe.setParameter(index, value);
    for (int32 p = 0; p < kParameterCount; ++p) {
      const float back = probe.getParameter(p);
      EXPECT_TRUE(back >= 0.0f && back <= 1.0f) << "parameter " << p << " reads " << back;
      char text[64];
      std::memset(text, 0x55, sizeof text);
      probe.dispatch(effGetParamDisplay, p, 0, text);
      EXPECT_LE(std::strlen(text), 8u) << text;
      EXPECT_EQ(text[9], 0x55) << "display text wrote past its 9 bytes";
    }
    if (round % 50 == 0) {
      q.events({torture::noteOn(3, 40 + round % 40, 1 + round % 127)});
    } else if (round % 50 == 25) {
      q.events({torture::noteOff(7, 40 + (round - 25) % 40)});
    }
    q.block(kSub, tone);
  }
}

}  // namespace
