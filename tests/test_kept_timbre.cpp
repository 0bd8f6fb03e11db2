// SPDX-License-Identifier: ISC
// The kept timbre in the programs: table files (written, read back, and the
// files refused), the LV2 host reaching Morvel's table through its state
// (across a new instance at a new rate, and through lilv's state text), and
// morvel-render's --table, --save-table and --hold-after end to end.
#include <gtest/gtest.h>

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "instrument/table_transfer.h"
#include "programs/common/render_error.h"
#include "programs/media/table_file.h"
#include "programs/plugin_hosting/lv2_host.h"
#include "render_fixture.h"

namespace {

using fixture::ScratchDir;
using Args = std::vector<std::string>;

const std::string kBundle = MORVEL_LV2_BUNDLE;
const std::string kVstPlugin = MORVEL_PLUGIN;

std::uint32_t bitsOf(float x) { return std::bit_cast<std::uint32_t>(x); }

void expectSameBits(const std::vector<float>& expected, const std::vector<float>& got,
                    const std::string& what) {
  ASSERT_EQ(expected.size(), got.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(bitsOf(expected[i]), bitsOf(got[i])) << what << ", at " << i;
  }
}

// A cycle of `length` samples of a wave with a few partials.
std::vector<float> cycle(std::size_t length) {
  std::vector<float> x(length);
  for (std::size_t i = 0; i < length; ++i) {
    const double p = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(length);
    x[i] = static_cast<float>(0.3 * std::sin(p) + 0.1 * std::sin(3 * p) + 0.05 * std::cos(5 * p));
  }
  return x;
}

// ---- Table files ------------------------------------------------------------------

// Written: a 1024-sample mono float WAV of the table's period. Read back:
// the same period exactly, its last entry the period's start; written again:
// the same bytes.
TEST(TableFile, SaveLoadSaveGivesTheSameBytes) {
  ScratchDir dir;
  std::vector<float> table = cycle(kTableSize - 1);
  table.push_back(0.123f);  // an entry 1024 that a file cannot keep
  morvel::writeTableFile(dir / "a.wav", table.data());
  const fixture::Audio written = fixture::readAudio(dir / "a.wav");
  EXPECT_EQ(written.channels, 1);
  EXPECT_EQ(written.rate, morvel::kTableFileRate);
  EXPECT_EQ(written.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  ASSERT_EQ(written.frames(), kCycleFileLength);
  const std::vector<float> loaded = morvel::readTableFile(dir / "a.wav");
  ASSERT_EQ(loaded.size(), static_cast<std::size_t>(kTableSize));
  expectSameBits({table.begin(), table.end() - 1}, {loaded.begin(), loaded.end() - 1}, "period");
  EXPECT_EQ(bitsOf(loaded.back()), bitsOf(table.front()));
  morvel::writeTableFile(dir / "b.wav", loaded.data());
  EXPECT_EQ(fixture::slurp(dir / "a.wav"), fixture::slurp(dir / "b.wav"));
}

// Any single cycle of 256 to 4096 samples becomes the same wave on the
// table; a stereo file is mixed to one channel first.
TEST(TableFile, CyclesOfAnyLengthLoad) {
  ScratchDir dir;
  const std::vector<float> reference = cycle(kTableSize - 1);
  for (const std::size_t length : {256u, 300u, 1000u, 2048u, 4096u}) {
    const std::vector<float> wave = cycle(length);
    fixture::writeAudio(dir / "c.wav", wave, 1, 48000);
    const std::vector<float> table = morvel::readTableFile(dir / "c.wav");
    double worst = 0.0;
    for (std::size_t j = 0; j + 1 < table.size(); ++j) {
      worst = std::max(worst, std::fabs(static_cast<double>(table[j]) - reference[j]));
    }
    // Linear interpolation between samples 2π/256 apart misses by at most
    // the curvature's (2π/256)² / 8 of the partials' weighted sum.
    EXPECT_LT(worst, 2e-3) << length << " samples";
  }
  std::vector<float> stereo;
  for (const float v : cycle(512)) {
    stereo.push_back(v);
    stereo.push_back(v);
  }
  fixture::writeAudio(dir / "s.wav", stereo, 2, 44100);
  fixture::writeAudio(dir / "m.wav", cycle(512), 1, 44100);
  expectSameBits(morvel::readTableFile(dir / "m.wav"), morvel::readTableFile(dir / "s.wav"),
                 "stereo");
}

TEST(TableFile, WhatIsNotASingleCycleIsRefused) {
  struct Case {
    const char* what;
    std::vector<float> samples;  // written as a float WAV, unless `bytes` is given
    const char* bytes;
    const char* expected;
  };
  std::vector<float> nan = cycle(600);
  nan[17] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> inf = cycle(2048);
  inf[2047] = -std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"no samples", {}, nullptr, "no samples"},
      {"255 samples", cycle(255), nullptr, "255 samples are not a single cycle"},
      {"4097 samples", cycle(4097), nullptr, "4097 samples are not a single cycle"},
      {"a second of sound", std::vector<float>(44100, 0.1f), nullptr, "not a single cycle"},
      {"NaN", nan, nullptr, "sample 17 is not a finite number"},
      {"minus infinity", inf, nullptr, "sample 2047 is not a finite number"},
      {"not audio", {}, "this is text, not a wave", "t.wav"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    if (c.bytes != nullptr) {
      fixture::writeBytes(dir / "t.wav", {c.bytes, c.bytes + std::strlen(c.bytes)});
    } else {
      fixture::writeAudio(dir / "t.wav", c.samples, 1, 44100);
    }
    try {
      morvel::readTableFile(dir / "t.wav");
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const morvel::RenderError& error) {
      EXPECT_EQ(error.code(), morvel::kExitBadFile) << c.what;
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos)
          << c.what << ": " << error.what();
      EXPECT_NE(std::string(error.what()).find("t.wav"), std::string::npos) << c.what;
    }
  }
}

