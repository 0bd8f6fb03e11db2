// SPDX-License-Identifier: ISC
// morvel-render with LV2 plug-ins: the same song through the LV2 bundle and
// the LV2 URI gives the same file, bit for bit, and through the VST binary
// another (its plain voices); --attack and --bend-range reach the bundle's
// clean voices, and the VST binary warns that it has neither; bundles and
// URIs it cannot play are refused with exit status 3 and a message naming
// them; and an LV2 instrument from outside the project plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <numeric>
#include <sstream>

#include "programs/media/smf_writer.h"
#include "render_fixture.h"

namespace {

using fixture::Audio;
using fixture::readAudio;
using fixture::runRenderer;
using fixture::ScratchDir;
using morvel::SmfWriter;
using Args = std::vector<std::string>;

const std::string kVstPlugin = MORVEL_PLUGIN;
const std::string kBundle = MORVEL_LV2_BUNDLE;
constexpr char kUri[] = "urn:vantrelmuskar:morvel";
constexpr int kRate = 44100;

// A phrase of overlapping notes with releases, so that the parameters and
// the event offsets are all heard.
std::vector<std::uint8_t> phrase() {
  SmfWriter writer(0, 96);
  writer.beginTrack();
  writer.noteOn(0, 0, 57, 100);
  writer.noteOn(17, 0, 64, 80);
  writer.noteOff(50, 0, 57);
  writer.noteOn(3, 1, 69, 120);
  writer.noteOff(90, 0, 64);
  writer.noteOff(1, 1, 69);
  writer.endTrack();
  return writer.bytes();
}

// A rising sawtooth, whose cycles become the timbre.
std::vector<float> timbre() {
  return fixture::tone(196.0, 1.5, kRate, 0.5f, [](double p) { return 2.0 * p - 1.0; });
}

// Renders with `args`; fails the test unless it succeeds.
Audio render(const ScratchDir& dir, Args args, const std::string& output) {
  args.insert(args.end(), {"--input", "timbre.wav", "--midi", "song.mid", "--output", output,
                           "--quiet", "--tail", "1"});
  const auto run = runRenderer(args, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  return readAudio(dir / output);
}

void expectSameBits(const Audio& expected, const Audio& got, const std::string& what) {
  ASSERT_EQ(expected.channels, got.channels) << what;
  ASSERT_EQ(expected.samples.size(), got.samples.size()) << what;
  for (std::size_t i = 0; i < expected.samples.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(expected.samples[i]),
              std::bit_cast<std::uint32_t>(got.samples[i]))
        << what << ", sample " << i;
  }
}

class RenderLv2 : public testing::Test {
protected:
  void SetUp() override {
    fixture::writeAudio(dir / "timbre.wav", timbre(), 1, kRate);
    fixture::writeBytes(dir / "song.mid", phrase());
    // The URI is looked up on LV2_PATH: the build's bundle folder only.
    const char* old = std::getenv("LV2_PATH");
    if (old != nullptr) {
      savedPath_ = old;
    }
    hadPath_ = old != nullptr;
    ::setenv("LV2_PATH", std::filesystem::path(kBundle).parent_path().c_str(), 1);
  }
  void TearDown() override {
    if (hadPath_) {
      ::setenv("LV2_PATH", savedPath_.c_str(), 1);
    } else {
      ::unsetenv("LV2_PATH");
    }
  }

