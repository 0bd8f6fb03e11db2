// SPDX-License-Identifier: ISC
// The LV2 plug-in against the instrument driven as a VST host drives it: the
// same events, controls and rates must leave the same state and give the
// same output bits; plus what only LV2 has (ports, features, re-activation).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "event_list.h"
#include "instrument/clean_voices.h"
#include "instrument/cycle_synth.h"
#include "lv2/lv2_plugin.h"
#include "lv2_fixture.h"

namespace {

using lv2test::Plugin;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

intptr plainHost(AEffect*, int32 opcode, int32, intptr, void*, float) {
  return opcode == audioMasterVersion ? 2400 : opcode == audioMasterWantMidi ? 1 : 0;
}

// The instrument as a VST host drives it: rate, both parameters (as hosts
// restore them when a session opens), switched on; with the clean voices,
// which the LV2 build plays.
std::unique_ptr<CycleSynthEffect> vstInstrument(float rate, float dynamics = 0.1f,
                                                float decay = 0.2f) {
  auto synth = std::make_unique<CycleSynthEffect>(plainHost);
  synth->setSampleRate(rate);
  synth->setCleanVoices(true);
  synth->setParameter(kDynamics, dynamics);
  synth->setParameter(kDecay, decay);
  synth->resume();
  return synth;
}

// A pitched input with some overtones, so that cycles are captured.
void fillInput(float* in, int32 count, int32 start) {
  for (int32 i = 0; i < count; ++i) {
    const double t = (start + i) / 150.0;
    in[i] = static_cast<float>(0.4 * std::sin(6.283185307179586 * t) +
                               0.2 * std::sin(3 * 6.283185307179586 * t));
  }
}

// Plays the VST instrument one replacing block.
std::vector<float> vstBlock(CycleSynthEffect& synth, int32 frames, int32 start) {
  std::vector<float> in(frames);
  std::vector<float> out(frames, 12345.0f);
  fillInput(in.data(), frames, start);
  float* ins[] = {in.data()};
  float* outs[] = {out.data()};
  synth.processReplacing(ins, outs, frames);
  return out;
}

// Plays the LV2 instance one block of the same input.
std::vector<float> lv2Block(Plugin& plugin, int32 frames, int32 start) {
  fillInput(plugin.input.data(), frames, start);
  std::fill(plugin.output.begin(), plugin.output.end(), 12345.0f);
  plugin.run(static_cast<std::uint32_t>(frames));
  return {plugin.output.begin(), plugin.output.begin() + frames};
}

void expectSameBits(const std::vector<float>& expected, const std::vector<float>& got,
                    const std::string& what) {
  ASSERT_EQ(expected.size(), got.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(bitsOf(expected[i]), bitsOf(got[i])) << what << ", sample " << i;
  }
}

void expectSameQueueAndVoices(CycleSynthEffect& expected, CycleSynthEffect& got,
                              const std::string& what) {
  ASSERT_EQ(expected.noteQueueCount, got.noteQueueCount) << what;
  for (int32 i = 0; i < expected.noteQueueCount; ++i) {
    EXPECT_EQ(expected.noteQueue[i].deltaFrames, got.noteQueue[i].deltaFrames) << what << " " << i;
    EXPECT_EQ(expected.noteQueue[i].note, got.noteQueue[i].note) << what << " " << i;
    EXPECT_EQ(expected.noteQueue[i].velocity, got.noteQueue[i].velocity) << what << " " << i;
    EXPECT_EQ(expected.noteQueue[i].kind, got.noteQueue[i].kind) << what << " " << i;
    EXPECT_EQ(expected.noteQueue[i].channel, got.noteQueue[i].channel) << what << " " << i;
  }
  CleanVoices* want = expected.cleanVoices();
  CleanVoices* have = got.cleanVoices();
  ASSERT_EQ(want == nullptr, have == nullptr) << what;
  for (int32 v = 0; want != nullptr && v < kVoiceCount; ++v) {
    EXPECT_EQ(want->voiceNote(v), have->voiceNote(v)) << what << ", clean voice " << v;
    EXPECT_EQ(want->voiceReleased(v), have->voiceReleased(v)) << what << ", clean voice " << v;
    EXPECT_EQ(want->voiceIncrement(v), have->voiceIncrement(v)) << what << ", clean voice " << v;
    EXPECT_EQ(bitsOf(want->voiceAmplitude(v)), bitsOf(have->voiceAmplitude(v)))
        << what << ", clean voice " << v;
  }
  for (int32 v = 0; v < kVoiceCount; ++v) {
    EXPECT_EQ(expected.voices[v].note, got.voices[v].note) << what << ", voice " << v;
    EXPECT_EQ(expected.voices[v].released, got.voices[v].released) << what << ", voice " << v;
    EXPECT_EQ(bitsOf(expected.voices[v].amplitude), bitsOf(got.voices[v].amplitude))
        << what << ", voice " << v;
  }
}

// ---- Controls -------------------------------------------------------------------

// Decay in seconds reaches the instrument as seconds / 5, the value a VST host
// passes; both builds then hold the same seconds and release coefficient.
TEST(Lv2Controls, DecaySecondsGiveTheVstBuildsRelease) {
  struct Case {
    float seconds;
    const char* why;
  };
  const Case cases[] = {
      {1.0f, "default"},    {0.0f, "no release"},          {5.0f, "longest"},
      {0.15f, "5 x 0.03f"}, {1.85f, "5 x 0.37f"},          {0.5f, "half a second"},
      {7.0f, "beyond 5 s"}, {-1.0f, "negative"},           {kNaN, "not a number"},
      {1e-30f, "tiny"},     {3.3333333f, "a third of 10"}, {4.9999995f, "just below 5"},
  };
  for (const Case& c : cases) {
    Plugin plugin;
    plugin.decaySeconds = c.seconds;
    lv2Block(plugin, 16, 0);
    auto vst = vstInstrument(44100.0f, 0.1f, c.seconds / 5.0f);
    EXPECT_EQ(bitsOf(vst->decaySeconds), bitsOf(plugin.synth().decaySeconds)) << c.why;
    EXPECT_EQ(bitsOf(vst->decayCoefficient), bitsOf(plugin.synth().decayCoefficient)) << c.why;
  }
}

// What a VST host sets as v, an LV2 host sets as the seconds the VST build
// shows for it (5 v): the release is the same, bit for bit, across the range.
TEST(Lv2Controls, EveryVstDecayValueHasItsSecondsOnThePort) {
  Plugin plugin;
  CycleSynthEffect vst(plainHost);
  constexpr int kSteps = 4096;
  for (int k = 0; k <= kSteps; ++k) {
    // Grid points and the floats just above them, which need not be
    // seconds / 5 of any float (0.03f is not).
    float v = static_cast<float>(k) / kSteps;
    for (int up = 0; up < k % 7; ++up) {
      v = std::nextafter(v, 2.0f);
    }
    const float seconds = 5.0f * v;
    vst.setParameter(kDecay, v);
    plugin.decaySeconds = seconds;
    plugin.run(1);
    ASSERT_EQ(bitsOf(vst.decaySeconds), bitsOf(plugin.synth().decaySeconds)) << "v " << v;
    ASSERT_EQ(bitsOf(vst.decayCoefficient), bitsOf(plugin.synth().decayCoefficient)) << "v " << v;
  }
}

// The first block applies both controls, so the release is worked out for
// the rate the host gave instantiate, not for the instrument's initial rate.
TEST(Lv2Controls, FirstBlockWorksOutTheReleaseForTheInstanceRate) {
  for (double rate : {44100.0, 48000.0, 96000.0, 22050.0}) {
    Plugin plugin(rate);
    lv2Block(plugin, 32, 0);
    auto vst = vstInstrument(static_cast<float>(rate));
    EXPECT_EQ(bitsOf(vst->decayCoefficient), bitsOf(plugin.synth().decayCoefficient)) << rate;
    EXPECT_EQ(bitsOf(vst->dynamics), bitsOf(plugin.synth().dynamics)) << rate;
  }
  // At 44.1 kHz that is the instrument's initial state, bit for bit.
  Plugin plugin;
  lv2Block(plugin, 32, 0);
  EXPECT_EQ(bitsOf(plugin.synth().decayCoefficient), 0x3f7ff5bcU);
}

// A control that keeps its value calls nothing: a release coefficient planted
// in the instrument survives blocks until Decay moves, and Dynamics likewise.
TEST(Lv2Controls, OnlyControlsThatChangedAreApplied) {
  Plugin plugin;
  lv2Block(plugin, 8, 0);
  constexpr float kPlanted = 0.5f;
  plugin.synth().decayCoefficient = kPlanted;
  plugin.synth().dynamics = kPlanted;
  for (int block = 0; block < 3; ++block) {
    lv2Block(plugin, 8, 8 * block);
  }
  EXPECT_EQ(plugin.synth().decayCoefficient.load(), kPlanted);
  EXPECT_EQ(plugin.synth().dynamics.load(), kPlanted);

  plugin.decaySeconds = 2.0f;
  lv2Block(plugin, 8, 0);
  EXPECT_NE(plugin.synth().decayCoefficient.load(), kPlanted);
  EXPECT_EQ(plugin.synth().decaySeconds.load(), 2.0f);
  EXPECT_EQ(plugin.synth().dynamics.load(), kPlanted) << "Dynamics did not change";

  plugin.dynamics = 0.7f;
  lv2Block(plugin, 8, 0);
  EXPECT_EQ(plugin.synth().dynamics.load(), 0.7f);

  // A NaN on the port is one value like any other: applied once, not every block.
  plugin.dynamics = kNaN;
  lv2Block(plugin, 8, 0);
  EXPECT_EQ(plugin.synth().dynamics.load(), 0.0f);
  plugin.synth().dynamics = kPlanted;
  lv2Block(plugin, 8, 0);
  EXPECT_EQ(plugin.synth().dynamics.load(), kPlanted);
}

// ---- Events ---------------------------------------------------------------------

struct Message {
  std::int64_t frames;
  std::vector<std::uint8_t> bytes;
  bool midi = true;  // false: an atom of another type with the same bytes
};

struct EventCase {
  const char* name;
  std::vector<Message> messages;
};

// `messages` between a note-on at the first frame and its note-off at the last.
std::vector<Message> withNote(const std::vector<Message>& messages) {
  std::vector<Message> all = {{0, {0x90, 62, 100}}};
  all.insert(all.end(), messages.begin(), messages.end());
  all.push_back({255, {0x80, 62, 0}});
  return all;
}

std::vector<EventCase> eventCases() {
  std::vector<Message> bends;
  for (int i = 0; i < 40; ++i) {
    bends.push_back({i % 256, {0xE0, static_cast<std::uint8_t>(i % 128), 64}});
    bends.push_back({i % 256, {0xB0, 7, static_cast<std::uint8_t>(i % 128)}});
  }
  std::sort(bends.begin(), bends.end(),
            [](const Message& a, const Message& b) { return a.frames < b.frames; });
  return {
      {"notes on two channels, at 0 and the last frame",
       {{0, {0x90, 60, 100}}, {5, {0x9F, 64, 90}}, {40, {0x80, 60, 64}}, {255, {0x90, 67, 1}}}},
      {"note-on with velocity 0 and a masked note byte",
       {{3, {0x90, 60, 100}}, {9, {0x90, 60, 0}}, {12, {0x90, 0xBC, 0xFF}}}},
      {"controllers 121 and 7 change nothing",
       {{1, {0x90, 50, 80}}, {2, {0xB0, 121, 0}}, {3, {0xB0, 7, 100}}}},
      {"40 pitch bends and 40 volume changes around notes", withNote(bends)},
      {"aftertouch, program change, pressure and system messages",
       {{0, {0xA0, 60, 10}},
        {1, {0xC0, 5, 0}},
        {2, {0xD0, 50, 0}},
        {3, {0xF8, 0, 0}},
        {4, {0x90, 61, 70}}}},
  };
}

// Hands the messages to a VST instrument as a host's event list and to the
// LV2 instance as an atom sequence: queue, voices and output must agree.
// (All Notes Off, which the LV2 plug-in applies at its own frame, and lists
// longer than the instrument's queue: test_note_intake.cpp.)
TEST(Lv2Events, HandedOverExactlyAsAVstHostWould) {
  constexpr int32 kFrames = 256;
  for (const EventCase& c : eventCases()) {
    Plugin plugin;
    auto vst = vstInstrument(44100.0f);
    // Some sound first, so that releases have voices to act on.
    plugin.noteOn(0, 48);
    plugin.noteOn(0, 55);
    lv2Block(plugin, kFrames, 0);
    EventList warmUp({{0, 0x90, 48, 100}, {0, 0x90, 55, 100}});
    vst->processEvents(warmUp.get());
    vstBlock(*vst, kFrames, 0);

    std::vector<Midi> list;
    for (const Message& m : c.messages) {
      plugin.events.add(m.frames, m.midi ? plugin.midi : plugin.map(LV2_ATOM__Int), m.bytes);
      list.push_back({static_cast<int32>(m.frames), m.bytes[0], m.bytes[1], m.bytes[2]});
    }
    EventList events(list);
    vst->processEvents(events.get());
    const std::vector<float> expected = vstBlock(*vst, kFrames, kFrames);
    const std::vector<float> got = lv2Block(plugin, kFrames, kFrames);
    expectSameQueueAndVoices(*vst, plugin.synth(), c.name);
    expectSameBits(expected, got, c.name);
  }
}

// ---- Runs with more events than one list holds ----------------------------------
// (More cases, through the web page's interface too: test_note_intake.cpp.)

// A full queue at the run's last frame: what does not fit acts at that frame
// too, in this run; nothing waits for the next.
TEST(Lv2LongLists, AFullQueueAtTheLastFrameStillActsInTheRun) {
  Plugin plugin;
  for (int i = 0; i < 130; ++i) {
    plugin.events.add(63, plugin.midi,
                      {static_cast<std::uint8_t>(i < 120 ? 0x90 : 0x80),
                       static_cast<std::uint8_t>(i < 120 ? 30 + i % 8 : 30 + (i - 120) % 8), 70});
  }
  lv2Block(plugin, 64, 0);
  EXPECT_EQ(plugin.synth().noteQueueReadPos, plugin.synth().noteQueueCount);
  for (int32 v = 0; v < kVoiceCount; ++v) {
    EXPECT_TRUE(plugin.synth().cleanVoices()->voiceReleased(v)) << "voice " << v;
  }
}

// A run of no samples renders nothing, and its events act at once, where the
// next run starts: the same bits as if they had come with it.
TEST(Lv2LongLists, EventsOfARunOfNoSamplesActWhereTheNextRunStarts) {
  Plugin plugin;
  Plugin reference;
  lv2Block(plugin, 64, 0);
  lv2Block(reference, 64, 0);
  plugin.noteOn(0, 60);
  plugin.noteOn(5, 67, 80);
  plugin.events.add(2, plugin.map(LV2_ATOM__Int), {0x90, 61, 100, 0});
  plugin.run(0);
  reference.noteOn(0, 60);
  reference.noteOn(0, 67, 80);
  for (int32 block = 1; block < 4; ++block) {
    expectSameBits(lv2Block(reference, 64, 64 * block), lv2Block(plugin, 64, 64 * block),
                   "block " + std::to_string(block));
  }
  EXPECT_EQ(plugin.synth().voices[0].note, reference.synth().voices[0].note);
}

// Atoms of other types, and MIDI atoms too short for a note, are not MIDI
// notes even when their bytes look like one.
TEST(Lv2Events, OnlyWholeMidiMessagesCount) {
  Plugin plugin;
  plugin.events.add(0, plugin.map(LV2_ATOM__Int), {0x90, 60, 100, 0});
  plugin.events.add(1, plugin.midi, {0x90, 60});
  plugin.events.add(2, plugin.midi, {});
  plugin.events.add(3, plugin.midi, {0xB0, 123});
  plugin.events.add(4, plugin.midi, {0x90, 61, 90});
  plugin.synth().voices[3].released = false;
  lv2Block(plugin, 64, 0);
  ASSERT_EQ(plugin.synth().noteQueueCount, 1);
  EXPECT_EQ(plugin.synth().noteQueue[0].note, 61);
  EXPECT_EQ(plugin.synth().noteQueue[0].deltaFrames, 4);
  EXPECT_FALSE(plugin.synth().voices[3].released) << "a two-byte controller released the voices";
}

// Times outside the block are a host's mistake; they take effect at the
// block's first or last sample, so every event of the block is applied in it.
TEST(Lv2Events, TimesOutsideTheBlockAreClampedIntoIt) {
  Plugin plugin;
  plugin.noteOn(-40, 60);
  plugin.noteOn(3, 64);
  plugin.noteOn(std::int64_t{1} << 40, 67);
  lv2Block(plugin, 32, 0);
  ASSERT_EQ(plugin.synth().noteQueueCount, 3);
  EXPECT_EQ(plugin.synth().noteQueue[0].deltaFrames, 0);
  EXPECT_EQ(plugin.synth().noteQueue[1].deltaFrames, 3);
  EXPECT_EQ(plugin.synth().noteQueue[2].deltaFrames, 31);
  EXPECT_EQ(plugin.synth().noteQueueReadPos, 3) << "every event is applied in its block";
}

// A sequence whose last event runs past its size: the walk stops before it.
TEST(Lv2Events, AnEventPastTheSequenceEndIsNotRead) {
  Plugin plugin;
  plugin.noteOn(1, 60);
  plugin.events.add(2, plugin.midi, {0x90, 62, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  plugin.events.truncate(8);
  lv2Block(plugin, 16, 0);
  ASSERT_EQ(plugin.synth().noteQueueCount, 1);
  EXPECT_EQ(plugin.synth().noteQueue[0].note, 60);
}

// ---- Bad use --------------------------------------------------------------------

TEST(Lv2BadUse, NoUridMapNoInstance) {
  const LV2_Descriptor* d = morvel::lv2::descriptor();
  LV2_URID_Map failing{nullptr, [](LV2_URID_Map_Handle, const char*) -> LV2_URID { return 0; }};
  LV2_URID_Map noFunction{nullptr, nullptr};
  LV2_Feature unmap{LV2_URID__unmap, nullptr};
  LV2_Feature mapWithoutData{LV2_URID__map, nullptr};
  LV2_Feature mapThatFails{LV2_URID__map, &failing};
  LV2_Feature mapWithoutFunction{LV2_URID__map, &noFunction};
  LV2_Feature noUri{nullptr, nullptr};
  const LV2_Feature* const empty[] = {nullptr};
  const LV2_Feature* const otherOnly[] = {&unmap, nullptr};
  const LV2_Feature* const noData[] = {&mapWithoutData, nullptr};
  const LV2_Feature* const fails[] = {&unmap, &mapThatFails, nullptr};
  const LV2_Feature* const noMapFunction[] = {&mapWithoutFunction, nullptr};
  const LV2_Feature* const nullUri[] = {&noUri, nullptr};
  struct Case {
    const char* name;
    const LV2_Feature* const* features;
  };
  for (const Case& c :
       {Case{"no list", nullptr}, Case{"empty list", empty}, Case{"only unmap", otherOnly},
        Case{"map without data", noData}, Case{"map that maps nothing", fails},
        Case{"map without a function", noMapFunction}, Case{"feature without URI", nullUri}}) {
    EXPECT_EQ(d->instantiate(d, 44100.0, "", c.features), nullptr) << c.name;
  }
}

// A rate no host should give is taken as the VST build takes it through
// setSampleRate: the instance still plays, and plays the same bits.
TEST(Lv2BadUse, AbsurdRatesBehaveAsInTheVstBuild) {
  struct Case {
    double lv2Rate;
    float vstRate;  // what a VST host would pass for it
  };
  const Case cases[] = {
      {0.0, 0.0f},           {-44100.0, -44100.0f},   {std::nan(""), kNaN},
      {kInfinity, INFINITY}, {-kInfinity, -INFINITY}, {1e300, INFINITY},
      {1e-300, 0.0f},        {1e-40, 1e-40f},         {4e9, 4e9f},
      {1.0, 1.0f},
  };
  for (const Case& c : cases) {
    const std::string name = "rate " + std::to_string(c.lv2Rate);
    Plugin plugin(c.lv2Rate);
    ASSERT_TRUE(plugin.valid()) << name;
    auto vst = vstInstrument(c.vstRate);
    EventList notes({{0, 0x90, 60, 100}, {7, 0x90, 72, 90}});
    vst->processEvents(notes.get());
    plugin.noteOn(0, 60);
    plugin.noteOn(7, 72, 90);
    for (int32 block = 0; block < 4; ++block) {
      expectSameBits(vstBlock(*vst, 300, 300 * block), lv2Block(plugin, 300, 300 * block), name);
    }
    EXPECT_EQ(bitsOf(vst->tableStepPerHz), bitsOf(plugin.synth().tableStepPerHz)) << name;
  }
}

// Ports a host left unconnected, and a run of no samples, crash nothing.
TEST(Lv2BadUse, UnconnectedPortsAndEmptyRuns) {
  Plugin plugin;
  plugin.noteOn(0, 60);
  lv2Block(plugin, 64, 0);
  const std::vector<float> table(plugin.synth().wavetable, plugin.synth().wavetable + kTableSize);

  // No samples: nothing is rendered and the timbre does not drift.
  plugin.run(0);
  EXPECT_TRUE(std::equal(table.begin(), table.end(), plugin.synth().wavetable));

  // No input: the output is silent.
  plugin.connect(morvel::lv2::kTimbrePort, nullptr);
  std::fill(plugin.output.begin(), plugin.output.end(), 12345.0f);
  plugin.run(64);
  EXPECT_TRUE(std::all_of(plugin.output.begin(), plugin.output.begin() + 64,
                          [](float y) { return y == 0.0f; }));

  // No output, no events, no controls: nothing to do, nothing read.
  plugin.connect(morvel::lv2::kOutputPort, nullptr);
  plugin.run(64);
  plugin.connect(morvel::lv2::kTimbrePort, plugin.input.data());
  plugin.connect(morvel::lv2::kOutputPort, plugin.output.data());
  plugin.connect(morvel::lv2::kEventsPort, nullptr);
  plugin.connect(morvel::lv2::kDynamicsPort, nullptr);
  plugin.connect(morvel::lv2::kDecayPort, nullptr);
  plugin.connect(99, plugin.input.data());
  morvel::lv2::descriptor()->run(&plugin.instance(), 64);
  EXPECT_TRUE(std::any_of(plugin.output.begin(), plugin.output.begin() + 64, [](float y) {
    return y != 0.0f;
  })) << "the note goes on sounding";
}

// ---- Switching on and off -------------------------------------------------------

// Deactivate silences the voices and keeps the rest; activating again starts
// afresh, as LV2 asks: default timbre, no followers, controls applied anew.
TEST(Lv2Activation, DeactivateSilencesAndReactivationStartsAfresh) {
  Plugin plugin(48000.0);
  plugin.decaySeconds = 2.5f;
  plugin.noteOn(0, 60);
  for (int32 block = 0; block < 8; ++block) {
    lv2Block(plugin, 512, 512 * block);
  }
  CycleSynthEffect& before = plugin.synth();
  ASSERT_FALSE(std::equal(before.wavetable, before.wavetable + kTableSize, before.defaultWavetable))
      << "the input was captured";

  plugin.deactivate();
  for (const Voice& voice : plugin.synth().voices) {
    EXPECT_EQ(voice.amplitude, 0.0f);
  }
  EXPECT_FALSE(std::equal(before.wavetable, before.wavetable + kTableSize, before.defaultWavetable))
      << "deactivate keeps the timbre";

  plugin.activate();
  CycleSynthEffect& after = plugin.synth();
  EXPECT_TRUE(std::equal(after.wavetable, after.wavetable + kTableSize, after.defaultWavetable));
  EXPECT_EQ(after.lowFollower, 0.0f);
  EXPECT_EQ(after.highFollower, 0.0f);
  EXPECT_EQ(after.noteQueueCount, 0);

  // The next blocks sound as a new instance with the same settings does.
  Plugin fresh(48000.0);
  fresh.decaySeconds = 2.5f;
  plugin.noteOn(5, 64);
  fresh.noteOn(5, 64);
  for (int32 block = 0; block < 3; ++block) {
    expectSameBits(lv2Block(fresh, 256, 256 * block), lv2Block(plugin, 256, 256 * block),
                   "after re-activation");
  }
}

// ---- The bundle -----------------------------------------------------------------

// The number after `property` in the bundle's morvel.ttl, or -1.
long bundleNumber(const std::string& property) {
  std::ifstream in(std::string(MORVEL_LV2_BUNDLE) + "/morvel.ttl");
  std::stringstream text;
  text << in.rdbuf();
  const std::string ttl = text.str();
  const std::size_t at = ttl.find(property + " ");
  if (at == std::string::npos) {
    return -1;
  }
  std::istringstream rest(ttl.substr(at + property.size()));
  long number = -1;
  std::string end;
  if (!(rest >> number >> end) || end != ";") {
    return -1;
  }
  return number;
}

// The bundle's version comes from the project's (M.m.p): minor version
// 2 (100 M + m), micro version p. An even minor version other than 0 marks a
// release, which hosts show, and it rises with each release, so that lilv
// keeps the newer of two copies.
TEST(Lv2Bundle, ReleasedVersionFromTheProjects) {
  const std::string version = MORVEL_PROJECT_VERSION;
  std::istringstream parts(version);
  long major = -1;
  long minor = -1;
  long patch = 0;
  char dot = 0;
  ASSERT_TRUE(parts >> major >> dot >> minor && dot == '.') << version;
  if (parts >> dot) {
    ASSERT_TRUE(dot == '.' && parts >> patch) << version;
  }
  const long lv2Minor = bundleNumber("lv2:minorVersion");
  EXPECT_GT(lv2Minor, 0) << "minor version 0 is a plug-in under development";
  EXPECT_EQ(lv2Minor % 2, 0) << "an odd minor version is a development version";
  EXPECT_EQ(lv2Minor, 2 * (100 * major + minor)) << "project " << version;
  EXPECT_EQ(bundleNumber("lv2:microVersion"), patch) << "project " << version;
}

// The display outputs after a second of each input at 48 kHz, with the ports'
// own steady drift and gate: a pitch only where a cycle was captured lately,
// "gated" for an input under the gate, and "too low" for cycles too long to
// capture (600 samples or more: under 80 Hz here), which clears as soon as a
// higher pitch is captured.
TEST(Lv2CaptureOutputs, PitchGateAndTooLowFollowTheInput) {
  struct Case {
    const char* what;
    double hertz;
    double level;  // peak of the saw
    float pitch;   // expected, to within 1 Hz; 0 for none
    float gated;
    float tooLow;
  };
  const Case cases[] = {
      {"a 220 Hz saw", 220.0, 0.5, 220.0f, 0.0f, 0.0f},
      {"a 110 Hz saw", 110.0, 0.5, 110.0f, 0.0f, 0.0f},
      {"a 60 Hz saw, under what 600 slots hold", 60.0, 0.5, 0.0f, 0.0f, 1.0f},
      {"a 220 Hz saw at -80 dBFS, under the gate", 220.0, 1e-4, 0.0f, 1.0f, 0.0f},
  };
  constexpr double kRate = 48000.0;
  constexpr std::uint32_t kFrames = 128;
  for (const Case& c : cases) {
    for (const double first : {0.0, 60.0}) {
      // The second pass plays a second of 60 Hz first: "too low" must not stick.
      Plugin plugin(kRate);
      plugin.steady = 1.0f;
      plugin.gateDecibels = -60.0f;
      std::int64_t at = 0;
      const auto play = [&](double hertz, double level, double seconds) {
        const auto blocks = static_cast<std::int64_t>(seconds * kRate / kFrames);
        for (std::int64_t b = 0; b < blocks; ++b) {
          for (std::uint32_t i = 0; i < kFrames; ++i, ++at) {
            const double phase = std::fmod(static_cast<double>(at) * hertz / kRate, 1.0);
            plugin.input[i] = static_cast<float>(level * (2.0 * phase - 1.0));
          }
          plugin.run(kFrames);
        }
      };
      if (first > 0.0) {
        play(first, 0.5, 1.0);
        ASSERT_EQ(plugin.tooLow, 1.0f) << c.what;
      }
      play(c.hertz, c.level, 1.0);
      const std::string what = std::string(c.what) + (first > 0.0 ? " after 60 Hz" : "");
      EXPECT_NEAR(plugin.pitch, c.pitch, 1.0f) << what;
      EXPECT_EQ(plugin.gated, c.gated) << what;
      EXPECT_EQ(plugin.tooLow, c.tooLow) << what;
    }
  }
}

// Digital silence after an input under the gate ends no cycle: "gated"
// holds for the pitch's hold time after the last cycle under the gate, then
// clears, as the pitch does.
TEST(Lv2CaptureOutputs, GatedClearsInSilenceAfterTheHoldTime) {
  constexpr double kRate = 48000.0;
  constexpr std::uint32_t kFrames = 128;
  Plugin plugin(kRate);
  plugin.steady = 1.0f;
  plugin.gateDecibels = -60.0f;
  std::int64_t at = 0;
  const auto play = [&](double level, double seconds) {
    const auto blocks = static_cast<std::int64_t>(seconds * kRate / kFrames);
    for (std::int64_t b = 0; b < blocks; ++b) {
      for (std::uint32_t i = 0; i < kFrames; ++i, ++at) {
        const double phase = std::fmod(static_cast<double>(at) * 220.0 / kRate, 1.0);
        plugin.input[i] = static_cast<float>(level * (2.0 * phase - 1.0));
      }
      plugin.run(kFrames);
    }
  };
  play(0.5, 1.0);
  EXPECT_EQ(plugin.gated, 0.0f) << "a loud saw";
  play(1e-4, 1.0);
  EXPECT_EQ(plugin.gated, 1.0f) << "the saw at -80 dBFS";
  play(0.0, 0.25);
  EXPECT_EQ(plugin.gated, 1.0f) << "a quarter of a second of silence";
  play(0.0, morvel::lv2::kPitchHoldSeconds);
  EXPECT_EQ(plugin.gated, 0.0f) << "silence past the hold time";
  EXPECT_EQ(plugin.pitch, 0.0f);
}

}  // namespace
