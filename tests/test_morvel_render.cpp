// SPDX-License-Identifier: ISC
// morvel-render end to end with the instrument: small fixtures rendered
// through morvel.so and the files that come out.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <numbers>

#include "programs/media/smf_writer.h"
#include "render_fixture.h"

namespace {

using fixture::Audio;
using fixture::readAudio;
using fixture::runRenderer;
using fixture::ScratchDir;
using morvel::SmfWriter;
using Args = std::vector<std::string>;

// The plug-in that each run here loads unless a case names its own with --plugin; MORVEL_PLUGIN is
// a string macro holding its path.
const std::string kPlugin = MORVEL_PLUGIN;

// One note from `on` for `length` ticks (or several, with a tempo map).
std::vector<std::uint8_t> oneNote(std::uint16_t division, std::uint32_t on, std::uint32_t length,
                                  int note = 69) {
  // Format 0, one track, `division` ticks a quarter note. Each event's first argument is a delta
  // in ticks from the event before, so the note-on lands at tick `on` and the note-off at `on +
  // length`. With no tempo event the tests rely on 120 a minute, so at 96 ticks a quarter 96 ticks
  // are half a second.
  SmfWriter writer(0, division);
  writer.beginTrack();
  writer.noteOn(on, 0, note, 100);
  writer.noteOff(length, 0, note);
  writer.endTrack();
  return writer.bytes();
}

// Takes `args` by value so the flags appended here stay local. --quiet keeps the summary off
// stdout. A nonzero exit fails the test, but the output file is still read.
Audio render(const ScratchDir& dir, Args args) {
  args.insert(args.end(), {"--plugin", kPlugin, "--quiet"});
  const auto run = runRenderer(args, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  // The search also sees the appended flags, none of which is --output, so only the caller's
  // --output counts. No caller puts --output last, so `output + 1` is its value.
  const auto output = std::find(args.begin(), args.end(), "--output");
  return readAudio(dir / (output == args.end() ? "out.wav" : *(output + 1)));
}

// Index of the first sample at or after `from` that is not exactly 0.0f, or -1 when the rest is
// all zero; a `from` past the end also gives -1. The exact comparison matters: a voice counts as
// heard from its first nonzero sample.
std::int64_t firstSound(const std::vector<float>& x, std::int64_t from = 0) {
  for (auto i = static_cast<std::size_t>(from); i < x.size(); ++i) {
    if (x[i] != 0.0f) {
      return static_cast<std::int64_t>(i);
    }
  }
  return -1;
}

// A voice starts at the table's first entry, which is 0 in the default
// timbre: a note at sample S is first heard at S + 1.
struct StartCase {
  // Used as the test's name, through PrintTo and the name generator of the instantiation.
  const char* name;
  // The SMF division word: ticks per quarter note, or an SMPTE code when its top bit is set.
  std::uint16_t division;
  // Tick of the note-on; the note lasts tick / 4 ticks more.
  std::uint32_t tick;
  int rate;
  // The --block size, varied from 1 to 8192 so the note falls at different places inside a block.
  int block;
  // The sample the note-on tick maps to. At 480 a quarter and 120 a minute, tick 480 is 0.5 s,
  // which is 22050 at 44100 Hz; at 48 kHz tick 240 is 0.25 s, which is 12000.
  std::int64_t sample;
};

// Gives gtest the case's name instead of a byte dump in failure messages.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class NoteStart : public ::testing::TestWithParam<StartCase> {};

// --tail 0 ends the file right after the last event, which keeps each render short.
TEST_P(NoteStart, NoteIsFirstHeardRightAfterItsSample) {
  const StartCase& c = GetParam();
  ScratchDir dir;
  fixture::writeBytes(dir / "note.mid", oneNote(c.division, c.tick, c.tick / 4));
  const Audio out = render(dir, {"--midi", "note.mid", "--rate", std::to_string(c.rate), "--block",
                                 std::to_string(c.block), "--tail", "0"});
  ASSERT_EQ(out.rate, c.rate);
  // The +1 is the zero first entry: sample `c.sample` plays 0, and the next sample is the first to
  // sound.
  EXPECT_EQ(firstSound(out.channel(0)), c.sample + 1);
}

// The SMPTE rows worked out: 0xE728 is -25 frames a second with 40 ticks a frame, so 1000 ticks a
// second, and tick 500 is 0.5 s, 22050 at 44100. 0xE364 is the -29 code, 29.97 frames a second,
// with 100 ticks a frame: 2997 ticks a second, so tick 1500 is 0.5005 s, 24024 at 48 kHz.
// ppq_on_block_start puts sample 22050 on a block start, since 22050 is 10 × 2205.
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
  // Format 1 at 96 ticks a quarter: the tempo map in the first track governs the notes in the
  // second, so turning ticks into time must read across tracks.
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
  // Tick 96 at 0.6 s a quarter is 0.6 s, 26460 samples at 44100 Hz; the voice is first heard one
  // sample later.
  EXPECT_EQ(firstSound(x), 26460 + 1);
  std::int64_t lastOfFirst = 0;
  // The window runs from just after the first note's onset to the second note's onset at 63945.
  // The last nonzero sample inside it shows where the first note stopped.
  for (std::int64_t i = 26461; i < 63945; ++i) {
    if (x[static_cast<std::size_t>(i)] != 0.0f) {
      lastOfFirst = i;
    }
  }
  // The note-off at tick 144 is 0.9 s, sample 39690. With Decay 0 the released voice may sound on
  // that sample but on none after it. The lower bound below checks that the note sounded almost to
  // its end, not only at its start.
  EXPECT_LE(lastOfFirst, 39690);  // nothing after the note-off's sample
  EXPECT_GT(lastOfFirst, 39600);
  // Tick 288 is 192 ticks at 0.6 s a quarter (1.2 s) plus 96 ticks at 0.25 s a quarter (0.25 s).
  // That gives 1.45 s, sample 63945, so the second tempo must apply from tick 192 on.
  EXPECT_EQ(firstSound(x, 39691), 63945 + 1);
  // The last note-off, at tick 312, is 1.2 s plus 120 ticks × 0.25/96 s, which is 1.5125 s or
  // 66701.25 samples, truncated to 66701. With --tail 0 the file ends one sample after it.
  EXPECT_EQ(out.frames(), 66701 + 1);  // 1.5125 s is the last event
}

struct PitchCase {
  int note;
  int rate;
  // The frequency the estimate must find, within 2e-4 of this value.
  double hz;
};

TEST(MorvelRender, HeldNotesSoundAtTheirPitch) {
  const PitchCase cases[] = {
      {69, 44100, 439.9994}, {69, 48000, 440.0}, {57, 44100, 220.0}, {76, 22050, 659.255}};
  for (const PitchCase& c : cases) {
    ScratchDir dir;
    // A 96-tick note at 120 a minute sounds from 0 s to 0.5 s. The estimate reads 0.1 s to 0.4 s,
    // clear of the onset and the release.
    fixture::writeBytes(dir / "held.mid", oneNote(96, 0, 96, c.note));  // half a second
    const Audio out = render(dir, {"--midi", "held.mid", "--rate", std::to_string(c.rate)});
    ASSERT_EQ(out.rate, c.rate);
    const double hz = fixture::estimateFrequency(
        fixture::slice(out.channel(0), c.rate / 10, c.rate * 4 / 10), c.rate);
    // The tolerance scales with the pitch: 2e-4 of 440 Hz is about 0.088 Hz, and of 659.255 Hz
    // about 0.13 Hz.
    EXPECT_NEAR(hz, c.hz, c.hz * 2e-4) << "note " << c.note << " at " << c.rate << " Hz";
  }
}

TEST(MorvelRender, RunsAtTheInputsSampleRate) {
  ScratchDir dir;
  // Without --rate the output takes the rate of --input. Half a second of 16-bit silence at 22050
  // Hz gives a 22050 Hz file, and note 69 there still sounds at 440 Hz.
  fixture::writeAudio(dir / "quiet.wav", std::vector<float>(11025, 0.0f), 1, 22050,
                      SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  fixture::writeBytes(dir / "held.mid", oneNote(96, 0, 96));
  const Audio out = render(dir, {"--input", "quiet.wav", "--midi", "held.mid"});
  ASSERT_EQ(out.rate, 22050);
  // 2205 to 8820 is 0.1 s to 0.4 s at 22050 Hz, inside the held note.
  const double hz = fixture::estimateFrequency(fixture::slice(out.channel(0), 2205, 8820), 22050);
  EXPECT_NEAR(hz, 440.0, 0.1);
}

// --rate plays an input at another rate: resampled, it keeps its pitch.
TEST(MorvelRender, AnInputAtAnotherRateIsResampledToRate) {
  // Called without --quiet, so the summary on stdout can be checked.
  ScratchDir dir;
  // One second of a falling 220 Hz saw at 48 kHz, amplitude 0.5.
  fixture::writeAudio(
      dir / "saw48k.wav",
      fixture::tone(220.0, 1.0, 48000, 0.5f, [](double p) { return 1.0 - 2.0 * p; }), 1, 48000);
  fixture::writeBytes(dir / "held.mid", oneNote(96, 0, 96));
  const auto run = runRenderer(
      {"--plugin", kPlugin, "--input", "saw48k.wav", "--midi", "held.mid", "--rate", "44100"},
      dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // The pitch found in the input, reported on stdout, must still be 220 Hz after resampling to
  // 44100.
  EXPECT_NE(run.out.find("median pitch 220."), std::string::npos) << run.out;
  const Audio out = readAudio(dir / "out.wav");
  ASSERT_EQ(out.rate, 44100);
  // 4410 to 17640 is 0.1 s to 0.4 s. The output follows note 69, not the input's pitch.
  const double hz = fixture::estimateFrequency(fixture::slice(out.channel(0), 4410, 17640), 44100);
  EXPECT_NEAR(hz, 440.0, 0.1);
}

// Brightness of a stretch: RMS of the first difference over RMS of the signal.
double brightness(const std::vector<float>& x) {
  // The sums start at index 1 so that each sample pairs with the one before it; x[0] adds to
  // neither sum. On a silent stretch `level` is 0 and the quotient is not finite, so callers
  // measure only where the note sounds. For a sine of frequency f the ratio is 2·sin(πf/rate),
  // about 0.031 at 220 Hz and 44100 Hz. Sharp edges, as in a saw, raise it.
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
  // Four inputs at 220 Hz lasting 0.6 s: a sine, a saw, and the same saw as two equal channels,
  // once in WAV and once in 24-bit FLAC.
  const auto sine = fixture::tone(220, 0.6, kRate, 0.5f,
                                  [](double p) { return std::sin(2 * std::numbers::pi * p); });
  const auto saw = fixture::tone(220, 0.6, kRate, 0.5f, [](double p) { return 2 * p - 1; });
  // Interleaved frames, left then right, both holding the same saw value.
  std::vector<float> stereoSaw;
  for (float v : saw) {
    stereoSaw.insert(stereoSaw.end(), {v, v});
  }
  fixture::writeAudio(dir / "sine.wav", sine, 1, kRate);
  fixture::writeAudio(dir / "saw.wav", saw, 1, kRate);
  fixture::writeAudio(dir / "saw2.flac", stereoSaw, 2, kRate, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
  fixture::writeAudio(dir / "saw2.wav", stereoSaw, 2, kRate);
  // Tick 48 at 96 a quarter is 0.25 s, and 96 more ticks end the note at 0.75 s. The `held` slice,
  // 17640 to 26460, covers 0.4 s to 0.6 s.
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
  // The output's timbre follows the input's: on the same note, a saw input gives more than twice
  // the brightness of a sine input.
  EXPECT_GT(brightness(held(fromSaw)), 2 * brightness(held(fromSine)));
  // Two equal channels mixed to one must give the mono saw's output bit for bit.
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
  // Deltas of 10, 7 and 7 turn the notes on at ticks 10, 17 and 24.
  for (int note : {60, 64, 67}) {
    writer.noteOn(note == 60 ? 10 : 7, 0, note, 90);  // staggered chord
  }
  // Deltas of 40, 3 and 0: note 64 ends at tick 64, and notes 60 and 67 end together at tick 67,
  // two events on one tick.
  writer.noteOff(40, 0, 64);
  writer.noteOff(3, 0, 60);
  writer.noteOff(0, 0, 67);
  writer.endTrack();
  fixture::writeBytes(dir / "chord.mid", writer.bytes());
  // Block 100 spreads the chord's events over many blocks. Block 8192 takes all three note-ons in
  // its first block, since tick 24 is 0.125 s, about 5512 samples.
  for (const char* block : {"100", "8192"}) {
    const Args base = {"--input", "saw.wav", "--midi", "chord.mid", "--block", block};
    Args adding = base;
    adding.insert(adding.end(), {"--adding", "--output", "adding.wav"});
    Args replacing = base;
    replacing.insert(replacing.end(), {"--output", "replacing.wav"});
    const Audio a = render(dir, adding);
    const Audio r = render(dir, replacing);
    // The replacing render must not be silent, or two empty files would match trivially.
    EXPECT_GT(*std::max_element(r.samples.begin(), r.samples.end()), 0.01f) << block;
    // Whole files are compared as bytes, header included, not only the samples.
    EXPECT_TRUE(fixture::slurp(dir / "adding.wav") == fixture::slurp(dir / "replacing.wav"))
        << "block " << block;
  }
}

TEST(MorvelRender, TailEndsOnceTheOutputHasBeenSilentFor100ms) {
  ScratchDir dir;
  fixture::writeBytes(dir / "note.mid", oneNote(96, 0, 96));  // note-off at 0.5 s, sample 22050
  // The note-off is at sample 22050, and with Decay 0 the released voice sounds one sample more,
  // so the MIDI's own part ends after 22051 frames.
  constexpr std::int64_t kMain = 22050 + 1;
  struct Case {
    const char* tail;
    const char* decay;
    std::int64_t frames;
  };
  // A tail ends at whichever comes first: its own length, or 0.1 s (4410 samples) of silence.
  // Decay 0.2 gives a 1 s release, so a 0.5 s tail cuts it at 22050 samples.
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
  // Without --tail, the tail lasts as long as Decay's release: a 5 s
  // release (Decay 1) falls 60 dB, out of hearing, and 0.1 s of silence ends it.
  const Audio out = render(dir, {"--midi", "note.mid", "--decay", "1"});
  // Decay 1 is a 5 s release, so the file must run well past 4 s of it.
  EXPECT_GT(out.frames(), kMain + 4 * 44100) << "cut before the release ended";
  // At most the release, the 0.1 s of silence and one 256-sample block more.
  EXPECT_LE(out.frames(), kMain + 5 * 44100 + 4410 + 256);
  // The last 0.1 s stays under 1e-4, which is below -80 dBFS.
  const std::vector<float> last = fixture::slice(out.channel(0), out.frames() - 4410, out.frames());
  EXPECT_LT(*std::max_element(last.begin(), last.end()), 1e-4f) << "cut while still sounding";
}

TEST(MorvelRender, WritesTheRequestedFormat) {
  ScratchDir dir;
  fixture::writeBytes(dir / "note.mid", oneNote(96, 0, 48));
  // The reference uses the default for a .wav name, 32-bit float WAV.
  const Audio reference = render(dir, {"--midi", "note.mid", "--output", "float.wav"});
  ASSERT_EQ(reference.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  struct Case {
    Args args;
    const char* file;
    int format;
    float step;
  };
  // Each step is one least step of the integer encoding: 2^-15 for 16-bit and 2^-23 for 24-bit. A
  // .flac name alone, with no --format, gives 24-bit FLAC.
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
      // Each sample may differ from its float value by at most one step of the encoding.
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
  // The last argument writes this event with running status, leaving out the repeated 0x90 status
  // byte. The note-on with velocity 0 must still end note 64.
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
  // The last event, at sample 27000, sets the length; --tail 0 leaves the one sample after it.
  ASSERT_EQ(out.frames(), 27001);
  EXPECT_EQ(firstSound(x), 1);
  // Note 60's release at 3000 sounds on that sample only, and note 64 is first heard at 6001.
  EXPECT_EQ(firstSound(x, 3001), 6001);
  // The zero-length note starts and ends before its first sample, which
  // plays the table's first entry (0): nothing is heard until 18000.
  EXPECT_EQ(firstSound(x, 9001), 18001);
  // Samples inside the overlap of the two note-72s and just before their release; at least one of
  // them must sound.
  EXPECT_GT(std::fabs(x[20999]) + std::fabs(x[21001]) + std::fabs(x[23999]), 0.0f);
  // The note-off at 24000 ends both voices. The note-off at 27000 has nothing left to end, and
  // nothing sounds after 24000.
  EXPECT_EQ(firstSound(x, 24001), -1);
}

TEST(MorvelRender, BuiltInDemoWritesItsSoundAndPicture) {
  ScratchDir dir;
  // With only --plugin the renderer plays its built-in demo. It writes morvel-demo.wav and
  // morvel-demo.png into the working directory and names them on stdout along with a real-time
  // figure.
  const auto run = runRenderer({"--plugin", kPlugin}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("morvel-demo.wav"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("real time"), std::string::npos) << run.out;
  const Audio demo = readAudio(dir / "morvel-demo.wav");
  EXPECT_EQ(demo.rate, 44100);
  EXPECT_EQ(demo.channels, 1);
  EXPECT_GT(demo.frames(), 15 * 44100);
  const std::string png = fixture::slurp(dir / "morvel-demo.png");
  // The PNG signature holds "PNG" at offsets 1 to 3, and the file must reach past its first 24
  // bytes.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // The demo through the adding call is the same sound.
  const auto adding = runRenderer(
      {"--plugin", kPlugin, "--adding", "--quiet", "--output", "adding.wav"}, dir.path());
  ASSERT_EQ(adding.status, 0) << adding.err;
  // The adding run writes adding.wav, whose bytes must equal the demo file's.
  EXPECT_TRUE(fixture::slurp(dir / "adding.wav") == fixture::slurp(dir / "morvel-demo.wav"));
}

TEST(MorvelRender, BadInputNamesTheFileExitsWithItsStatusAndLeavesNothing) {
  ScratchDir dir;
  fixture::writeBytes(dir / "song.mid", oneNote(96, 0, 48));
  // A text file with neither an audio nor a MIDI header.
  fixture::writeBytes(dir / "notes.txt", {'C', ' ', 'D', ' ', 'E', '\n'});
  fixture::writeAudio(dir / "tone.wav", std::vector<float>(4410, 0.25f), 1, 44100);
  fixture::writeAudio(dir / "empty.wav", {}, 1, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::string wav = fixture::slurp(dir / "tone.wav");
  // The first half of a valid WAV file.
  wav.resize(wav.size() / 2);
  fixture::writeBytes(dir / "cut.wav", std::vector<std::uint8_t>(wav.begin(), wav.end()));
  std::vector<std::uint8_t> midi = oneNote(96, 0, 48);
  // The last three bytes of the file are dropped, cutting its only track short.
  midi.resize(midi.size() - 3);
  fixture::writeBytes(dir / "cut.mid", midi);
  // A MIDI file holding one controller message (0xB0, controller 7) and no notes.
  SmfWriter quiet(0, 96);
  quiet.beginTrack();
  quiet.message(0, {0xB0, 7, 100});
  quiet.endTrack(96);
  fixture::writeBytes(dir / "quiet.mid", quiet.bytes());
  // A relative link in the scratch directory that names tone.wav, for the case that would write
  // over the input under another name.
  std::filesystem::create_symlink("tone.wav", dir / "link.wav");
  // The entry count before any run; every case must leave it unchanged.
  const auto fixtures = dir.entries().size();

  struct Case {
    Args args;
    int status;
    std::string message;
  };
  // Exit status 1 is a usage error, 2 a file that cannot be read or written, and 3 a plug-in that
  // cannot be loaded. In each case the case's message must follow "morvel-render: " directly.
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
      // The output's name and type must agree.
      {{"--midi", "song.mid", "--output", "x.wav", "--format", "flac"},
       1,
       "--format flac contradicts the name x.wav"},
      {{"--midi", "song.mid", "--output", "x.ogg", "--format", "wav"},
       1,
       "--format wav contradicts the name x.ogg"},
      {{"--midi", "song.mid", "--output", "x.jpg"}, 1, "x.jpg: '.jpg' is not an audio file"},
      {{"--midi", "song.mid", "--output", "x.jpg", "--format", "wav"},
       1,
       "x.jpg: '.jpg' is not an audio"},
      {{"--midi", "song.mid", "--plot", "x.jpg"}, 1, "--plot x.jpg: the picture is a PNG"},
      {{"--midi", "song.mid", "--output", "x.flac", "--encoding", "float"},
       1,
       "--encoding: FLAC cannot hold 32-bit float samples"},
      {{"--midi", "song.mid", "--output", "x.ogg", "--encoding", "16"},
       1,
       "--encoding: Ogg Vorbis"},
      {{"--midi", "song.mid", "--encoding", "12"}, 1, "--encoding: '12' is not one of"},
      // New options, checked before any work.
      {{"--midi", "song.mid", "--channel", "0"}, 1, "--channel: 0 is outside 1 to 16"},
      {{"--midi", "song.mid", "--channel", "9-2"}, 1, "--channel: 9-2 is an empty range"},
      {{"--channel", "10"}, 1, "--channel needs --midi"},
      {{"--midi", "song.mid", "--param", "1"}, 1, "--param: '1' is not INDEX=VALUE"},
      {{"--midi", "song.mid", "--param", "1=2"}, 1, "--param 1=2: 2 is outside 0 to 1"},
      {{"--midi", "song.mid", "--param", "1=0.5", "--decay", "0"},
       1,
       "--param 1=0.5: parameter 1 is already set by --decay"},
      {{"--midi", "song.mid", "--param", "7=0.5"}, 1, "--param 7=0.5: the plug-in"},
      {{"--midi", "song.mid", "--gain", "3", "--normalize"}, 1, "--gain and --normalize"},
      {{"--midi", "song.mid", "--normalize", "2"}, 1, "--normalize: 2 is outside"},
      {{"--midi", "song.mid", "--length", "1", "--tail", "1"}, 1, "--tail has no effect"},
      {{"--midi", "song.mid", "--loop-input"}, 1, "--loop-input needs --input"},
      {{"--input", "tone.wav", "--loop-input"}, 1, "--loop-input needs --midi or --length"},
      {{"--input", "-", "--midi", "-"}, 1, "--input and --midi cannot both read standard input"},
      {{"--midi", "song.mid", "--output", "-", "--plot", "-"},
       1,
       "--output and --plot cannot both write standard output"},
      {{"--midi", "song.mid", "--output", "."}, 2, ".: cannot write: is a directory"},
      // Short forms and other spellings are the options themselves.
      {{"-m", "song.mid", "--midi", "song.mid"}, 1, "--midi is given twice"},
      {{"-i", "missing.wav"}, 2, "missing.wav: cannot open: No such file"},
      {{"-m", "song.mid", "-o", "nowhere/out.wav"}, 2, "nowhere/out.wav: cannot write"},
      {{"-m", "song.mid", "-r", "7"}, 1, "--rate: 7 is outside"},
      {{"-m", "song.mid", "-g", "3", "--normalise"}, 1, "--gain and --normalize"},
      {{"-m", "song.mid", "--normalise", "2"}, 1, "--normalize: 2 is outside"},
      {{"--loop"}, 1, "unknown option --loop: did you mean --loop-input?"},
      {{"-m", "song.mid", "--decay", "6s"}, 1, "--decay: 6s is outside 0s to 5s"},
      // One file under two names is one file.
      {{"--input", "tone.wav", "--midi", "song.mid", "--output", "./tone.wav"},
       1,
       "tone.wav would be overwritten by the output"},
      {{"--input", "tone.wav", "--midi", "song.mid", "--output", "link.wav"},
       1,
       "tone.wav would be overwritten by the output"},
  };
  for (const Case& c : cases) {
    Args args = c.args;
    // Cases that give their own --plugin keep it, so in the notes.txt case that file is the
    // plug-in actually tried.
    if (std::find(args.begin(), args.end(), "--plugin") == args.end()) {
      args.insert(args.begin(), {"--plugin", kPlugin});
    }
    // Runs in the scratch directory, so every relative name resolves there.
    const auto run = runRenderer(args, dir.path());
    std::string what;
    for (const std::string& a : c.args) {
      what += a + " ";
    }
    EXPECT_EQ(run.status, c.status) << what << ": " << run.err;
    EXPECT_NE(run.err.find("morvel-render: " + c.message), std::string::npos)
        << what << ": " << run.err;
    // A usage line must appear exactly when the status is 1; file and plug-in errors print none.
    EXPECT_EQ(run.err.find("usage: ") != std::string::npos, c.status == 1)
        << what << ": " << run.err;
    // No error may leave anything behind, not even a partial or temporary output.
    EXPECT_EQ(dir.entries().size(), fixtures) << what << " left a file behind";
  }
}

}  // namespace

namespace {

// Follows symbolic links, so a link to a regular file counts and a dangling link does not.
bool isFile(const std::filesystem::path& p) { return std::filesystem::is_regular_file(p); }

// Names in `dir` that start with a dot: temporary files left behind.
std::vector<std::string> hiddenEntries(const std::filesystem::path& dir) {
  std::vector<std::string> hidden;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // Only this directory is read, not its subdirectories, which is why the link test checks takes
    // separately.
    if (e.path().filename().string()[0] == '.') {
      hidden.push_back(e.path().filename().string());
    }
  }
  return hidden;
}

TEST(MorvelRenderOutput, LinksAreWrittenThroughAndKept) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "takes");
  fixture::writeBytes(dir / "note.mid", oneNote(96, 0, 48));
  fixture::writeBytes(dir / "takes/old.wav", {'o', 'l', 'd'});
  // The link targets are relative and resolve from the scratch directory, where the links are.
  std::filesystem::create_symlink("takes/old.wav", dir.path() / "link.wav");
  // dangling.wav names takes/new.wav, which does not exist until the render writes it.
  std::filesystem::create_symlink("takes/new.wav", dir.path() / "dangling.wav");
  // chain.wav reaches takes/old.wav through link.wav, two links deep.
  std::filesystem::create_symlink("link.wav", dir.path() / "chain.wav");
  struct Case {
    const char* output;
    const char* target;
  };
  for (const Case& c : {Case{"link.wav", "takes/old.wav"}, Case{"dangling.wav", "takes/new.wav"},
                        Case{"chain.wav", "takes/old.wav"}}) {
    const Audio out = render(dir, {"--midi", "note.mid", "--output", c.output});
    // The link itself must stay a link: the output goes to where it leads and is not put in its
    // place.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / c.output)) << c.output;
    EXPECT_TRUE(isFile(dir.path() / c.target)) << c.output;
    // The note ends at 0.25 s, which is 11025 samples. More than that shows the file read through
    // the link is the render with its release, not the three-byte placeholder.
    EXPECT_GT(out.frames(), 11025) << c.output << " does not lead to the render";
    EXPECT_EQ(readAudio(dir / c.target).samples, out.samples) << c.output;
    // No temporary file may be left in the link's directory or in its target's.
    EXPECT_TRUE(hiddenEntries(dir.path()).empty()) << c.output;
    EXPECT_TRUE(hiddenEntries(dir.path() / "takes").empty()) << c.output;
  }
}

TEST(MorvelRenderOutput, WriteProtectedFilesAreRefusedAndReplacedFilesKeepTheirMode) {
  ScratchDir dir;
  fixture::writeBytes(dir / "note.mid", oneNote(96, 0, 48));
  fixture::writeBytes(dir / "keep.wav", {'k', 'e', 'e', 'p'});
  // Readable by owner and group, writable by no one.
  std::filesystem::permissions(dir.path() / "keep.wav", std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::group_read);
  const auto run =
      runRenderer({"--plugin", kPlugin, "--midi", "note.mid", "--output", "keep.wav"}, dir.path());
  // A file the user may not write is refused with status 2 and left as it was.
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("keep.wav: cannot write"), std::string::npos) << run.err;
  EXPECT_EQ(fixture::slurp(dir / "keep.wav"), "keep");
  EXPECT_TRUE(hiddenEntries(dir.path()).empty());

  // A writable file is replaced, and keeps its permissions.
  fixture::writeBytes(dir / "shared.wav", {'o', 'l', 'd'});
  // Owner read and write plus group read, that is 0640.
  const auto mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                    std::filesystem::perms::group_read;
  std::filesystem::permissions(dir.path() / "shared.wav", mode);
  const Audio out = render(dir, {"--midi", "note.mid", "--output", "shared.wav"});
  EXPECT_GT(out.frames(), 0);
  // The replaced file keeps exactly these bits.
  EXPECT_EQ(std::filesystem::status(dir.path() / "shared.wav").permissions(), mode);
}

TEST(MorvelRenderOutput, ADeviceNodeSurvivesAsADevice) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a device node needs root";
  }
  ScratchDir dir;
  fixture::writeBytes(dir / "note.mid", oneNote(96, 0, 48));
  // A null device of our own, so that a failure cannot harm the system's.
  ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  // The empty format passes no --format, so the name alone chooses, and "null" has no extension.
  for (const char* format : {"", "wav", "flac"}) {
    Args args = {"--plugin", kPlugin, "--midi", "note.mid", "--output", "null"};
    if (*format) {
      args.insert(args.end(), {"--format", format});
    }
    const auto run = runRenderer(args, dir.path());
    EXPECT_EQ(run.status, 0) << format << ": " << run.err;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "null").c_str(), &st), 0);
    // The device node must still be there, written through and not replaced by a regular file.
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << format << ": the device became a file";
    EXPECT_TRUE(hiddenEntries(dir.path()).empty()) << format;
  }
}