  ScratchDir dir;

private:
  std::string savedPath_;
  bool hadPath_ = false;
};

// The LV2 build by its bundle and by its URI give the same bits, for several
// block lengths and parameter values (Decay 0..1 spans the LV2 port's 0..5
// seconds, as the VST parameter spans 0..5 seconds); at the VST build's pace
// the VST build plays the same notes with its plain voices, which differ.
TEST_F(RenderLv2, SameSongSameBitsThroughBundleAndUri) {
  struct Case {
    Args options;
  };
  const Case cases[] = {
      {{}},
      {{"--block", "1"}},
      {{"--block", "67", "--decay", "0.03", "--dynamics", "0.8"}},
      {{"--block", "8192", "--decay", "0.37"}},
      {{"--decay", "0", "--dynamics", "1"}},
  };
  for (const Case& c : cases) {
    std::string what = "options:";
    for (const std::string& o : c.options) {
      what += " " + o;
    }
    Args vst = c.options;
    vst.insert(vst.end(), {"--plugin", kVstPlugin});
    // The LV2 build at the VST build's pace: one drift step per block
    // without a cycle, no gate, cycles at the peaks.
    Args bundle = c.options;
    bundle.insert(bundle.end(), {"--plugin", kBundle, "--per-block-drift", "--gate", "-120",
                                 "--capture", "peaks"});
    Args uri = c.options;
    uri.insert(uri.end(),
               {"--lv2", kUri, "--per-block-drift", "--gate", "-120", "--capture", "peaks"});
    const Audio expected = render(dir, bundle, "bundle.wav");
    // The render lasts as long as the phrase (161 ticks, 0.84 s) and its release.
    ASSERT_GT(expected.frames(), kRate * 161 / 192) << what;
    expectSameBits(expected, render(dir, uri, "uri.wav"), what + ", URI");
    const Audio plain = render(dir, vst, "vst.wav");
    ASSERT_EQ(plain.samples.size(), expected.samples.size()) << what;
    EXPECT_NE(plain.samples, expected.samples) << what << ": the VST build plays the clean voices";
  }
}

// --attack and --bend-range set the bundle's controls: a longer attack and a
// bend range (with a bend in the song) change the render; the VST binary has
// neither control, and says so.
TEST_F(RenderLv2, VoiceOptionsReachTheBundle) {
  SmfWriter writer(0, 96);
  writer.beginTrack();
  writer.noteOn(0, 0, 57, 100);
  writer.message(48, {0xE0, 0x60, 0x5D});  // bend 12000 of 16383
  writer.noteOff(48, 0, 57);
  writer.endTrack();
  fixture::writeBytes(dir / "song.mid", writer.bytes());
  const Audio plainly = render(dir, {"--plugin", kBundle}, "plain.wav");
  for (const Args& options : {Args{"--attack", "40"}, Args{"--bend-range", "7"}}) {
    Args args = options;
    args.insert(args.end(), {"--plugin", kBundle});
    const Audio changed = render(dir, args, "changed.wav");
    ASSERT_EQ(changed.samples.size(), plainly.samples.size()) << options[0];
    EXPECT_NE(changed.samples, plainly.samples) << options[0];
    Args vst = options;
    vst.insert(vst.end(), {"--plugin", kVstPlugin, "--input", "timbre.wav", "--midi", "song.mid",
                           "--output", "vst.wav", "--quiet"});
    const auto run = runRenderer(vst, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(options[0] + ": " + kVstPlugin + " has no such control"),
              std::string::npos)
        << run.err;
  }
}

// A bundle whose Turtle files point at the built module.
void writeBundle(const std::filesystem::path& folder, const std::string& manifest,
                 const std::string& extra = "") {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "manifest.ttl") << manifest;
  std::ifstream in(std::filesystem::path(kBundle) / "morvel.ttl");
  std::stringstream ttl;
  ttl << in.rdbuf() << extra;
  std::ofstream(folder / "morvel.ttl") << ttl.str();
}

TEST_F(RenderLv2, RefusesWhatItCannotPlay) {
  const std::string module = "<file://" + kBundle + "/morvel.so>";
  const std::string prefixes =
      "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
      "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
  writeBundle(dir.path() / "two.lv2",
              prefixes + "<" + kUri + "> a lv2:Plugin ; lv2:binary " + module +
                  " ; rdfs:seeAlso <morvel.ttl> .\n"
                  "<urn:vantrelmuskar:other> a lv2:Plugin ; lv2:binary " +
                  module + " ; rdfs:seeAlso <morvel.ttl> .\n",
              "<urn:vantrelmuskar:other> lv2:port [ a lv2:OutputPort , lv2:AudioPort ; "
              "lv2:index 0 ; lv2:symbol \"out\" ; lv2:name \"Out\" ] .\n");
  writeBundle(dir.path() / "needs.lv2",
              prefixes + "<" + kUri + "> a lv2:Plugin ; lv2:binary " + module +
                  " ; rdfs:seeAlso <morvel.ttl> .\n",
              "<" + std::string(kUri) + "> lv2:requiredFeature <urn:example:teleport> .\n");
  std::filesystem::create_directories(dir.path() / "empty.lv2");
  struct Case {
    Args args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--lv2", "urn:example:none"}, 3, "urn:example:none: no LV2 plug-in with this URI"},
      {{"--plugin", "empty.lv2"}, 3, "empty.lv2: not an LV2 bundle (no manifest.ttl in it)"},
      {{"--plugin", "two.lv2"}, 3, "two.lv2: the bundle describes 2 plug-ins"},
      {{"--plugin", "needs.lv2"},
       3,
       "needs.lv2: the plug-in requires features this host lacks: urn:example:teleport"},
      {{"--plugin", kBundle, "--adding"}, 3, "the plug-in has no adding process call"},
      {{"--plugin", kBundle, "--lv2", kUri}, 1, "--plugin and --lv2 both name the plug-in"},
  };
  for (const Case& c : cases) {
    Args args = c.args;
    args.insert(args.end(), {"--midi", "song.mid", "--output", "refused.wav", "--quiet"});
    const auto run = runRenderer(args, dir.path());
    EXPECT_EQ(run.status, c.status) << c.message << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "refused.wav")) << c.message;
  }
}

