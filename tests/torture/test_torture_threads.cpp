// SPDX-License-Identifier: ISC
// Threads as hosts use them. Run under ThreadSanitizer by
// the threads stage, where any data race fails the run.
//   - The interface thread sets both parameters while the audio thread
//     processes: the parameter fields are relaxed atomics, so this is no race.
//   - Instances share no state: eight sessions on two threads give the same
//     output, bit for bit, as the same sessions run one at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "torture_host.h"

namespace {

using torture::Buffers;
using torture::Mode;
using torture::Plugin;
using torture::Rng;
using torture::Tone;

TEST(TortureThreads, ParametersSetFromTheInterfaceThreadWhileTheAudioThreadPlays) {
  constexpr int kBlocks = 500;
  constexpr int32 kFrames = 32;
  constexpr int kChanges = 500;
  Plugin plugin;
  std::atomic<bool> playing{false};
  std::thread audio([&] {
    Buffers buffers(kFrames);
    Tone tone(73.0);
    playing.store(true);
    for (int b = 0; b < kBlocks; ++b) {
      if (b % 50 == 0) {
        plugin.events({torture::noteOn(b % kFrames, 50 + b / 50, 110)});
      } else if (b % 50 == 40) {
        plugin.events({torture::noteOff(3, 50 + b / 50)});
      }
      tone.fill(buffers.input(0), kFrames);
      plugin.run(buffers, kFrames, b % 2 == 0 ? Mode::kReplacing : Mode::kAdding);
    }
  });
  std::thread interface([&] {
    while (!playing.load()) {
      std::this_thread::yield();
    }
    char text[64];
    for (int i = 0; i < kChanges; ++i) {
      plugin.setParameter(kDynamics, static_cast<float>(i % 101) / 100.0f);
      plugin.setParameter(kDecay, static_cast<float>((i * 7) % 101) / 100.0f);
      // Reading back and showing the values touches the same fields.
      EXPECT_LE(plugin.getParameter(kDecay), 1.0f);
      plugin.dispatch(effGetParamDisplay, kDecay, 0, text);
      std::this_thread::yield();
    }
  });
  audio.join();
  interface.join();
  EXPECT_EQ(plugin.getParameter(kDynamics), static_cast<float>((kChanges - 1) % 101) / 100.0f);
}

// One reproducible session: its own rate, input pitch, notes, parameter
// changes and block lengths, all drawn from its seed.
class Session {
public:
  explicit Session(std::uint64_t seed)
      : rng_(seed),
        plugin_(std::make_unique<Plugin>(kRates[seed % std::size(kRates)])),
        buffers_(std::make_unique<Buffers>(kLongest)),
        tone_(40.0 + 37.0 * static_cast<double>(seed)) {}

  void block() {
    const auto frames = static_cast<int32>(rng_.below(kLongest + 1));
    const int note = 40 + static_cast<int>(rng_.below(40));
    switch (rng_.below(4)) {
    case 0:
      plugin_->events({torture::noteOn(static_cast<int32>(rng_.below(64)), note, 100)});
      break;
    case 1:
      plugin_->events({torture::noteOff(0, note)});
      break;
    case 2:
      plugin_->setParameter(static_cast<int32>(rng_.below(2)), rng_.uniform(0.0f, 1.0f));
      break;
    default:
      break;
    }
    tone_.fill(buffers_->input(0), static_cast<std::size_t>(frames));
    plugin_->run(*buffers_, frames, Mode::kReplacing);
    output_.insert(output_.end(), buffers_->output(0), buffers_->output(0) + frames);
  }
  const std::vector<float>& output() const { return output_; }

private:
  static constexpr float kRates[] = {22050.0f, 44100.0f, 48000.0f, 96000.0f};
  static constexpr std::size_t kLongest = 700;
  Rng rng_;
  std::unique_ptr<Plugin> plugin_;
  std::unique_ptr<Buffers> buffers_;
  Tone tone_;
  std::vector<float> output_;
};

TEST(TortureThreads, EightInstancesOnTwoThreadsMatchTheSameSessionsRunAlone) {
  constexpr int kSessions = 8;
  const int blocks = torture::scaled(150, 3);
  std::vector<std::vector<float>> alone;
  for (int s = 0; s < kSessions; ++s) {
    Session session(static_cast<std::uint64_t>(s));
    for (int b = 0; b < blocks; ++b) {
      session.block();
    }
    alone.push_back(session.output());
  }

  std::vector<std::unique_ptr<Session>> sessions;
  for (int s = 0; s < kSessions; ++s) {
    sessions.push_back(std::make_unique<Session>(static_cast<std::uint64_t>(s)));
  }
  // Each thread plays four sessions, a block of each in turn.
  auto play = [&](int first) {
    for (int b = 0; b < blocks; ++b) {
      for (int s = first; s < kSessions; s += 2) {
        sessions[s]->block();
      }
    }
  };
  std::thread even(play, 0);
  std::thread odd(play, 1);
  even.join();
  odd.join();
  for (int s = 0; s < kSessions; ++s) {
    ASSERT_EQ(sessions[s]->output().size(), alone[s].size());
    for (std::size_t i = 0; i < alone[s].size(); ++i) {
      ASSERT_EQ(torture::bitsOf(sessions[s]->output()[i]), torture::bitsOf(alone[s][i]))
          << "session " << s << ", sample " << i;
    }
  }
}

}  // namespace