// Reads an audio file image through a file in `dir`.
Audio audioOf(const ScratchDir& dir, const std::string& bytes, const std::string& name) {
  // readAudio takes a path, so captured bytes go through a file first.
  fixture::writeBytes(dir / name, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  return readAudio(dir / name);
}

TEST(MorvelRenderOutput, FifosAndStandardOutputAreStreamed) {
  ScratchDir dir;
  fixture::writeBytes(dir / "note.mid", oneNote(96, 0, 48));
  const Audio reference = render(dir, {"--midi", "note.mid", "--output", "reference.wav"});
  ASSERT_GT(reference.frames(), 0);

  // A FIFO: read by another process while the render writes it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // The child acts as the reader: it copies everything from the FIFO into streamed.au until end of
  // file.
  const pid_t cat = ::fork();
  if (cat == 0) {
    // This open blocks until the renderer opens the FIFO for writing.
    const int in = ::open((dir / "pipe").c_str(), O_RDONLY);
    const int out = ::open((dir / "streamed.au").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(in, buffer, sizeof buffer)) > 0) {
      // A short write ends the child with status 1. The child uses _exit, so the gtest state it
      // inherited through fork runs no exit handlers and flushes no copied buffers.
      if (::write(out, buffer, static_cast<std::size_t>(got)) != got) {
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  const auto run = runRenderer(
      {"--plugin", kPlugin, "--midi", "note.mid", "--output", "pipe", "--quiet"}, dir.path());
  // A renderer that never opened the FIFO leaves the reader waiting.
  int status = 0;
  // Polls for the reader's exit up to 500 times at 10 ms, five seconds in all.
  for (int i = 0; i < 500 && ::waitpid(cat, &status, WNOHANG) == 0; ++i) {
    ::usleep(10000);
  }
  // A reader still waiting means the FIFO was never opened or never closed. The child is killed
  // and reaped so that the test can go on.
  if (::waitpid(cat, &status, WNOHANG) == 0) {
    ::kill(cat, SIGKILL);
    ::waitpid(cat, &status, 0);
    ADD_FAILURE() << "the FIFO was never written";
  }
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::is_fifo(dir.path() / "pipe"));
  const Audio fromFifo = readAudio(dir / "streamed.au");
  // On a FIFO the renderer writes 32-bit float AU, and the streamed samples equal those of the
  // regular file.
  EXPECT_EQ(fromFifo.format, SF_FORMAT_AU | SF_FORMAT_FLOAT);
  EXPECT_EQ(fromFifo.samples, reference.samples);

  // Standard output: AU on a pipe, WAV into a file; the summary moves to stderr.
  fixture::RunSetup piped;
  // The renderer's stdout is a pipe.
  piped.stdoutToPipe = true;
  const auto toPipe =
      runRenderer({"--plugin", kPlugin, "--midi", "note.mid", "--output", "-"}, dir.path(), piped);
  ASSERT_EQ(toPipe.status, 0) << toPipe.err;
  // With sound on stdout, the summary goes to stderr and starts "standard output: ".
  EXPECT_NE(toPipe.err.find("standard output: "), std::string::npos) << toPipe.err;
  const Audio fromPipe = audioOf(dir, toPipe.out, "from-pipe");
  EXPECT_EQ(fromPipe.format, SF_FORMAT_AU | SF_FORMAT_FLOAT);
  EXPECT_EQ(fromPipe.samples, reference.samples);
  // Without a pipe, "-" and /dev/stdout go to a file that the runner reads back. The result must
  // be float WAV, byte for byte as long as reference.wav.
  for (const char* name : {"-", "/dev/stdout"}) {
    const auto toFile =
        runRenderer({"--plugin", kPlugin, "--midi", "note.mid", "--output", name}, dir.path());
    ASSERT_EQ(toFile.status, 0) << name << ": " << toFile.err;
    EXPECT_NE(toFile.err.find(" 32-bit float WAV; peak "), std::string::npos) << toFile.err;
    const Audio fromFile = audioOf(dir, toFile.out, "from-file");
    EXPECT_EQ(fromFile.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT) << name;
    EXPECT_EQ(fromFile.samples, reference.samples) << name;
    EXPECT_EQ(toFile.out.size(), fixture::slurp(dir / "reference.wav").size()) << name;
  }

  // WAV cannot be streamed: asked for on a pipe, it is refused by name.
  const auto wavToPipe =
      runRenderer({"--plugin", kPlugin, "--midi", "note.mid", "--output", "-", "--format", "wav"},
                  dir.path(), piped);
  // Status 2, as for any other output that cannot be written.
  EXPECT_EQ(wavToPipe.status, 2);
  EXPECT_NE(wavToPipe.err.find("cannot be written to a pipe"), std::string::npos) << wavToPipe.err;
}

TEST(MorvelRenderOutput, InputAndMidiFromStandardInput) {
  ScratchDir dir;
  const auto saw = fixture::tone(220, 0.6, 44100, 0.5f, [](double p) { return 2 * p - 1; });
  fixture::writeAudio(dir / "saw.flac", saw, 1, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
  fixture::writeBytes(dir / "held.mid", oneNote(96, 48, 96, 60));
  const Audio reference =
      render(dir, {"--input", "saw.flac", "--midi", "held.mid", "--output", "reference.wav"});
  for (const Args& args :
       {Args{"--input", "-", "--midi", "held.mid"}, Args{"--input", "saw.flac", "--midi", "-"}}) {
    fixture::RunSetup setup;
    // args[1] is the value of --input; whichever of the two options is "-" gets its file fed on
    // stdin.
    setup.stdinPath = dir / (args[1] == "-" ? "saw.flac" : "held.mid");
    Args all = args;
    all.insert(all.end(), {"--plugin", kPlugin, "--quiet", "--output", "piped.wav"});
    const auto run = runRenderer(all, dir.path(), setup);
    ASSERT_EQ(run.status, 0) << run.err;
    // Each source read from stdin must render the same samples as the same file read by name.
    EXPECT_EQ(readAudio(dir / "piped.wav").samples, reference.samples) << args[0] << " " << args[1];
  }
}

TEST(MorvelRenderOutput, TheTypeFollowsTheName) {
  ScratchDir dir;
  fixture::writeBytes(dir / "note.mid", oneNote(96, 0, 48));
  struct Case {
    Args args;
    const char* file;
    int format;
  };
  // The extension picks the type whatever its case (b.FLAC), and a name without one gives WAV. The
  // default encoding is float where the type holds it, 24-bit for FLAC and Vorbis for Ogg.
  // --format 16 sets only the encoding and keeps the AIFF that .aif chose.
  const Case cases[] = {
      {{}, "a.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      {{}, "b.FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
      {{}, "c.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
      {{}, "d.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
      {{}, "e.au", SF_FORMAT_AU | SF_FORMAT_FLOAT},
      {{}, "f.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT},
      {{}, "g.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT},
      {{}, "noextension", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      {{"--encoding", "16"}, "h.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {{"--format", "16"}, "i.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
      {{"--format", "flac", "--encoding", "24"}, "j.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
      {{"--encoding", "32"}, "k.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32},
  };
  for (const Case& c : cases) {
    Args args = {"--midi", "note.mid", "--output", c.file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Audio out = render(dir, args);
    EXPECT_EQ(out.format, c.format) << c.file;
    // More than 11025 frames: the 0.25 s note and its release.
    EXPECT_GT(out.frames(), 11025) << c.file;
  }
}

// A MIDI file whose End of Track comes `after` ticks after its last note-off.
std::vector<std::uint8_t> noteThenEnd(std::uint32_t after, bool tempoTrack) {
  // Format 1, 96 ticks a quarter.
  SmfWriter writer(1, 96);
  if (tempoTrack) {
    writer.beginTrack();
    // The tempo track's End of Track, after + 96 ticks, is the last one in the file.
    writer.tempo(0, 250000);  // twice as fast: 96 ticks are 0.25 s
    writer.endTrack(after + 96);
  }
  writer.beginTrack();
  writer.noteOn(0, 0, 69, 100);
  writer.noteOff(96, 0, 69);
  // With a tempo track, the note track ends at its note-off and the tempo track sets the end.
  writer.endTrack(tempoTrack ? 0 : after);
  return writer.bytes();
}

TEST(MorvelRenderLength, TheMidiLastsUntilItsLastEndOfTrack) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> midi;
    std::int64_t frames;  // with --tail 0
  };
  // The lengths worked out: at 120 a minute the note-off is at 0.5 s, 22050, plus one sample of
  // release. 3 × 192 ticks adds 3 s, 132300 samples, which already covers that sample. With the
  // tempo doubled the note-off is at 0.25 s (11025), and the other track ends 192 ticks, 0.5 s,
  // later, at 33075.
  const Case cases[] = {
      {"end with the note-off", noteThenEnd(0, false), 22050 + 1},
      {"end 3 s later", noteThenEnd(3 * 192, false), 22050 + 3 * 44100},
      {"end in another track", noteThenEnd(192, true), 11025 + 22050},
  };
  for (const Case& c : cases) {
    fixture::writeBytes(dir / "song.mid", c.midi);
    const Audio out = render(dir, {"--midi", "song.mid", "--tail", "0"});
    EXPECT_EQ(out.frames(), c.frames) << c.name;
  }
}

TEST(MorvelRenderLength, TheMidiNotTheInputSetsTheLengthAndLengthSetsItOutright) {
  ScratchDir dir;
  fixture::writeAudio(dir / "long.wav", std::vector<float>(5 * 44100, 0.25f), 1, 44100);
  fixture::writeBytes(dir / "note.mid", oneNote(96, 0, 96));  // 0.5 s
  struct Case {
    Args args;
    std::int64_t frames;
  };
  // The MIDI sets the length although the input lasts 5 s. --length 1.5 is exactly 66150 frames
  // with no tail added, and --length 0.25 cuts the half-second note short. The input alone lasts
  // its own 5 s.
  const Case cases[] = {
      {{"--input", "long.wav", "--midi", "note.mid", "--tail", "0"}, 22050 + 1},
      {{"--input", "long.wav", "--midi", "note.mid", "--length", "1.5"}, 66150},
      {{"--midi", "note.mid", "--length", "0.25"}, 11025},
      {{"--input", "long.wav", "--tail", "0"}, 5 * 44100},
  };
  for (const Case& c : cases) {
    const Audio out = render(dir, c.args);
    std::string what;
    for (const std::string& a : c.args) {
      what += a + " ";
    }
    EXPECT_EQ(out.frames(), c.frames) << what;
  }
}

TEST(MorvelRenderLength, ALoopedInputKeepsItsTimbreThroughTheSong) {
  ScratchDir dir;
  constexpr int kRate = 44100;
  // 0.3 s of a bright saw; the note is held from 1 s to 2.5 s.
  const auto saw = fixture::tone(220, 0.3, kRate, 0.5f, [](double p) { return 2 * p - 1; });
  fixture::writeAudio(dir / "saw.wav", saw, 1, kRate);
  // Tick 192 is 1 s, and 288 ticks more end the note at 2.5 s. The slice, 88200 to 105840, covers
  // 2.0 s to 2.4 s, long after the 0.3 s input has ended.
  fixture::writeBytes(dir / "late.mid", oneNote(96, 192, 288, 60));
  const Audio once = render(dir, {"--input", "saw.wav", "--midi", "late.mid", "--output", "a.wav"});
  const Audio looped = render(
      dir, {"--input", "saw.wav", "--midi", "late.mid", "--loop-input", "--output", "b.wav"});
  const auto held = [](const Audio& a) { return fixture::slice(a.channel(0), 88200, 105840); };
  // Without the loop the timbre has drifted back to the soft default.
  EXPECT_GT(brightness(held(looped)), 2 * brightness(held(once)));
  // Looping the input does not change the length; the MIDI still sets it.
  EXPECT_EQ(looped.frames(), once.frames());
}

TEST(MorvelRenderLevels, GainAndNormalizeScaleWhatIsWritten) {
  ScratchDir dir;
  fixture::writeBytes(dir / "note.mid", oneNote(96, 0, 96));
  const Audio plain = render(dir, {"--midi", "note.mid", "--output", "plain.wav"});
  float peak = 0.0f;
  for (float v : plain.samples) {
    peak = std::max(peak, std::fabs(v));
  }
  ASSERT_GT(peak, 0.01f);

  const Audio louder = render(dir, {"--midi", "note.mid", "--gain", "6", "--output", "gain.wav"});
  ASSERT_EQ(louder.samples.size(), plain.samples.size());
  // +6 dB is 10^(6/20), about 1.995, computed as a float as the exact comparison needs.
  const auto gain = static_cast<float>(std::pow(10.0, 6.0 / 20.0));
  for (std::size_t i = 0; i < plain.samples.size(); ++i) {
    // Exact float equality: each written sample must be the plain sample times this same gain,
    // with nothing else changed.
    ASSERT_EQ(louder.samples[i], plain.samples[i] * gain) << "sample " << i;
  }

  // Normalizes to -3 dB and to 0 dB, this time with the summary on stdout.
  for (const char* level : {"-3", "0"}) {
    const auto run = runRenderer(
        {"--plugin", kPlugin, "--midi", "note.mid", "--normalize", level, "--output", "n.wav"},
        dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("normalised by +"), std::string::npos) << run.out;
    const Audio normal = readAudio(dir / "n.wav");
    float top = 0.0f;
    for (float v : normal.samples) {
      top = std::max(top, std::fabs(v));
    }
    // -3 dB is a peak of about 0.708, and 0 dB is 1.
    const double target = std::pow(10.0, std::atof(level) / 20.0);
    // The peak may not exceed the target and must come within 1e-6 of it.
    EXPECT_LE(top, static_cast<float>(target)) << level;
    EXPECT_NEAR(top, target, 1e-6) << level;
  }
}

// The short forms and Decay in seconds write the very file that the long
// names and Decay's 0..1 value write.
TEST(MorvelRenderOptions, ShortFormsAndDecayInSecondsWriteTheSameFile) {
  ScratchDir dir;
  fixture::writeBytes(dir / "note.mid", oneNote(96, 0, 96));
  // Half a second of a rising saw with a 200-sample period, running from -0.25 to just under 0.25.
  std::vector<float> saw(22050);
  for (std::size_t i = 0; i < saw.size(); ++i) {
    saw[i] = 0.5f * static_cast<float>(i % 200) / 200.0f - 0.25f;
  }
  fixture::writeAudio(dir / "saw.wav", saw, 1, 44100);
  const Audio longNames =
      render(dir, {"--input", "saw.wav", "--midi", "note.mid", "--rate", "48000", "--gain", "-4",
                   "--decay", "0.3", "--output", "long.wav"});
  // The same render with short forms and Decay given as 1.5 s. Decay's range of 0 to 1 spans 0 s
  // to 5 s, so 1.5 s equals 0.3.
  const auto run = runRenderer({"--plugin", kPlugin, "--quiet", "-i", "saw.wav", "-m", "note.mid",
                                "-r", "48000", "-g", "-4", "--decay", "1.5s", "-o", "short.wav"},
                               dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const Audio shortNames = readAudio(dir / "short.wav");
  EXPECT_EQ(shortNames.rate, 48000);
  ASSERT_FALSE(longNames.samples.empty());
  // The samples are compared exactly.
  EXPECT_TRUE(shortNames.samples == longNames.samples);
}

// Sound on a terminal is noise whatever its type: refused before any work,
// with advice that works there (a pipe to a player, or a file).
TEST(MorvelRenderOptions, StandardOutputOnATerminalIsRefused) {
  ScratchDir dir;
  fixture::writeBytes(dir / "note.mid", oneNote(96, 0, 48));
  const auto fixtures = dir.entries().size();
  struct Case {
    Args args;
    std::string message;
  };
  const Case cases[] = {
      {{"-m", "note.mid", "-o", "-"}, "--output -: standard output is a terminal"},
      {{"-m", "note.mid", "-o", "-", "--format", "au"}, "-o - | play -t au -"},
      {{"-m", "note.mid", "-o", "-", "--format", "raw"}, "or name a file with --output"},
      {{"-m", "note.mid", "--plot", "-"}, "--plot -: standard output is a terminal"},
  };
  fixture::RunSetup setup;
  // The runner gives the renderer a terminal as its stdout.
  setup.stdoutToTerminal = true;
  for (const Case& c : cases) {
    Args args = c.args;
    args.insert(args.begin(), {"--plugin", kPlugin});
    const auto run = runRenderer(args, dir.path(), setup);
    EXPECT_EQ(run.status, 1) << c.message << ": " << run.err;
    // The message names the option, so stderr must start with "morvel-render: --".
    EXPECT_EQ(run.err.rfind("morvel-render: --", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.message << ": " << run.err;
    // The refusal comes before any file is made.
    EXPECT_EQ(dir.entries().size(), fixtures) << c.message << " left a file behind";
  }
}

TEST(MorvelRenderLevels, SamplesOverFullScaleAreCountedForEveryFormat) {
  ScratchDir dir;
  fixture::writeBytes(dir / "note.mid", oneNote(96, 0, 96));
  struct Case {
    Args args;
    const char* summary;
    bool warning;
    bool clipped;  // warned about as clipped
  };
  // Float WAV holds samples above 1.0, so +30 dB there only warns that a 16- or 24-bit file would
  // clip. 16-bit WAV and FLAC, which is 24-bit by default, clip those samples and warn that they
  // did.
  const Case cases[] = {
      {{"--output", "a.wav"}, "none over full scale", false, false},
      {{"--output", "b.wav", "--gain", "30"}, "samples over full scale", true, false},
      {{"--output", "c.wav", "--gain", "30", "--encoding", "16"}, "samples clipped", false, true},
      {{"--output", "d.flac", "--gain", "30"}, "samples clipped", false, true},
  };
  for (const Case& c : cases) {
    Args args = {"--plugin", kPlugin, "--midi", "note.mid"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = runRenderer(args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    // c.args[1] is the output name, which the clipping warning must name.
    EXPECT_NE(run.out.find(c.summary), std::string::npos) << c.args[1] << ": " << run.out;
    EXPECT_EQ(run.err.find("would clip in a 16/24-bit file") != std::string::npos, c.warning)
        << c.args[1] << ": " << run.err;
    EXPECT_EQ(run.err.find("warning: " + c.args[1] + ": ") != std::string::npos &&
                  run.err.find("samples were clipped at full scale") != std::string::npos,
              c.clipped)
        << c.args[1] << ": " << run.err;
  }
}

TEST(MorvelRenderWarnings, SurprisesAreNamed) {
  ScratchDir dir;
  fixture::writeAudio(dir / "tone.wav", std::vector<float>(4410, 0.25f), 1, 44100);
  SmfWriter held(0, 96);
  held.beginTrack();
  // Channel index 2 shows as MIDI channel 3 in messages. This note 60, shown as C4, is never
  // released.
  held.noteOn(0, 2, 60, 100);
  held.noteOn(0, 0, 64, 100);
  held.noteOff(48, 0, 64);
  // End of Track comes 48 ticks after note 64 ends, while note 60 is still on.
  held.endTrack(48);  // the note on channel 3 is never released
  fixture::writeBytes(dir / "held.mid", held.bytes());
  fixture::writeBytes(dir / "note.mid", oneNote(96, 0, 48));
  struct Case {
    Args args;
    std::string warning;  // "" for none
    std::string summary;
  };
  const Case cases[] = {
      {{"--input", "tone.wav"}, "--input without --midi: no notes are played", "; silent;"},
      {{"--midi", "held.mid", "--tail", "0.1"},
       "1 note is still held when the MIDI ends (first C4 on channel 3 at 0.00 s)",
       "peak -"},
      {{"--midi", "note.mid"}, "", "peak -"},
  };
  for (const Case& c : cases) {
    Args args = {"--plugin", kPlugin};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = runRenderer(args, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    if (c.warning.empty()) {
      EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.err.find("morvel-render: warning: " + c.warning), std::string::npos) << run.err;
    }
    EXPECT_NE(run.out.find(c.summary), std::string::npos) << run.out;
    // No dBFS figure may follow "silent". Where the summary has no "silent", the search starts at
    // npos and always finds nothing, so the check holds trivially.
    EXPECT_EQ(run.out.find("dBFS", run.out.find("silent")), std::string::npos) << run.out;
  }
}

TEST(MorvelRenderMidi, ChannelsCanBeChosenAndParametersSetByIndex) {
  ScratchDir dir;
  SmfWriter writer(0, 96);  // a tick is 0.005208 s: 96 ticks are half a second
  writer.beginTrack();
  // Index 0 is channel 1: ticks 0 to 48, samples 0 to 11025.
  writer.noteOn(0, 0, 60, 100);  // channel 1 from 0 s
  writer.noteOff(48, 0, 60);
  // Index 9 is channel 10: from tick 96 (sample 22050) to tick 144 (sample 33075).
  writer.noteOn(48, 9, 64, 100);  // channel 10 from 0.5 s
  writer.noteOff(48, 9, 64);
  writer.endTrack();
  fixture::writeBytes(dir / "two.mid", writer.bytes());
  const Args base = {"--midi", "two.mid", "--decay", "0", "--tail", "0"};
  struct Case {
    const char* channels;
    std::int64_t first;
    std::int64_t last;  // last sample that sounds
  };
  // With Decay 0 the last sound falls on a note-off's own sample, 11025 or 33075, and channel 10
  // alone is first heard at 22051. A channel list takes ranges and commas.
  for (const Case& c :
       {Case{"1-16", 1, 33075}, Case{"10", 22051, 33075}, Case{"1-9,11-16", 1, 11025}}) {
    Args args = base;
    args.insert(args.end(), {"--channel", c.channels});
    const std::vector<float> x = render(dir, args).channel(0);
    std::int64_t last = -1;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i] != 0.0f) {
        last = static_cast<std::int64_t>(i);
      }
    }
    EXPECT_EQ(firstSound(x), c.first) << c.channels;
    EXPECT_EQ(last, c.last) << c.channels;
  }

  // --param 1=0 is --decay 0.
  render(dir, {"--midi", "two.mid", "--decay", "0", "--output", "decay.wav"});
  // Parameter 1 is Decay, so both renders must write the same bytes.
  render(dir, {"--midi", "two.mid", "--param", "1=0", "--output", "param.wav"});
  EXPECT_TRUE(fixture::slurp(dir / "decay.wav") == fixture::slurp(dir / "param.wav"));

  const auto none =
      runRenderer({"--plugin", kPlugin, "--midi", "two.mid", "--channel", "3"}, dir.path());
  // Status 2, with a message naming the channels that do have notes.
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(
      none.err.find("two.mid: no notes on MIDI channel 3 (the file has notes on channel 1, 10)"),
      std::string::npos)
      << none.err;
}

// A run stopped by a signal once its temporary output exists.
TEST(MorvelRenderSignals, ASignalEndsTheRunWith128PlusItsNumberAndLeavesNothing) {
  ScratchDir dir;
  fixture::writeBytes(dir / "note.mid", oneNote(96, 0, 48));
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    fixture::RunSetup setup;
    // Waits up to 1000 times at 5 ms for a dot-named file, the temporary output, before sending
    // the signal.
    setup.whileRunning = [&](pid_t child) {
      // Until the temporary output appears, the renderer is still starting.
      for (int i = 0; i < 1000 && hiddenEntries(dir.path()).empty(); ++i) {
        ::usleep(5000);
      }
      ::kill(child, signal);
    };
    // 86400 s is a day of sound, so the signal comes in the middle of the render.
    const auto run = runRenderer({"--plugin", kPlugin, "--midi", "note.mid", "--length", "86400",
                                  "--output", "long.wav", "--quiet"},
                                 dir.path(), setup);
    // The exit status reports the signal as 128 plus its number.
    EXPECT_EQ(run.status, 128 + signal) << run.err;
    EXPECT_NE(run.err.find("long.wav: interrupted by signal " + std::to_string(signal)),
              std::string::npos)
        << run.err;
    // Neither the output nor its temporary file may remain.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "long.wav"));
    EXPECT_TRUE(hiddenEntries(dir.path()).empty());
  }

  // Waiting for a FIFO's reader, or writing to a pipe whose reader left.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fixture::RunSetup waiting;
  // Here the renderer blocks while opening a FIFO that no one reads.
  waiting.whileRunning = [](pid_t child) {
    // Until it waits for the FIFO's reader (or, where the kernel does not
    // say, for a while), the renderer is still starting: under an emulator
    // that takes longer.
    const std::string wchan = "/proc/" + std::to_string(child) + "/wchan";
    // On Linux, /proc/<pid>/wchan names the kernel function the process is sleeping in, and
    // wait_for_partner is where a FIFO's open waits for the other end. The loop waits up to 2000
    // times at 5 ms, then 100 ms more before the signal.
    for (int i = 0; i < 2000 && fixture::slurp(wchan) != "wait_for_partner"; ++i) {
      ::usleep(5000);
    }
    ::usleep(100000);
    ::kill(child, SIGINT);
  };
  const auto unread =
      runRenderer({"--plugin", kPlugin, "--midi", "note.mid", "--output", "fifo", "--quiet"},
                  dir.path(), waiting);
  // A signal that arrives during the open is reported as at any other time.
  EXPECT_EQ(unread.status, 128 + SIGINT) << unread.err;
  EXPECT_NE(unread.err.find("fifo: interrupted by signal"), std::string::npos) << unread.err;
  fixture::RunSetup closed;
  closed.stdoutToPipe = true;
  // The reading end closes partway through a 600 s render sent to stdout.
  closed.closeStdoutAfter = 1000;
  const auto broken = runRenderer(
      {"--plugin", kPlugin, "--midi", "note.mid", "--length", "600", "--output", "-", "--quiet"},
      dir.path(), closed);
  // Writing to a pipe whose reader has left ends the run with SIGPIPE's status.
  EXPECT_EQ(broken.status, 128 + SIGPIPE) << broken.err;
}

}  // namespace

namespace {

// Columns of the picture's output panel that hold the output's colour.
int outputColumns(const std::string& png) {
  // cairo loads the PNG into an image surface, and a failed load is reported with the file's name.
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  EXPECT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS) << png;
  const unsigned char* data = cairo_image_surface_get_data(image);
  // The row length in bytes, which may exceed 4 × width.
  const int stride = cairo_image_surface_get_stride(image);
  // The output panel of the 1600 x 1000 picture.
  constexpr int kLeft = 72, kRight = 1568, kTop = 420, kBottom = 640;
  int columns = 0;
  for (int x = kLeft; x < kRight; ++x) {
    for (int y = kTop; y < kBottom; ++y) {
      // cairo's 32-bit pixels are native-endian words with red in bits 16 to 23, green in 8 to 15
      // and blue in 0 to 7.
      const auto* p = reinterpret_cast<const std::uint32_t*>(data + y * stride) + x;
      const int r = (*p >> 16) & 0xFF, g = (*p >> 8) & 0xFF, b = *p & 0xFF;
      if (r > 180 && g < 110 && b < 60) {  // the output's orange
        ++columns;
        // One orange pixel marks the column, so the rest of the column is skipped.
        break;
      }
    }
  }
  cairo_surface_destroy(image);
  return columns;
}

TEST(MorvelRenderPlot, NearSilenceIsDrawnFlatAndCalledSilent) {
  ScratchDir dir;
  // 192 ticks at 96 a quarter is one second.
  fixture::writeBytes(dir / "note.mid", oneNote(96, 0, 192));  // a second
  const auto loud =
      runRenderer({"--plugin", kPlugin, "--midi", "note.mid", "--plot", "loud.png"}, dir.path());
  ASSERT_EQ(loud.status, 0) << loud.err;
  // More than 500 of the panel's 1496 columns must show the loud output.
  EXPECT_GT(outputColumns(dir / "loud.png"), 500);
  // -120 dB lower: about -127 dBFS.
  const auto quiet = runRenderer({"--plugin", kPlugin, "--midi", "note.mid", "--gain", "-120",
                                  "--plot", "quiet.png", "--output", "quiet.wav"},
                                 dir.path());
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  // The summary must call the -120 dB render silent.
  EXPECT_NE(quiet.out.find("; silent;"), std::string::npos) << quiet.out;
  // Only the dashed markers of the cycles remain.
  EXPECT_LT(outputColumns(dir / "quiet.png"), 10);
}

// Without --plugin the renderer plays morvel.so beside itself (a build
// tree), else the installed one, bin/../lib/vst/morvel.so (an installed
// tree, as the package lays it out). A file that is no plug-in shows which
// one it took.
TEST(MorvelRenderDefaultPlugin, BesideItselfElseTheInstalledOne) {
  ScratchDir dir;
  fixture::writeBytes(dir / "note.mid", oneNote(96, 0, 48));
  const std::filesystem::path prefix = dir.path() / "prefix";
  // bin/morvel.so sits beside the copied program; lib/vst/morvel.so is the installed place.
  const std::filesystem::path beside = prefix / "bin" / "morvel.so";
  const std::filesystem::path installed = prefix / "lib" / "vst" / "morvel.so";
  std::filesystem::create_directories(beside.parent_path());
  std::filesystem::create_directories(installed.parent_path());
  fixture::RunSetup setup;
  // A copy of the renderer in prefix/bin, so that "beside itself" and bin/.. both resolve inside
  // the scratch directory.
  setup.program = (prefix / "bin" / "morvel-render").string();
  std::filesystem::copy_file(MORVEL_RENDER_PROGRAM, setup.program);

  enum class File { kNone, kPlugin, kNotAPlugin };
  struct Case {
    const char* name;
    File besideFile;
    File installedFile;
    int status;
    std::filesystem::path named;  // the plug-in an error names
  };
  // A file beside the program is taken even when it is no plug-in. The installed one counts only
  // when nothing is beside it, and with neither the error names the place beside.
  const Case cases[] = {
      {"beside only", File::kPlugin, File::kNone, 0, {}},
      {"beside wins", File::kPlugin, File::kNotAPlugin, 0, {}},
      {"installed only", File::kNone, File::kPlugin, 0, {}},
      {"beside wins even when broken", File::kNotAPlugin, File::kPlugin, 3, beside},
      {"installed one broken", File::kNone, File::kNotAPlugin, 3, installed},
      {"neither", File::kNone, File::kNone, 3, beside},
  };
  // Removes whatever the previous case left before placing this case's file; the three-byte "no"
  // file is the one that fails to load.
  auto place = [](File file, const std::filesystem::path& where) {
    std::filesystem::remove(where);
    if (file == File::kPlugin) {
      std::filesystem::copy_file(kPlugin, where);
    }
    if (file == File::kNotAPlugin) {
      fixture::writeBytes(where.string(), {'n', 'o', '\n'});
    }
  };
  for (const Case& c : cases) {
    place(c.besideFile, beside);
    place(c.installedFile, installed);
    const auto run = runRenderer({"--midi", "note.mid", "--quiet"}, dir.path(), setup);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    if (c.status != 0) {
      EXPECT_NE(run.err.find(c.named.string() + ": cannot load the plug-in"), std::string::npos)
          << c.name << ": " << run.err;
    }
  }
  // With nothing in any place, the message names every place searched.
  const auto none = runRenderer({"--midi", "note.mid", "--quiet"}, dir.path(), setup);
  // This run relies on the last case, "neither", having left both places empty.
  EXPECT_EQ(none.status, 3) << none.err;
  // The search also covers two morvel.lv2 bundles under the prefix, besides the two .so places.
  for (const std::filesystem::path& place :
       {prefix / "lv2" / "morvel.lv2", prefix / "lib" / "lv2" / "morvel.lv2", beside, installed}) {
    EXPECT_NE(none.err.find(place.string()), std::string::npos) << place << ": " << none.err;
  }

  // --version: the project's version, and no work done.
  std::filesystem::remove(dir / "out.wav");
  // out.wav from earlier runs was removed first, so its absence afterwards shows that nothing was
  // rendered, although --midi was given.
  const auto version = runRenderer({"--version", "--midi", "note.mid"}, dir.path(), setup);
  EXPECT_EQ(version.status, 0) << version.err;
  // Exactly the program's name, the project version and a newline on stdout.
  EXPECT_EQ(version.out, std::string("morvel-render ") + MORVEL_PROJECT_VERSION + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
}

}  // namespace