// An LV2 instrument from outside the project (Ardour's reasonablesynth, when
// installed): stereo output and no audio input, played by the same song.
TEST_F(RenderLv2, PlaysAnotherLv2Instrument) {
  const std::string bundle = "/usr/lib/lv2/reasonablesynth.lv2";
  if (!std::filesystem::exists(bundle + "/manifest.ttl")) {
    GTEST_SKIP() << bundle << " is not installed";
  }
  if (!fixture::emulatorCommand().empty()) {
    GTEST_SKIP() << bundle << " is built for this machine, not for the emulated target";
  }
  const auto run = runRenderer(
      {"--plugin", bundle, "--midi", "song.mid", "--output", "other.wav", "--quiet", "--tail", "1"},
      dir.path(), true);
  ASSERT_EQ(run.status, 0) << run.err;
  const Audio audio = readAudio(dir / "other.wav");
  EXPECT_EQ(audio.channels, 2);
  const float peak = std::transform_reduce(
      audio.samples.begin(), audio.samples.end(), 0.0f,
      [](float a, float b) { return std::max(a, b); }, [](float x) { return std::fabs(x); });
  EXPECT_GT(peak, 0.01f);
}

// The RMS level in dBFS of x[from, end).
double levelDbfs(const std::vector<float>& x, std::size_t from) {
  double energy = 0.0;
  for (std::size_t i = from; i < x.size(); ++i) {
    energy += static_cast<double>(x[i]) * x[i];
  }
  return 10.0 * std::log10(energy / static_cast<double>(x.size() - from));
}

