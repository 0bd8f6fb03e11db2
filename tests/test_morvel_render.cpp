// morvel-render end to end with the instrument: small fixtures rendered
// through morvel.so and the files that come out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>

#include "programs/smf_writer.h"
#include "render_fixture.h"

namespace {

using fixture::Audio;
using fixture::readAudio;
using fixture::runRenderer;
using fixture::ScratchDir;
using morvel::SmfWriter;
using Args = std::vector<std::string>;

const std::string kPlugin = MORVEL_PLUGIN;

// One note from `on` for `length` ticks (or several, with a tempo map).
std::vector<std::uint8_t> oneNote(std::uint16_t division, std::uint32_t on, std::uint32_t length,
                                  int note = 69) {
  SmfWriter writer(0, division);
  writer.beginTrack();
  writer.noteOn(on, 0, note, 100);
  writer.noteOff(length, 0, note);
  writer.endTrack();
  return writer.bytes();
}

Audio render(const ScratchDir& dir, Args args) {
  args.insert(args.end(), {"--plugin", kPlugin, "--quiet"});
  const auto run = runRenderer(args, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  const auto output = std::find(args.begin(), args.end(), "--output");
  return readAudio(dir / (output == args.end() ? "out.wav" : *(output + 1)));
}

std::int64_t firstSound(const std::vector<float>& x, std::int64_t from = 0) {
  for (auto i = static_cast<std::size_t>(from); i < x.size(); ++i) {
    if (x[i] != 0.0f) return static_cast<std::int64_t>(i);
  }
  return -1;
}

// A voice starts at the table's first entry, which is 0 in the default
// timbre: a note at sample S is first heard at S + 1.
struct StartCase {
  const char* name;
  std::uint16_t division;
  std::uint32_t tick;
  int rate;
  int block;
  std::int64_t sample;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class NoteStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(NoteStart, NoteIsFirstHeardRightAfterItsSample) {
  const StartCase& c = GetParam();
  ScratchDir dir;
  fixture::writeBytes(dir / "note.mid", oneNote(c.division, c.tick, c.tick / 4));
  const Audio out = render(dir, {"--midi", "note.mid", "--rate", std::to_string(c.rate), "--block",
                                 std::to_string(c.block), "--tail", "0"});
  ASSERT_EQ(out.rate, c.rate);
  EXPECT_EQ(firstSound(out.channel(0)), c.sample + 1);
}

INSTANTIATE_TEST_SUITE_P(Divisions, NoteStart,
                         ::testing::Values(StartCase{"ppq_block256", 480, 480, 44100, 256, 22050},
                                           StartCase{"ppq_block1", 480, 480, 44100, 1, 22050},
                                           StartCase{"ppq_block8192", 480, 480, 44100, 8192, 22050},
                                           StartCase{"ppq_on_block_start", 480, 480, 44100, 2205,
                                                     22050},
                                           StartCase{"ppq_48k", 480, 240, 48000, 256, 12000},
                                           StartCase{"smpte25", 0xE728, 500, 44100, 256, 22050},
                                           StartCase{"smpte29_97", 0xE364, 1500, 48000, 64, 24024}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MorvelRender, TempoChangesMoveNotesToTheirSamples) {
  ScratchDir dir;
  SmfWriter writer(1, 96);
  writer.beginTrack();
  writer.tempo(0, 600000);    // 0.6 s a quarter
  writer.tempo(192, 250000);  // from 1.2 s on, 0.25 s a quarter
  writer.endTrack();
  writer.beginTrack();
  writer.noteOn(96, 0, 69, 100);   // 0.6 s
  writer.noteOff(48, 0, 69);       // 0.9 s
  writer.noteOn(144, 0, 72, 100);  // 1.45 s
  writer.noteOff(24, 0, 72);       // 1.5125 s
  writer.endTrack();
  fixture::writeBytes(dir / "tempo.mid", writer.bytes());
  // Decay 0: a released voice sounds for one more sample only.
  const Audio out = render(dir, {"--midi", "tempo.mid", "--decay", "0", "--tail", "0"});
  const std::vector<float> x = out.channel(0);
  EXPECT_EQ(firstSound(x), 26460 + 1);
  std::int64_t lastOfFirst = 0;
  for (std::int64_t i = 26461; i < 63945; ++i) {
    if (x[static_cast<std::size_t>(i)] != 0.0f) lastOfFirst = i;
  }
  EXPECT_LE(lastOfFirst, 39690);  // nothing after the note-off's sample
  EXPECT_GT(lastOfFirst, 39600);
  EXPECT_EQ(firstSound(x, 39691), 63945 + 1);
  EXPECT_EQ(out.frames(), 66701 + 1);  // 1.5125 s is the last event
}

struct PitchCase {
  int note;
  int rate;
  double hz;
};

TEST(MorvelRender, HeldNotesSoundAtTheirPitch) {
  const PitchCase cases[] = {
      {69, 44100, 439.9994}, {69, 48000, 440.0}, {57, 44100, 220.0}, {76, 22050, 659.255}};
  for (const PitchCase& c : cases) {
    ScratchDir dir;
    fixture::writeBytes(dir / "held.mid", oneNote(96, 0, 96, c.note));  // half a second
    const Audio out = render(dir, {"--midi", "held.mid", "--rate", std::to_string(c.rate)});
    ASSERT_EQ(out.rate, c.rate);
    const double hz = fixture::estimateFrequency(
        fixture::slice(out.channel(0), c.rate / 10, c.rate * 4 / 10), c.rate);
    EXPECT_NEAR(hz, c.hz, c.hz * 2e-4) << "note " << c.note << " at " << c.rate << " Hz";
  }
}

TEST(MorvelRender, RunsAtTheInputsSampleRate) {
  ScratchDir dir;
  fixture::writeAudio(dir / "quiet.wav", std::vector<float>(11025, 0.0f), 1, 22050,
                      SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  fixture::writeBytes(dir / "held.mid", oneNote(96, 0, 96));
  const Audio out = render(dir, {"--input", "quiet.wav", "--midi", "held.mid"});
  ASSERT_EQ(out.rate, 22050);
  const double hz = fixture::estimateFrequency(fixture::slice(out.channel(0), 2205, 8820), 22050);
  EXPECT_NEAR(hz, 440.0, 0.1);
}

// Brightness of a stretch: RMS of the first difference over RMS of the signal.
double brightness(const std::vector<float>& x) {
  double level = 0.0;
  double slope = 0.0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    level += static_cast<double>(x[i]) * x[i];
    slope += static_cast<double>(x[i] - x[i - 1]) * (x[i] - x[i - 1]);
  }
  return std::sqrt(slope / level);
}

TEST(MorvelRender, TheInputGivesTheTimbreAndChannelsAreMixedToOne) {
  ScratchDir dir;
  constexpr int kRate = 44100;
  const auto sine = fixture::tone(220, 0.6, kRate, 0.5f,
                                  [](double p) { return std::sin(2 * std::numbers::pi * p); });
  const auto saw = fixture::tone(220, 0.6, kRate, 0.5f, [](double p) { return 2 * p - 1; });
  std::vector<float> stereoSaw;
  for (float v : saw) stereoSaw.insert(stereoSaw.end(), {v, v});
  fixture::writeAudio(dir / "sine.wav", sine, 1, kRate);
  fixture::writeAudio(dir / "saw.wav", saw, 1, kRate);
  fixture::writeAudio(dir / "saw2.flac", stereoSaw, 2, kRate, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
  fixture::writeAudio(dir / "saw2.wav", stereoSaw, 2, kRate);
  fixture::writeBytes(dir / "held.mid", oneNote(96, 48, 96, 60));  // 0.25 s to 0.75 s

  const Audio fromSine =
      render(dir, {"--input", "sine.wav", "--midi", "held.mid", "--output", "a.wav"});
  const Audio fromSaw =
      render(dir, {"--input", "saw.wav", "--midi", "held.mid", "--output", "b.wav"});
  const Audio fromStereo =
      render(dir, {"--input", "saw2.wav", "--midi", "held.mid", "--output", "c.wav"});
  const Audio fromFlac =
      render(dir, {"--input", "saw2.flac", "--midi", "held.mid", "--output", "d.wav"});
  const auto held = [](const Audio& a) { return fixture::slice(a.channel(0), 17640, 26460); };
  EXPECT_GT(brightness(held(fromSaw)), 2 * brightness(held(fromSine)));
  EXPECT_EQ(fromStereo.samples, fromSaw.samples);
  // 24-bit FLAC rounds the saw a little; the timbre is the same.
  EXPECT_NEAR(brightness(held(fromFlac)), brightness(held(fromSaw)),
              0.02 * brightness(held(fromSaw)));
}

TEST(MorvelRender, AddingAndReplacingCallsWriteTheSameFile) {
  ScratchDir dir;
  const auto saw = fixture::tone(196, 0.5, 44100, 0.5f, [](double p) { return 2 * p - 1; });
  fixture::writeAudio(dir / "saw.wav", saw, 1, 44100);
  SmfWriter writer(0, 96);
  writer.beginTrack();
  for (int note : {60, 64, 67}) writer.noteOn(note == 60 ? 10 : 7, 0, note, 90);  // staggered chord
  writer.noteOff(40, 0, 64);
  writer.noteOff(3, 0, 60);
  writer.noteOff(0, 0, 67);
  writer.endTrack();
  fixture::writeBytes(dir / "chord.mid", writer.bytes());
  for (const char* block : {"100", "8192"}) {
    const Args base = {"--input", "saw.wav", "--midi", "chord.mid", "--block", block};
    Args adding = base;
    adding.insert(adding.end(), {"--adding", "--output", "adding.wav"});
    Args replacing = base;
    replacing.insert(replacing.end(), {"--output", "replacing.wav"});
    const Audio a = render(dir, adding);
    const Audio r = render(dir, replacing);
    EXPECT_GT(*std::max_element(r.samples.begin(), r.samples.end()), 0.01f) << block;
    EXPECT_TRUE(fixture::slurp(dir / "adding.wav") == fixture::slurp(dir / "replacing.wav"))
        << "block " << block;
  }
}

TEST(MorvelRender, TailEndsOnceTheOutputHasBeenSilentFor100ms) {
  ScratchDir dir;
  fixture::writeBytes(dir / "note.mid", oneNote(96, 0, 96));  // note-off at 0.5 s, sample 22050
  constexpr std::int64_t kMain = 22050 + 1;
  struct Case {
    const char* tail;
    const char* decay;
    std::int64_t frames;
  };
  const Case cases[] = {
      {"2", "0", kMain + 4410},       // silent right after the note: cut after 0.1 s of silence
      {"0", "0", kMain},              // no tail
      {"0.05", "0", kMain + 2205},    // a tail shorter than the silence it waits for
      {"0.5", "0.2", kMain + 22050},  // a 1 s release outlasts the tail
  };
  for (const Case& c : cases) {
    const Audio out = render(dir, {"--midi", "note.mid", "--tail", c.tail, "--decay", c.decay});
    EXPECT_EQ(out.frames(), c.frames) << "tail " << c.tail << ", decay " << c.decay;
  }
}

TEST(MorvelRender, WritesTheRequestedFormat) {
  ScratchDir dir;
  fixture::writeBytes(dir / "note.mid", oneNote(96, 0, 48));
  const Audio reference = render(dir, {"--midi", "note.mid", "--output", "float.wav"});
  ASSERT_EQ(reference.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  struct Case {
    Args args;
    const char* file;
    int format;
    float step;
  };
  const Case cases[] = {
      {{"--format", "16", "--output", "16.wav"},
       "16.wav",
       SF_FORMAT_WAV | SF_FORMAT_PCM_16,
       1.0f / 32768},
      {{"--format", "24", "--output", "24.wav"},
       "24.wav",
       SF_FORMAT_WAV | SF_FORMAT_PCM_24,
       1.0f / 8388608},
      {{"--format", "flac", "--output", "x.flac"},
       "x.flac",
       SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
       1.0f / 8388608},
      {{"--output", "y.flac"}, "y.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1.0f / 8388608},
  };
  for (const Case& c : cases) {
    Args args = {"--midi", "note.mid"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Audio out = render(dir, args);
    EXPECT_EQ(out.format, c.format) << c.file;
    ASSERT_EQ(out.samples.size(), reference.samples.size()) << c.file;
    for (std::size_t i = 0; i < out.samples.size(); ++i) {
      ASSERT_NEAR(out.samples[i], reference.samples[i], c.step) << c.file << " sample " << i;
    }
  }
}

TEST(MorvelRender, UnusualButValidMidiIsPlayed) {
  ScratchDir dir;
  // 96 ticks a quarter at 120 a minute: a tick is 250 samples at 48 kHz.
  SmfWriter writer(0, 96);
  writer.beginTrack();
  writer.message(0, {0x90, 60, 100});
  writer.message(12, {0x80, 60, 0});        // 3000
  writer.message(12, {0x90, 64, 100});      // 6000
  writer.message(12, {0x90, 64, 0}, true);  // 9000: running status, velocity 0 ends the note
  writer.message(12, {0x90, 67, 100});      // 12000: a zero-length note
  writer.message(0, {0x80, 67, 0});
  writer.message(24, {0x90, 72, 100});  // 18000: one note twice, overlapping
  writer.message(12, {0x90, 72, 100});  // 21000
  writer.message(12, {0x80, 72, 0});    // 24000: releases both
  writer.message(12, {0x80, 72, 0});    // 27000: nothing left to release
  writer.endTrack();
  fixture::writeBytes(dir / "odd.mid", writer.bytes());
  // Decay 0: a released voice sounds for one more sample only.
  const Audio out =
      render(dir, {"--midi", "odd.mid", "--rate", "48000", "--decay", "0", "--tail", "0"});
  const std::vector<float> x = out.channel(0);
  ASSERT_EQ(out.frames(), 27001);
  EXPECT_EQ(firstSound(x), 1);
  EXPECT_EQ(firstSound(x, 3001), 6001);
  // The zero-length note starts and ends before its first sample, which
  // plays the table's first entry (0): nothing is heard until 18000.
  EXPECT_EQ(firstSound(x, 9001), 18001);
  EXPECT_GT(std::fabs(x[20999]) + std::fabs(x[21001]) + std::fabs(x[23999]), 0.0f);
  EXPECT_EQ(firstSound(x, 24001), -1);
}

TEST(MorvelRender, BuiltInDemoWritesItsSoundAndPicture) {
  ScratchDir dir;
  const auto run = runRenderer({"--plugin", kPlugin}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("morvel-demo.wav"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("real time"), std::string::npos) << run.out;
  const Audio demo = readAudio(dir / "morvel-demo.wav");
  EXPECT_EQ(demo.rate, 44100);
  EXPECT_EQ(demo.channels, 1);
  EXPECT_GT(demo.frames(), 15 * 44100);
  const std::string png = fixture::slurp(dir / "morvel-demo.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // The demo through the adding call is the same sound.
  const auto adding = runRenderer(
      {"--plugin", kPlugin, "--adding", "--quiet", "--output", "adding.wav"}, dir.path());
  ASSERT_EQ(adding.status, 0) << adding.err;
  EXPECT_TRUE(fixture::slurp(dir / "adding.wav") == fixture::slurp(dir / "morvel-demo.wav"));
}

TEST(MorvelRender, BadInputNamesTheFileExitsWithItsStatusAndLeavesNothing) {
  ScratchDir dir;
  fixture::writeBytes(dir / "song.mid", oneNote(96, 0, 48));
  fixture::writeBytes(dir / "notes.txt", {'C', ' ', 'D', ' ', 'E', '\n'});
  fixture::writeAudio(dir / "tone.wav", std::vector<float>(4410, 0.25f), 1, 44100);
  fixture::writeAudio(dir / "empty.wav", {}, 1, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::string wav = fixture::slurp(dir / "tone.wav");
  wav.resize(wav.size() / 2);
  fixture::writeBytes(dir / "cut.wav", std::vector<std::uint8_t>(wav.begin(), wav.end()));
  std::vector<std::uint8_t> midi = oneNote(96, 0, 48);
  midi.resize(midi.size() - 3);
  fixture::writeBytes(dir / "cut.mid", midi);
  SmfWriter quiet(0, 96);
  quiet.beginTrack();
  quiet.message(0, {0xB0, 7, 100});
  quiet.endTrack(96);
  fixture::writeBytes(dir / "quiet.mid", quiet.bytes());
  const auto fixtures = dir.entries().size();

  struct Case {
    Args args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus"}, 1, "unknown option --bogus"},
      {{"stray.wav"}, 1, "unexpected argument 'stray.wav'"},
      {{"--midi"}, 1, "--midi needs a value"},
      {{"--block", "0"}, 1, "--block: 0 is outside 1 to 8192"},
      {{"--block", "8193"}, 1, "--block: 8193 is outside 1 to 8192"},
      {{"--block", "2.5"}, 1, "--block: '2.5' is not a whole number"},
      {{"--decay", "1.5"}, 1, "--decay: 1.5 is outside 0 to 1"},
      {{"--dynamics", "loud"}, 1, "--dynamics: 'loud' is not a number"},
      {{"--format", "jpg"}, 1, "--format: 'jpg' is not a known type"},
      {{"--tail", "-1"}, 1, "--tail: -1 is outside"},
      {{"--input", "tone.wav", "--rate", "48000"}, 1, "--rate"},
      {{"--midi", "song.mid", "--midi", "song.mid"}, 1, "--midi is given twice"},
      {{"--input", "missing.wav"}, 2, "missing.wav: cannot open: No such file"},
      {{"--input", "notes.txt"}, 2, "notes.txt: not an audio file"},
      {{"--input", "cut.wav"}, 2, "cut.wav: truncated audio file"},
      {{"--input", "empty.wav"}, 2, "empty.wav: audio file holds no samples"},
      {{"--midi", "notes.txt"}, 2, "notes.txt: not a MIDI file"},
      {{"--midi", "cut.mid"}, 2, "cut.mid: track 1 is truncated"},
      {{"--midi", "quiet.mid"}, 2, "quiet.mid: MIDI file has no notes"},
      {{"--midi", "missing.mid"}, 2, "missing.mid: cannot open"},
      {{"--midi", "song.mid", "--output", "nowhere/out.wav"}, 2, "nowhere/out.wav: cannot write"},
      {{"--midi", "song.mid", "--plot", "nowhere/out.png"}, 2, "nowhere/out.png: cannot write"},
      {{"--midi", "song.mid", "--plugin", "notes.txt"}, 3, "notes.txt: cannot load the plug-in"},
  };
  for (const Case& c : cases) {
    Args args = c.args;
    if (std::find(args.begin(), args.end(), "--plugin") == args.end()) {
      args.insert(args.begin(), {"--plugin", kPlugin});
    }
    const auto run = runRenderer(args, dir.path());
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    EXPECT_EQ(run.status, c.status) << what << ": " << run.err;
    EXPECT_NE(run.err.find("morvel-render: " + c.message), std::string::npos)
        << what << ": " << run.err;
    EXPECT_EQ(run.err.find("usage: ") != std::string::npos, c.status == 1)
        << what << ": " << run.err;
    EXPECT_EQ(dir.entries().size(), fixtures) << what << " left a file behind";
  }
}

}  // namespace