// ---- The LV2 host and the plug-in's state ------------------------------------------

constexpr int kBlock = 256;

// Plays `seconds` of a saw at `hz` through the host.
void playSaw(morvel::Lv2Host& host, double hz, double seconds, int rate) {
  std::vector<float> in(kBlock);
  std::vector<float> out(kBlock);
  float* ins[] = {in.data()};
  float* outs[] = {out.data()};
  const auto blocks = static_cast<int>(seconds * rate / kBlock);
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < kBlock; ++i) {
      in[static_cast<std::size_t>(i)] =
          static_cast<float>(0.5 - std::fmod(hz * static_cast<double>(b * kBlock + i) / rate, 1.0));
    }
    host.sendMidi(nullptr, 0, 0);
    host.process(ins, outs, kBlock, false);
  }
}

// A new rate makes a new instance; the table it captured goes over to it,
// and so does hold, which keeps it through another timbre.
TEST(Lv2HostState, ANewRateKeepsTheCapturedTable) {
  morvel::Lv2Host host(kBundle, false);
  host.start(44100, kBlock);
  host.switchOn();
  const std::vector<float> initial = host.table();
  ASSERT_EQ(initial.size(), static_cast<std::size_t>(kTableSize));
  playSaw(host, 147.0, 1.0, 44100);
  const std::vector<float> captured = host.table();
  ASSERT_NE(captured, initial) << "nothing was captured";
  ASSERT_TRUE(host.setControl(morvel::kHoldControl, 1.0f));
  host.reconfigure(48000, kBlock);
  expectSameBits(captured, host.table(), "after the new rate");
  playSaw(host, 331.0, 0.5, 48000);
  expectSameBits(captured, host.table(), "held at the new rate");

  // setTable makes a table the live one, bit for bit.
  std::vector<float> table = cycle(kTableSize);
  ASSERT_TRUE(host.setTable(table));
  expectSameBits(table, host.table(), "set");
}

