// SPDX-License-Identifier: ISC
// The renderer's host side, seen from plug-ins: a probe plug-in whose
// outputs show the events, blocks and answers it got, and a plug-in from
// outside the project (amsynth, when installed).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "programs/media/smf_writer.h"
#include "render_fixture.h"

namespace {

using fixture::Audio;
using fixture::readAudio;
using fixture::runRenderer;
using fixture::ScratchDir;
using morvel::SmfWriter;

std::string probe(const std::string& variant) {
  return std::string(PROBE_DIR) + "/probe_" + variant + ".so";
}

constexpr int kRate = 48000;
// 96 ticks a quarter note at 120 a minute: one tick is 250 samples at 48 kHz.
constexpr int kTicksPerQuarter = 96;
constexpr int kSamplesPerTick = 250;

struct Sent {
  int tick;
  std::uint8_t status, data1, data2;
};

// Channel messages of several kinds and channels over two tracks, some
// written with running status, one on a block boundary for any block
// length that divides 250.
const std::vector<Sent> kMessages = {
    {1, 0x90, 60, 100},  // note-on, channel 1
    {3, 0xB9, 7, 90},    // volume controller, channel 10
    {4, 0x90, 64, 80},   // running status
    {5, 0x80, 60, 64},   // note-off
    {8, 0xEF, 0, 64},    // pitch bend, channel 16
    {9, 0xC3, 5, 0},     // program change: one data byte
    {10, 0xA0, 64, 30},  // polyphonic pressure
    {12, 0x90, 64, 0},   // note-on with velocity 0
};

std::vector<std::uint8_t> probeSong() {
  SmfWriter writer(1, kTicksPerQuarter);
  writer.beginTrack();
  writer.tempo(0, 500000);
  writer.endTrack();
  writer.beginTrack();
  int tick = 0;
  for (const Sent& m : kMessages) {
    if (m.tick == 3) {
      continue;  // in the other track
    }
    const auto delta = static_cast<std::uint32_t>(m.tick - tick);
    if (m.status == 0xC3) {
      writer.message(delta, {m.status, m.data1}, true);
    } else {
      writer.message(delta, {m.status, m.data1, m.data2}, true);
    }
    tick = m.tick;
  }
  writer.endTrack();
  writer.beginTrack();
  writer.message(3, {0xB9, 7, 90});
  writer.endTrack();
  return writer.bytes();
}

float code(const Sent& m) {
  return static_cast<float>(m.status * 65536 + m.data1 * 256 + m.data2) / 16777216.0f;
}

class ProbeBlocks : public ::testing::TestWithParam<int> {};

TEST_P(ProbeBlocks, EventsReachTheBlockTheyFallInAtTheirSample) {
  const int block = GetParam();
  ScratchDir dir;
  fixture::writeBytes(dir / "song.mid", probeSong());
  // A stereo input whose channels mix to exactly known values.
  constexpr int kInputFrames = 2000;
  std::vector<float> stereo;
  for (int i = 0; i < kInputFrames; ++i) {
    stereo.push_back(static_cast<float>(i % 64) / 64.0f);
    stereo.push_back(0.25f);
  }
  fixture::writeAudio(dir / "in.wav", stereo, 2, kRate);

  const auto run =
      runRenderer({"--plugin", probe("midi"), "--input", "in.wav", "--midi", "song.mid", "--block",
                   std::to_string(block), "--tail", "0", "--quiet"},
                  dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const Audio out = readAudio(dir / "out.wav");
  ASSERT_EQ(out.channels, 4);
  ASSERT_EQ(out.rate, kRate);
  // The MIDI ends after the input: the render lasts to its last event.
  const std::int64_t last = 12 * kSamplesPerTick;
  ASSERT_EQ(out.frames(), last + 1);

  std::vector<float> expected(static_cast<std::size_t>(out.frames()), 0.0f);
  for (const Sent& m : kMessages) {
    expected[static_cast<std::size_t>(m.tick * kSamplesPerTick)] = code(m);
  }
  for (std::int64_t t = 0; t < out.frames(); ++t) {
    ASSERT_EQ(out.at(t, 0), expected[static_cast<std::size_t>(t)]) << "sample " << t;
  }
  // Every block starts where the one before ended and is full length but
  // for the last.
  for (std::int64_t t = 0; t < out.frames(); ++t) {
    const float length =
        t % block == 0 ? static_cast<float>(std::min<std::int64_t>(block, out.frames() - t)) : 0.0f;
    ASSERT_EQ(out.at(t, 1), length) << "sample " << t;
  }
  // The host's answers and settings, in the order the probe writes them.
  const float info[] = {kRate, static_cast<float>(block), kRate, static_cast<float>(block)};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out.at(i, 2), info[i]) << "item " << i;
  }
  // The input, both channels mixed to one, then silence after its end.
  for (std::int64_t t = 0; t < out.frames(); ++t) {
    const float mixed = t < kInputFrames ? (static_cast<float>(t % 64) / 64.0f + 0.25f) / 2 : 0.0f;
    ASSERT_EQ(out.at(t, 3), mixed) << "sample " << t;
  }
}

