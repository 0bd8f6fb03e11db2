// SPDX-License-Identifier: ISC
// One live cycle through a probe plug-in that writes what it was given:
// every MIDI message at its frame, the cycle split at mapped controllers
// with the parameter changed right there, the input passed at the same
// offsets, and the adding call on cleared buffers.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "programs/live/live_cycle.h"
#include "programs/plugin_hosting/plugin_host.h"

namespace {

using morvel::CycleEvent;
using morvel::LiveCycle;
using morvel::PluginHost;

constexpr int kFrames = 256;
constexpr int kProbeOutputs = 5;  // with parameters: MIDI, block lengths, info, input, parameter

CycleEvent event(std::uint32_t frame, std::uint8_t status, std::uint8_t a, std::uint8_t b) {
  return CycleEvent{frame, 3, {status, a, b}};
}

// What the probe writes for a MIDI message.
float code(const CycleEvent& e) {
  return static_cast<float>(e.bytes[0] * 65536 + e.bytes[1] * 256 + e.bytes[2]) / 16777216.0f;
}

struct Probe {
  PluginHost host{PROBE_PARAMS_PLUGIN, "test"};
  std::array<std::vector<float>, kProbeOutputs> out;
  std::vector<float> in = std::vector<float>(kFrames);
  Probe() {
    host.start(48000, kFrames);
    host.switchOn();
    for (int i = 0; i < kFrames; ++i) {
      in[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
    }
  }
  void run(LiveCycle& cycle, const std::vector<CycleEvent>& events, float fill = 0.0f) {
    float* outputs[kProbeOutputs];
    for (int c = 0; c < kProbeOutputs; ++c) {
      out[static_cast<std::size_t>(c)].assign(kFrames, fill);
      outputs[c] = out[static_cast<std::size_t>(c)].data();
    }
    float* inputs[] = {in.data()};
    cycle.run(inputs, outputs, kFrames, events.data(), static_cast<int>(events.size()));
  }
  // Frames where output `c` is not zero, with their values.
  std::vector<std::pair<int, float>> marks(int c) const {
    std::vector<std::pair<int, float>> found;
    for (int i = 0; i < kFrames; ++i) {
      const float v = out[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)];
      if (v != 0.0f) {
        found.emplace_back(i, v);
      }
    }
    return found;
  }
};

using Marks = std::vector<std::pair<int, float>>;

struct CycleCase {
  const char* name;
  std::vector<CycleEvent> events;
  Marks midi;        // output 0: messages at their frames
  Marks blocks;      // output 1: the process calls' first frames and lengths
  Marks parameters;  // output 4: 1 + index + value / 2 where a parameter changed
};

TEST(LiveCycle, MessagesLandAtTheirFramesAndControllersSplitTheCycle) {
  const CycleEvent noteOn = event(17, 0x90, 60, 100);
  const CycleEvent at64 = event(64, 0x90, 64, 90);
  const CycleEvent modWheel = event(64, 0xB0, 1, 127);   // mapped to dynamics
  const CycleEvent breath = event(200, 0xB0, 2, 0);      // mapped to decay
  const CycleEvent expression = event(30, 0xB0, 11, 5);  // not mapped: passed on
  const CycleEvent late = event(999, 0x80, 60, 0);       // beyond the cycle: its last frame
  const CycleEvent allOff = event(0, 0xB0, 123, 0);
  const CycleEvent sysex{5, 3, {0xF0, 0x7E, 0xF7}};  // no room for it in the event list
  const CycleCase cases[] = {
      {"plain",
       {allOff, noteOn, late},
       {{0, code(allOff)}, {17, code(noteOn)}, {255, code(late)}},
       {{0, 256.0f}},
       {}},
      {"unmapped controller", {expression}, {{30, code(expression)}}, {{0, 256.0f}}, {}},
      {"controller splits, message at the same frame before and after it",
       {noteOn, at64, modWheel, event(64, 0x90, 67, 80)},
       {{17, code(noteOn)}, {64, code(at64) + code(event(64, 0x90, 67, 80))}},
       {{0, 64.0f}, {64, 192.0f}},
       {{64, 1.5f}}},
      {"two controllers",
       {modWheel, breath},
       {},
       {{0, 64.0f}, {64, 136.0f}, {200, 56.0f}},
       {{64, 1.5f}, {200, 2.0f}}},
      {"controller at the first frame", {event(0, 0xB1, 2, 127)}, {}, {{0, 256.0f}}, {{0, 2.5f}}},
      {"system exclusive dropped", {sysex, noteOn}, {{17, code(noteOn)}}, {{0, 256.0f}}, {}},
  };
  for (const CycleCase& c : cases) {
    Probe probe;
    LiveCycle cycle(probe.host, {{1, morvel::kDynamicsParameter}, {2, morvel::kDecayParameter}},
                    false);
    probe.run(cycle, c.events);
    EXPECT_EQ(probe.marks(0), c.midi) << c.name;
    EXPECT_EQ(probe.marks(1), c.blocks) << c.name;
    EXPECT_EQ(probe.marks(4), c.parameters) << c.name;
    EXPECT_EQ(probe.out[3], probe.in) << c.name << ": the input reached the wrong frames";
  }
}

TEST(LiveCycle, AddingCallGetsClearedBuffers) {
  Probe probe;
  LiveCycle cycle(probe.host, {{1, morvel::kDynamicsParameter}}, true);
  probe.run(cycle, {event(40, 0xB0, 1, 0)}, 7.0f);
  EXPECT_EQ(probe.marks(1), (Marks{{0, 40.0f}, {40, 216.0f}}));
  EXPECT_EQ(probe.marks(4), (Marks{{40, 1.0f}}));
  EXPECT_EQ(probe.out[3], probe.in);
}

TEST(LiveCycle, CountsKeysHeldAcrossCycles) {
  Probe probe;
  LiveCycle cycle(probe.host, {}, false);
  probe.run(cycle, {event(0, 0x90, 60, 100), event(1, 0x90, 64, 100), event(2, 0x91, 60, 100)});
  EXPECT_EQ(cycle.notesHeld(), 3);
  probe.run(cycle, {event(0, 0x80, 64, 0), event(3, 0x90, 60, 0)});  // velocity 0 is an off
  EXPECT_EQ(cycle.notesHeld(), 1);
  probe.run(cycle, {event(0, 0x90, 72, 1), event(5, 0xB1, 123, 0)});  // all notes off, channel 2
  EXPECT_EQ(cycle.notesHeld(), 1);
  probe.run(cycle, {event(0, 0xB0, 120, 0)});  // all sound off, channel 1
  EXPECT_EQ(cycle.notesHeld(), 0);
}

// After a rate change the plug-in starts afresh: the keys still down are
// played again at the next cycle's first frame, with their velocities, and
// only once; released keys are not.
TEST(LiveCycle, KeysStillDownArePlayedAgainAfterAReplay) {
  Probe probe;
  LiveCycle cycle(probe.host, {}, false);
  probe.run(cycle, {event(0, 0x90, 60, 100), event(1, 0x91, 64, 33), event(2, 0x90, 67, 90),
                    event(9, 0x80, 67, 0)});
  cycle.replayHeldNotes();
  probe.run(cycle, {event(7, 0x90, 72, 5)});
  // Messages at one frame: the probe adds up their codes there.
  const Marks midi = probe.marks(0);
  ASSERT_FALSE(midi.empty());
  EXPECT_EQ(midi.front().first, 0);
  EXPECT_FLOAT_EQ(midi.front().second,
                  code(event(0, 0x90, 60, 100)) + code(event(0, 0x91, 64, 33)));
  EXPECT_EQ(midi.back(), (std::pair<int, float>{7, code(event(7, 0x90, 72, 5))}));
  EXPECT_EQ(midi.size(), 2u);
  probe.run(cycle, {});
  EXPECT_TRUE(probe.marks(0).empty()) << "played again a second time";
}

// After a replay the output fades in from silence over the frames asked,
// across cycles, and is left alone afterwards; without a fade it is untouched.
TEST(LiveCycle, AReplayFadesTheOutputInOverTheFramesAsked) {
  constexpr int kInput = 3;  // the probe's output that passes the input through
  for (const int fade : {0, 100, 300}) {
    Probe probe;
    LiveCycle cycle(probe.host, {}, false);
    probe.run(cycle, {event(0, 0x90, 60, 100)});
    cycle.replayHeldNotes(fade);
    for (int pass = 0; pass < 3; ++pass) {
      probe.run(cycle, {});
      for (int i = 0; i < kFrames; ++i) {
        const int since = pass * kFrames + i;
        const double gain = since < fade ? static_cast<double>(since) / fade : 1.0;
        const float expected = static_cast<float>(probe.in[static_cast<std::size_t>(i)] * gain);
        ASSERT_EQ(probe.out[kInput][static_cast<std::size_t>(i)], expected)
            << "fade " << fade << ", frame " << since;
      }
    }
  }
}

}  // namespace