// Through lilv's state as a session keeps it (Turtle text): the restored
// instance saves exactly the text the first one saved.
TEST(Lv2HostState, TheTableSurvivesTheStateAsText) {
  struct Urids {
    std::vector<std::string> uris;
    static LV2_URID map(LV2_URID_Map_Handle h, const char* uri) {
      auto& u = static_cast<Urids*>(h)->uris;
      for (std::size_t i = 0; i < u.size(); ++i) {
        if (u[i] == uri) {
          return static_cast<LV2_URID>(i + 1);
        }
      }
      u.emplace_back(uri);
      return static_cast<LV2_URID>(u.size());
    }
    static const char* unmap(LV2_URID_Unmap_Handle h, LV2_URID id) {
      return static_cast<Urids*>(h)->uris.at(id - 1).c_str();
    }
  } urids;
  LV2_URID_Map map{&urids, Urids::map};
  LV2_URID_Unmap unmap{&urids, Urids::unmap};
  const LV2_Feature mapFeature{LV2_URID__map, &map};
  const LV2_Feature unmapFeature{LV2_URID__unmap, &unmap};
  const LV2_Feature* features[] = {&mapFeature, &unmapFeature, nullptr};

  LilvWorld* world = lilv_world_new();
  LilvNode* bundle = lilv_new_file_uri(world, nullptr, (kBundle + "/").c_str());
  lilv_world_load_bundle(world, bundle);
  LilvNode* uri = lilv_new_uri(world, "urn:vantrelmuskar:morvel");
  const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
  ASSERT_NE(plugin, nullptr);
  const std::uint32_t ports = lilv_plugin_get_num_ports(plugin);
  std::vector<float> controls(ports, 0.0f);
  std::vector<float> minimum(ports);
  std::vector<float> maximum(ports);
  lilv_plugin_get_port_ranges_float(plugin, minimum.data(), maximum.data(), controls.data());
  std::vector<float> in(kBlock);
  std::vector<float> out(kBlock);
  std::vector<std::uint64_t> midi(8, 0);
  auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(midi.data());
  sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
  sequence->atom.type = map.map(&urids, LV2_ATOM__Sequence);
  const auto make = [&] {
    LilvInstance* instance = lilv_plugin_instantiate(plugin, 44100, features);
    for (std::uint32_t p = 3; p < ports; ++p) {
      lilv_instance_connect_port(instance, p, &controls[p]);
    }
    lilv_instance_connect_port(instance, 0, in.data());
    lilv_instance_connect_port(instance, 1, out.data());
    lilv_instance_connect_port(instance, 2, midi.data());
    lilv_instance_activate(instance);
    return instance;
  };
  const auto text = [&](LilvInstance* instance) {
    LilvState* state =
        lilv_state_new_from_instance(plugin, instance, &map, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, LV2_STATE_IS_POD, features);
    char* turtle = lilv_state_to_string(world, &map, &unmap, state, "urn:test:state", nullptr);
    std::string copy = turtle;
    lilv_free(turtle);
    lilv_state_free(state);
    return copy;
  };
  LilvInstance* first = make();
  for (int b = 0; b < 200; ++b) {
    for (int i = 0; i < kBlock; ++i) {
      in[static_cast<std::size_t>(i)] =
          static_cast<float>(0.5 - std::fmod(static_cast<double>(b * kBlock + i) / 300.0, 1.0));
    }
    lilv_instance_run(first, kBlock);
  }
  const std::string saved = text(first);
  LilvInstance* second = make();
  const std::string fresh = text(second);
  LilvState* state = lilv_state_new_from_string(world, &map, saved.c_str());
  ASSERT_NE(state, nullptr);
  lilv_state_restore(state, second, nullptr, nullptr, 0, features);
  lilv_state_free(state);
  // (Compared as booleans: the texts are pages long.)
  EXPECT_TRUE(fresh != saved) << "nothing captured, or the text does not tell the tables apart";
  EXPECT_TRUE(text(second) == saved);
  EXPECT_NE(saved.find("base64Binary"), std::string::npos);
  for (LilvInstance* instance : {first, second}) {
    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
  }
  lilv_node_free(uri);
  lilv_node_free(bundle);
  lilv_world_free(world);
}

// ---- morvel-render ------------------------------------------------------------

fixture::Run render(const Args& args, const ScratchDir& dir) {
  return fixture::runRenderer(args, dir.path().string());
}