// Block lengths that put events inside blocks, on block starts (250
// divides every event's sample) and all in one block.
INSTANTIATE_TEST_SUITE_P(BlockLengths, ProbeBlocks, ::testing::Values(1, 7, 250, 256, 8192));

TEST(ProbeHost, AddingCallOnAClearedBufferGivesTheSameFileAsReplacing) {
  ScratchDir dir;
  fixture::writeBytes(dir / "song.mid", probeSong());
  for (const char* call : {"replacing", "adding"}) {
    std::vector<std::string> args = {"--plugin", probe("midi"), "--midi",
                                     "song.mid", "--output",    std::string(call) + ".wav",
                                     "--block",  "100",         "--quiet"};
    if (std::string(call) == "adding") {
      args.push_back("--adding");
    }
    const auto run = runRenderer(args, dir.path());
    ASSERT_EQ(run.status, 0) << call << ": " << run.err;
  }
  EXPECT_EQ(fixture::slurp(dir / "replacing.wav"), fixture::slurp(dir / "adding.wav"));
  EXPECT_GT(readAudio(dir / "adding.wav").frames(), 12 * kSamplesPerTick);
}

TEST(ProbeHost, ABlockWithMoreEventsThanOneListHoldsEndsEarly) {
  // 480 ticks a quarter at 10 ms a quarter: one tick is one sample at 48 kHz.
  constexpr int kEvents = 5000;
  SmfWriter writer(0, 480);
  writer.beginTrack();
  writer.tempo(0, 10000);
  writer.noteOn(0, 0, 60, 1);
  for (int i = 1; i < kEvents; ++i) {
    writer.message(1, {0xB0, 1, static_cast<std::uint8_t>(i % 128)});
  }
  writer.endTrack();
  ScratchDir dir;
  fixture::writeBytes(dir / "dense.mid", writer.bytes());
  const auto run = runRenderer({"--plugin", probe("midi"), "--midi", "dense.mid", "--rate", "48000",
                                "--block", "8192", "--tail", "0", "--quiet"},
                               dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const Audio out = readAudio(dir / "out.wav");
  ASSERT_EQ(out.frames(), kEvents);
  // One list holds 4096 events: the first block ends at the 4097th.
  EXPECT_EQ(out.at(0, 1), 4096.0f);
  EXPECT_EQ(out.at(4096, 1), static_cast<float>(kEvents - 4096));
  for (int i = 1; i < kEvents; ++i) {
    ASSERT_EQ(out.at(i, 0), code({i, 0xB0, 1, static_cast<std::uint8_t>(i % 128)}))
        << "event " << i;
  }
}

TEST(ProbeHost, NoMidiReachesAPluginThatNeverAsksForIt) {
  ScratchDir dir;
  fixture::writeBytes(dir / "song.mid", probeSong());
  const auto run = runRenderer({"--plugin", probe("deaf"), "--midi", "song.mid", "--rate", "48000",
                                "--tail", "0", "--quiet"},
                               dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("never asked for MIDI"), std::string::npos) << run.err;
  const Audio out = readAudio(dir / "out.wav");
  ASSERT_EQ(out.frames(), 12 * kSamplesPerTick + 1);
  const std::vector<float> events = out.channel(0);
  EXPECT_TRUE(std::all_of(events.begin(), events.end(), [](float v) { return v == 0.0f; }));
}

TEST(ProbeHost, VstPluginMainIsPreferredToMain) {
  // This variant's `main` answers null; only `VSTPluginMain` creates an effect.
  ScratchDir dir;
  fixture::writeBytes(dir / "song.mid", probeSong());
  const auto run = runRenderer({"--plugin", probe("vst24"), "--midi", "song.mid", "--rate", "48000",
                                "--tail", "0", "--quiet"},
                               dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const Audio out = readAudio(dir / "out.wav");
  ASSERT_EQ(out.frames(), 12 * kSamplesPerTick + 1);
  EXPECT_EQ(out.at(kSamplesPerTick, 0), code(kMessages[0]));
}

TEST(ProbeHost, PluginsThatCannotBeUsedEndTheRunWithStatus3) {
  ScratchDir dir;
  fixture::writeBytes(dir / "song.mid", probeSong());
  fixture::writeBytes(dir / "text.so", {'h', 'e', 'l', 'l', 'o', '\n'});
  struct Case {
    std::string plugin;
    std::string message;
  };
  const Case cases[] = {
      {probe("null"), "answered null"},
      {probe("noentry"), "exports neither VSTPluginMain nor main"},
      {dir / "text.so", "cannot load the plug-in"},
      {dir / "missing.so", "cannot load the plug-in"},
  };
  for (const Case& c : cases) {
    const auto run =
        runRenderer({"--plugin", c.plugin, "--midi", "song.mid", "--quiet"}, dir.path());
    EXPECT_EQ(run.status, 3) << c.plugin << ": " << run.err;
    EXPECT_NE(run.err.find(c.plugin + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.wav")) << c.plugin;
    EXPECT_EQ(dir.entries().size(), 2u) << c.plugin << " left files behind";
  }
}

// A plug-in nobody here wrote: amsynth's VST build plays a held A4 at 440 Hz.
TEST(OutsidePlugin, AmsynthPlaysAHeldNoteAtItsPitch) {
  const std::string amsynth = "/usr/lib/vst/amsynth_vst.so";
  if (!std::filesystem::exists(amsynth)) {
    GTEST_SKIP() << amsynth << " is not installed";
  }
  if (!fixture::emulatorCommand().empty()) {
    GTEST_SKIP() << amsynth << " is built for this machine, not for the emulated target";
  }
  ScratchDir dir;
  SmfWriter writer(0, kTicksPerQuarter);
  writer.beginTrack();
  writer.noteOn(0, 0, 69, 100);
  writer.noteOff(kTicksPerQuarter, 0, 69);  // half a second
  writer.endTrack();
  fixture::writeBytes(dir / "a4.mid", writer.bytes());
  const auto run = runRenderer(
      {"--plugin", amsynth, "--midi", "a4.mid", "--rate", "48000", "--tail", "0.2", "--quiet"},
      dir.path(), true);
  ASSERT_EQ(run.status, 0) << run.err;
  const Audio out = readAudio(dir / "out.wav");
  ASSERT_GE(out.frames(), kRate / 2);
  // The middle of the note, past its attack.
  const double hz =
      fixture::estimateFrequency(fixture::slice(out.channel(0), kRate / 10, kRate * 4 / 10), kRate);
  EXPECT_NEAR(hz, 440.0, 0.5);

  // It has no audio input: an input given to it is said to be ignored.
  fixture::writeAudio(dir / "tone.wav", std::vector<float>(kRate / 2, 0.25f), 1, kRate);
  const auto withInput =
      runRenderer({"--plugin", amsynth, "--midi", "a4.mid", "--input", "tone.wav", "--tail", "0.2",
                   "--quiet", "--output", "with-input.wav"},
                  dir.path(), true);
  ASSERT_EQ(withInput.status, 0) << withInput.err;
  EXPECT_NE(withInput.err.find("morvel-render: warning: " + amsynth +
                               " has no audio input: the input tone.wav is ignored"),
            std::string::npos)
      << withInput.err;
}

}  // namespace