// A4 held for two seconds over a looped 110 Hz saw: the level of its second
// second. By default (the bundle, steady drift) it holds at 32-sample blocks;
// the VST build at its per-block pace loses the timbre there.
TEST_F(RenderLv2, TheTimbreHoldsAtShortBlocksByDefault) {
  fixture::writeAudio(
      dir / "saw.wav",
      fixture::tone(110.0, 0.5, kRate, 0.5f, [](double p) { return 1.0 - 2.0 * p; }), 1, kRate);
  SmfWriter writer(0, 96);
  writer.beginTrack();
  writer.noteOn(0, 0, 69, 100);
  writer.noteOff(384, 0, 69);  // two seconds at 120 bpm
  writer.endTrack();
  fixture::writeBytes(dir / "a4.mid", writer.bytes());
  auto level = [&](const std::string& plugin, const std::string& block) {
    const auto run =
        runRenderer({"--plugin", plugin, "--input", "saw.wav", "--loop-input", "--midi", "a4.mid",
                     "--block", block, "--output", "a4.wav", "--quiet"},
                    dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    const Audio audio = readAudio(dir / "a4.wav");
    EXPECT_GE(audio.samples.size(), static_cast<std::size_t>(2 * kRate));
    return levelDbfs(fixture::slice(audio.samples, kRate, 2 * kRate), 0);
  };
  const double reference = level(kBundle, "4096");
  for (const char* block : {"32", "64", "128", "256"}) {
    EXPECT_NEAR(level(kBundle, block), reference, 1.0) << "block " << block;
  }
  EXPECT_LT(level(kVstPlugin, "32"), level(kVstPlugin, "4096") - 3.0);
}

// The summary says what the instrument's tracker captured, and warns in
// words where an input gives no timbre.
TEST_F(RenderLv2, SaysWhatWasCapturedAndWhatCannotBe) {
  SmfWriter writer(0, 96);
  writer.beginTrack();
  writer.noteOn(0, 0, 69, 100);
  writer.noteOff(192, 0, 69);
  writer.endTrack();
  fixture::writeBytes(dir / "a4.mid", writer.bytes());
  auto saw = [](double p) { return 1.0 - 2.0 * p; };
  // A, C sharp and E, equal-tempered: no common period.
  std::vector<float> chord(kRate);
  for (std::size_t i = 0; i < chord.size(); ++i) {
    const double t = 2 * std::numbers::pi * static_cast<double>(i) / kRate;
    chord[i] = static_cast<float>(
        (std::sin(220.0 * t) + std::sin(277.18 * t) + std::sin(329.63 * t)) / 6.0);
  }
  std::vector<float> noise(kRate);
  std::uint32_t state = 1;
  for (float& v : noise) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>((static_cast<double>(state) / 4294967296.0 * 2.0 - 1.0) * 2.2e-4);
  }
  struct Case {
    std::string what;
    std::vector<float> input;
    int rate;
    std::string capture;
    std::string summary;
    std::string warning;  // "" for none
  };
  const std::string noPitch =
      "no pitch found in the input (noise, a chord or silence?): the built-in timbre played";
  const Case cases[] = {
      {"a saw at 220.5 Hz", fixture::tone(220.5, 1.0, kRate, 0.5f, saw), kRate, "pitch",
       "median pitch 220.5 Hz", ""},
      {"a saw at 110 Hz at 96 kHz", fixture::tone(110.0, 1.0, 96000, 0.5f, saw), 96000, "pitch",
       "median pitch 110.0 Hz", ""},
      {"noise at -73 dBFS", noise, kRate, "pitch", "captured no cycles", noPitch},
      {"a chord", chord, kRate, "pitch", "captured no cycles", noPitch},
      {"a saw at 220.5 Hz, peaks", fixture::tone(220.5, 1.0, kRate, 0.5f, saw), kRate, "peaks",
       "median pitch 220.5 Hz", ""},
      {"a saw at 110 Hz at 96 kHz, peaks", fixture::tone(110.0, 1.0, 96000, 0.5f, saw), 96000,
       "peaks", "", "input around 110 Hz is below the 160 Hz this rate can capture"},
      {"noise at -73 dBFS, peaks", noise, kRate, "peaks", "captured no cycles",
       "no cycles captured: the built-in timbre played"},
      {"a chord, peaks", chord, kRate, "peaks", "", "the pitch found jumps between "},
  };
  for (const Case& c : cases) {
    fixture::writeAudio(dir / "in.wav", c.input, 1, c.rate);
    const auto run = runRenderer({"--plugin", kBundle, "--input", "in.wav", "--midi", "a4.mid",
                                  "--output", "out.wav", "--capture", c.capture},
                                 dir.path());
    ASSERT_EQ(run.status, 0) << c.what << ": " << run.err;
    EXPECT_NE(run.out.find("captured"), std::string::npos) << c.what << ": " << run.out;
    EXPECT_NE(run.out.find(c.summary), std::string::npos) << c.what << ": " << run.out;
    if (c.warning.empty()) {
      EXPECT_EQ(run.err.find("warning"), std::string::npos) << c.what << ": " << run.err;
    } else {
      EXPECT_NE(run.err.find("morvel-render: warning: " + c.warning), std::string::npos)
          << c.what << ": " << run.err;
    }
  }
}

// Without --plugin the renderer plays the LV2 bundle where there is one
// (here the installed layout, ../lib/lv2 from the program), and the VST
// plug-in otherwise, saying once what that means for the timbre.
TEST_F(RenderLv2, PlaysTheBundleByDefault) {
  const std::filesystem::path prefix = dir.path() / "prefix";
  std::filesystem::create_directories(prefix / "bin");
  std::filesystem::create_directories(prefix / "lib" / "vst");
  fixture::RunSetup setup;
  setup.program = (prefix / "bin" / "morvel-render").string();
  std::filesystem::copy_file(MORVEL_RENDER_PROGRAM, setup.program);
  std::filesystem::copy_file(kVstPlugin, prefix / "lib" / "vst" / "morvel.so");
  const char* note = "is the VST 2 build: its timbre depends on the block length";

  const std::vector<std::string> args = {"--midi",     "song.mid", "--input",
                                         "timbre.wav", "--tail",   "1"};
  auto run = runRenderer(args, dir.path(), setup);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find(note), std::string::npos) << run.err;

  std::filesystem::create_directories(prefix / "lib" / "lv2" / "morvel.lv2");
  std::filesystem::copy(kBundle, prefix / "lib" / "lv2" / "morvel.lv2",
                        std::filesystem::copy_options::recursive);
  run = runRenderer(args, dir.path(), setup);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find(note), std::string::npos) << run.err;
  // Only the bundle plays it this way: the VST build's bits differ.
  const Audio bundle = readAudio(dir / "out.wav");
  const Audio vst = render(dir, {"--plugin", kVstPlugin, "--block", "256"}, "vst.wav");
  EXPECT_EQ(bundle.samples.size(), vst.samples.size());
  EXPECT_NE(bundle.samples, vst.samples);
}

}  // namespace