// The table a render leaves, loaded into the next with hold from the start
// and saved again: the same bytes, and the render plays the table alone.
TEST(RenderKeptTimbre, ATableSavedLoadedAndSavedAgainIsTheSame) {
  ScratchDir dir;
  fixture::writeAudio(dir / "in.wav",
                      fixture::tone(196.0, 0.5, 44100, 0.5f, [](double p) { return 1 - 2 * p; }), 1,
                      44100);
  const fixture::Run first =
      render({"--quiet", "-i", "in.wav", "--save-table", "a.wav", "-o", "out.wav"}, dir);
  ASSERT_EQ(first.status, 0) << first.err;
  // Another input, but held from the start: only the table plays.
  fixture::writeAudio(dir / "other.wav",
                      fixture::tone(311.0, 0.5, 44100, 0.5f, [](double p) { return p < 0.5; }), 1,
                      44100);
  const fixture::Run second =
      render({"--quiet", "-i", "other.wav", "--table", "a.wav", "--hold-after", "0", "--save-table",
              "b.wav", "-o", "held.wav"},
             dir);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(fixture::slurp(dir / "a.wav"), fixture::slurp(dir / "b.wav"));
}

// Hold from a sample on: the table is what the render up to that sample
// left, whatever the input does afterwards.
TEST(RenderKeptTimbre, HoldAfterKeepsTheTableOfThatMoment) {
  ScratchDir dir;
  constexpr int kRate = 48000;
  constexpr int kHoldFrame = 96 * kBlock;  // 0.512 s
  std::vector<float> input =
      fixture::tone(147.0, 2.0, kRate, 0.5f, [](double p) { return 1 - 2 * p; });
  const std::vector<float> square =
      fixture::tone(331.0, 2.0, kRate, 0.5f, [](double p) { return p < 0.5 ? 1.0 : -1.0; });
  std::copy(square.begin() + kHoldFrame, square.end(), input.begin() + kHoldFrame);
  fixture::writeAudio(dir / "in.wav", input, 1, kRate);
  const fixture::Run upTo = render(
      {"--quiet", "-i", "in.wav", "--length", "0.512", "--save-table", "up-to.wav", "-o", "a.wav"},
      dir);
  ASSERT_EQ(upTo.status, 0) << upTo.err;
  const fixture::Run held = render({"--quiet", "-i", "in.wav", "--length", "2", "--hold-after",
                                    "0.512", "--save-table", "held.wav", "-o", "b.wav"},
                                   dir);
  ASSERT_EQ(held.status, 0) << held.err;
  const fixture::Run free = render(
      {"--quiet", "-i", "in.wav", "--length", "2", "--save-table", "free.wav", "-o", "c.wav"}, dir);
  ASSERT_EQ(free.status, 0) << free.err;
  EXPECT_EQ(fixture::slurp(dir / "up-to.wav"), fixture::slurp(dir / "held.wav"));
  EXPECT_NE(fixture::slurp(dir / "up-to.wav"), fixture::slurp(dir / "free.wav"));
}

TEST(RenderKeptTimbre, RefusalsBeforeAnyWork) {
  ScratchDir dir;
  fixture::writeAudio(dir / "long.wav", std::vector<float>(5000, 0.1f), 1, 44100);
  fixture::writeAudio(dir / "in.wav", std::vector<float>(4410, 0.1f), 1, 44100);
  struct Case {
    Args args;
    int status;
    const char* expected;
  };
  const Case cases[] = {
      {{"--plugin", kVstPlugin, "--hold-after", "1"}, 1, "has no hold"},
      {{"--plugin", kVstPlugin, "--save-table", "t.wav"}, 1, "keeps no wavetable"},
      {{"--plugin", kVstPlugin, "--table", "long.wav"}, 1, "keeps no wavetable"},
      {{"--table", "long.wav"}, 2, "5000 samples are not a single cycle"},
      {{"--table", "missing.wav"}, 2, "missing.wav"},
      {{"--hold-after", "-1"}, 1, "--hold-after"},
      {{"--save-table", "out.wav"}, 1, "--save-table out.wav names the same file"},
  };
  for (const Case& c : cases) {
    Args args = c.args;
    args.insert(args.end(), {"--quiet", "-i", "in.wav", "-o", "out.wav"});
    const fixture::Run run = render(args, dir);
    EXPECT_EQ(run.status, c.status) << args[1] << ": " << run.err;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << args[1] << ": " << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.wav")) << args[1];
  }
}

}  // namespace
