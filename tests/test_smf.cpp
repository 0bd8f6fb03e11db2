// SPDX-License-Identifier: ISC
// The strict MIDI file reader: what it takes from valid files, its exact
// tick-to-sample times, and an error text (never a crash) for every broken
// file.
#include <gtest/gtest.h>

#include <random>

#include "programs/media/smf.h"
#include "programs/media/smf_writer.h"

namespace {

using morvel::parseSmf;
using morvel::SmfClock;
using morvel::SmfSong;
using morvel::SmfWriter;
using Bytes = std::vector<std::uint8_t>;

// The reader takes a raw pointer and a length, not the vector. The "empty" case hands it a length
// of 0 and expects a "not a MIDI file" error back rather than a read.
std::string parse(const Bytes& bytes, SmfSong& song) {
  return parseSmf(bytes.data(), bytes.size(), song);
}

// This fixture is format 1 at 480 ticks a quarter. Track 1 holds a tempo and a note at tick 0 and
// ends 10 ticks later. Track 2 holds a drum note at tick 0, then three messages at tick 240. The
// merge test uses it, and the truncation and corruption test cuts and flips it.
Bytes twoTrackSong() {
  SmfWriter writer(1, 480);
  writer.beginTrack();
  writer.tempo(0, 500000);
  writer.noteOn(0, 0, 60, 100);
  writer.endTrack(10);
  writer.beginTrack();
  writer.noteOn(0, 9, 36, 90);  // same tick as track 1's note: comes after it
  writer.message(240, {0x89, 36, 0});
  // The written bytes leave out the status byte. The reader has to carry 0x89 forward from the
  // previous message, so the event comes back 3 bytes long, as the expected table shows.
  writer.message(0, {0x89, 38, 0}, true);  // running status
  // A program change has one data byte, so its event size is 2, not 3.
  writer.message(0, {0xC2, 7});
  writer.endTrack();
  return writer.bytes();
}

TEST(SmfReader, MergesTracksInTimeOrderKeepingTrackOrderAtOneTick) {
  SmfSong song;
  // The reader answers with error text, and an empty string means the file was read.
  ASSERT_EQ(parse(twoTrackSong(), song), "");
  EXPECT_EQ(song.format, 1);
  EXPECT_EQ(song.trackCount, 2);
  EXPECT_EQ(song.ticksPerQuarter, 480);
  // Only the two 0x9n note-on messages count here. The note-offs and the program change are events
  // but not notes.
  EXPECT_EQ(song.noteCount, 2);
  struct Expected {
    std::uint32_t tick;
    int track, size, status, data1;
  };
  // Events are sorted by tick, and within one tick by track index. Tempo and End of Track meta
  // events never appear in the list. A size counts the status byte too.
  const Expected expected[] = {{0, 0, 3, 0x90, 60},
                               {0, 1, 3, 0x99, 36},
                               {240, 1, 3, 0x89, 36},
                               {240, 1, 3, 0x89, 38},
                               {240, 1, 2, 0xC2, 7}};
  ASSERT_EQ(song.events.size(), std::size(expected));
  for (std::size_t i = 0; i < song.events.size(); ++i) {
    const auto& e = song.events[i];
    EXPECT_EQ(e.tick, expected[i].tick) << "event " << i;
    EXPECT_EQ(e.track, expected[i].track) << "event " << i;
    EXPECT_EQ(e.size, expected[i].size) << "event " << i;
    EXPECT_EQ(e.bytes[0], expected[i].status) << "event " << i;
    EXPECT_EQ(e.bytes[1], expected[i].data1) << "event " << i;
  }
}

TEST(SmfReader, TicksBecomeExactSamplesThroughTempoChanges) {
  SmfWriter writer(0, 96);
  writer.beginTrack();
  writer.tempo(0, 600000);      // 0.6 s a quarter
  writer.noteOn(96, 0, 60, 1);  // 0.6 s
  writer.tempo(96, 250000);     // from 1.2 s on, 0.25 s a quarter
  writer.noteOn(96, 0, 62, 1);  // 1.45 s
  writer.tempo(0, 1000000);     // two changes at one tick: the later holds
  writer.tempo(0, 2000000);
  writer.noteOn(48, 0, 64, 1);  // 2.45 s
  writer.endTrack();
  SmfSong song;
  ASSERT_EQ(parse(writer.bytes(), song), "");
  ASSERT_EQ(song.events.size(), 3u);
  struct Rate {
    int rate;
    std::int64_t samples[3];
  };
  // Worked example at 44100 Hz: tick 96 at 0.6 s a quarter is 0.6 s, or 26460 samples. The tempo
  // change lands at tick 192, which is 1.2 s. 96 more ticks at 0.25 s add 0.25 s, giving 1.45 s,
  // or 63945 samples. At 22050 Hz, 1.45 s is 31972.5 samples and rounds up to 31973.
  for (const Rate& r : {Rate{44100, {26460, 63945, 108045}}, Rate{48000, {28800, 69600, 117600}},
                        Rate{22050, {13230, 31973, 54023}}}) {
    const SmfClock clock(song, r.rate);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(clock.sampleAt(song.events[static_cast<std::size_t>(i)].tick), r.samples[i])
          << r.rate << " Hz, event " << i;
    }
  }
}

TEST(SmfReader, RoundsToTheNearestSampleWithHalvesUp) {
  // 7 ticks a quarter at 1 microsecond a quarter: tick t lasts t/7 us.
  SmfWriter writer(0, 7);
  writer.beginTrack();
  writer.tempo(0, 1);
  for (int i = 0; i < 8; ++i) {
    // The first note is at tick 0 and each later one is a single tick on, so the song runs through
    // tick 7, the last tick the loop below checks.
    writer.noteOn(i == 0 ? 0 : 1, 0, 60, 1);
  }
  writer.endTrack();
  SmfSong song;
  ASSERT_EQ(parse(writer.bytes(), song), "");
  // At 3.5 MHz a tick is exactly half a sample. The reader accepts any rate
  // the clock is given; the renderer limits rates separately.
  const SmfClock clock(song, 3500000);
  for (std::uint32_t tick = 0; tick < 8; ++tick) {
    // A sample lasts 2/7 us and a tick 1/7 us, so tick t falls on t/2 samples. Odd ticks land on
    // an exact half and round up: tick 3 is 1.5 samples, and (3 + 1) / 2 gives 2.
    EXPECT_EQ(clock.sampleAt(tick), (tick + 1) / 2) << "tick " << tick;
  }
}

TEST(SmfReader, SmpteDivisionsCountFramesAndTicks) {
  struct Case {
    std::int8_t fps;
    int ticksPerFrame;
    std::uint32_t tick;
    int rate;
    std::int64_t sample;
  };
  const Case cases[] = {
      {-25, 40, 1000, 44100, 44100},   // 1000 / (25 * 40) = 1 s
      {-24, 4, 48, 48000, 24000},      // 0.5 s
      {-30, 80, 2400, 48000, 48000},   // 1 s
      {-29, 100, 3000, 48000, 48048},  // 30 drop frames are 1.001 s
  };
  for (const Case& c : cases) {
    // The high byte of the division is the negative frame rate as a two's-complement byte, and the
    // low byte is ticks per frame. For example, -25 becomes 0xE7 and 40 becomes 0x28, giving
    // 0xE728.
    SmfWriter writer(
        0, static_cast<std::uint16_t>((static_cast<std::uint8_t>(c.fps) << 8) | c.ticksPerFrame));
    writer.beginTrack();
    writer.noteOn(c.tick, 0, 60, 1);
    writer.endTrack();
    SmfSong song;
    ASSERT_EQ(parse(writer.bytes(), song), "") << int{c.fps};
    EXPECT_TRUE(song.smpte);
    // The song reports 29 for the drop-frame case, but the clock still counts 30 frames as 1.001
    // s, as the last case checks.
    EXPECT_EQ(song.framesPerSecond, -c.fps);
    EXPECT_EQ(SmfClock(song, c.rate).sampleAt(c.tick), c.sample) << int{c.fps} << " fps";
  }
}

// One valid file, then broken versions of it.
Bytes header(std::uint16_t format, std::uint16_t tracks, std::uint16_t division) {
  // The header is the MThd chunk with a length of 6, then format, track count and division, each
  // 16-bit big-endian.
  return {'M',
          'T',
          'h',
          'd',
          0,
          0,
          0,
          6,
          static_cast<std::uint8_t>(format >> 8),
          static_cast<std::uint8_t>(format),
          static_cast<std::uint8_t>(tracks >> 8),
          static_cast<std::uint8_t>(tracks),
          static_cast<std::uint8_t>(division >> 8),
          static_cast<std::uint8_t>(division)};
}

// 0xFFFFFFFF marks "announce the true body size". Any other value makes the chunk header lie; the
// truncated case announces 20 bytes over an 8-byte body.
Bytes withTrack(Bytes file, const Bytes& body, std::uint32_t announced = 0xFFFFFFFF) {
  if (announced == 0xFFFFFFFF) {
    announced = static_cast<std::uint32_t>(body.size());
  }
  for (char b : {'M', 'T', 'r', 'k'}) {
    file.push_back(static_cast<std::uint8_t>(b));
  }
  // The chunk length is written big-endian, high byte first.
  for (int i = 3; i >= 0; --i) {
    file.push_back(static_cast<std::uint8_t>(announced >> (8 * i)));
  }
  for (std::uint8_t b : body) {
    file.push_back(b);
  }
  return file;
}

TEST(SmfReader, TheSongEndsAtItsLastEndOfTrack) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t endTick;
    std::int64_t endSample;  // at 48 kHz
  };
  // Track 1 has no notes and ends at otherEnd. With slowDown, its tempo event at 192 already uses
  // up those ticks, so its End of Track delta is shortened by 192. Track 2 plays one note and ends
  // at trackEnd. The song's end is the later of the two tracks.
  const auto song = [](std::uint32_t noteEnd, std::uint32_t trackEnd, std::uint32_t otherEnd,
                       bool slowDown) {
    SmfWriter writer(1, 96);
    writer.beginTrack();
    if (slowDown) {
      writer.tempo(192, 1000000);  // after the last note: half as fast
    }
    // Worked example for "after a slower tempo": the first 192 ticks take 250 samples each, which
    // is 48000. The last 192 ticks are two quarters at 1 s each, which is 96000. That gives 144000
    // in all.
    writer.endTrack(otherEnd - (slowDown ? 192 : 0));
    writer.beginTrack();
    writer.noteOn(0, 0, 60, 100);
    writer.noteOff(noteEnd, 0, 60);
    writer.endTrack(trackEnd - noteEnd);
    return writer.bytes();
  };
  // 96 ticks a quarter at 120 a minute: a tick is 250 samples at 48 kHz.
  const Case cases[] = {
      {"with the last note-off", song(96, 96, 0, false), 96, 24000},
      {"after the last note-off", song(96, 480, 0, false), 480, 120000},
      {"in a track without notes", song(96, 96, 384, false), 384, 96000},
      {"after a slower tempo", song(96, 96, 384, true), 384, 48000 + 2 * 48000},
      {"without End of Track", withTrack(header(0, 1, 96), {0, 0x90, 60, 100, 0x60, 0x80, 60, 0}),
       96, 24000},
  };
  for (const Case& c : cases) {
    SmfSong parsed;
    ASSERT_EQ(parse(c.bytes, parsed), "") << c.name;
    EXPECT_EQ(parsed.endTick, c.endTick) << c.name;
    EXPECT_EQ(SmfClock(parsed, 48000).sampleAt(parsed.endTick), c.endSample) << c.name;
  }
}

TEST(SmfReader, SkipsSysexMetaAndUnknownChunksAndAllowsAMissingEndOfTrack) {
  Bytes file = header(0, 1, 96);
  // This chunk has an unknown four-letter ID and a 2-byte body. The reader must skip it by its
  // length and then find the MTrk chunk after it.
  for (std::uint8_t b : Bytes{'X', 'Y', 'Z', 'W', 0, 0, 0, 2, 0xAA, 0xBB}) {
    file.push_back(b);
  }
  file = withTrack(file, {0, 0xF0, 3, 0x7E, 0x7F, 0xF7,  // system exclusive
                          0, 0xFF, 0x03, 2, 'h', 'i',    // track name
                          5, 0x90, 60, 100});            // note-on, and no end of track
  SmfSong song;
  ASSERT_EQ(parse(file, song), "");
  ASSERT_EQ(song.events.size(), 1u);
  EXPECT_EQ(song.events[0].tick, 5u);
  EXPECT_EQ(song.events[0].bytes[2], 100);
}

TEST(SmfReader, AnswersWhatIsWrongWithBrokenFiles) {
  // This is a minimal valid track body: a note-on at tick 0, then End of Track. The broken cases
  // wrap it in bad headers.
  const Bytes note = {0, 0x90, 60, 100, 0, 0xFF, 0x2F, 0};
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "not a MIDI file"},
      {"text",
       {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!', '!'},
       "not a MIDI file"},
      {"short header", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0}, "ends inside the MThd header"},
      {"header length 4", {'M', 'T', 'h', 'd', 0, 0, 0, 4, 0, 0, 0, 1, 0, 96}, "at least 6"},
      {"type 2", withTrack(header(2, 1, 96), note), "type 2 is not supported"},
      {"no tracks", header(1, 0, 96), "no tracks"},
      {"type 0 with two tracks", withTrack(withTrack(header(0, 2, 96), note), note),
       "type 0 has 2 tracks"},
      {"division 0", withTrack(header(0, 1, 0), note), "0 ticks per quarter"},
      {"SMPTE 23 fps", withTrack(header(0, 1, 0xE904), note), "23 frames per second"},
      {"SMPTE 0 ticks", withTrack(header(0, 1, 0xE700), note), "0 ticks per frame"},
      {"track missing", header(0, 1, 96), "ends after 0 of 1 tracks"},
      {"second track missing", withTrack(header(1, 2, 96), note), "ends after 1 of 2 tracks"},
      {"track header cut",
       [&] {
         // The file stops two bytes into the first track's chunk ID.
         Bytes b = header(0, 1, 96);
         b.push_back('M');
         b.push_back('T');
         return b;
       }(),
       "inside the header of track 1"},
      {"truncated track", withTrack(header(0, 1, 96), note, 20),
       "track 1 is truncated: its header announces 20 bytes, 8 follow"},
      {"event cut", withTrack(header(0, 1, 96), {0, 0x90, 60}), "ends inside a channel message"},
      {"delta cut", withTrack(header(0, 1, 96), {0x81}), "ends inside a delta time"},
      {"delta then nothing", withTrack(header(0, 1, 96), {0}), "inside an event"},
      {"delta of 5 bytes", withTrack(header(0, 1, 96), {0x81, 0x81, 0x81, 0x81, 0, 0x90, 60, 1}),
       "longer than 4 bytes"},
      {"no running status", withTrack(header(0, 1, 96), {0, 60, 100}), "without a status byte"},
      {"running status cancelled by meta",
       withTrack(header(0, 1, 96), {0, 0x90, 60, 1, 0, 0xFF, 1, 0, 0, 60, 0}),
       "without a status byte"},
      {"data byte with bit 7", withTrack(header(0, 1, 96), {0, 0x90, 60, 0x80}),
       "data byte 0x80 with bit 7 set"},
      {"real-time byte", withTrack(header(0, 1, 96), {0, 0xF8}), "status byte 0xF8 is not allowed"},
      {"meta cut", withTrack(header(0, 1, 96), {0, 0xFF}), "inside a meta event"},
      {"meta too long", withTrack(header(0, 1, 96), {0, 0xFF, 1, 9, 'a'}), "meta event runs past"},
      {"sysex too long", withTrack(header(0, 1, 96), {0, 0xF0, 9, 1}),
       "system exclusive message runs past"},
      {"tempo of 2 bytes", withTrack(header(0, 1, 96), {0, 0xFF, 0x51, 2, 1, 1}),
       "tempo event has 2 bytes"},
      {"tempo 0", withTrack(header(0, 1, 96), {0, 0xFF, 0x51, 3, 0, 0, 0}), "tempo of 0"},
      {"25 hours",
       withTrack(header(0, 1, 1),
                 {0, 0xFF, 0x51, 3, 0xFF, 0xFF, 0xFF, 0x8F, 0xFF, 0xFF, 0x7F, 0x90, 60, 1}),
       "longer than 24 hours"},
      {"ticks overflow",
       withTrack(header(0, 1, 96),
                 [] {
                   // Each repetition is the largest 4-byte delta, 268435455 ticks, followed by a
                   // control change. Eight of them reach 2147483640, just under 2^31, and the
                   // ninth goes past it.
                   Bytes b;
                   for (int i = 0; i < 9; ++i) {
                     for (std::uint8_t x : Bytes{0xFF, 0xFF, 0xFF, 0x7F, 0xB0, 1, 1}) {
                       b.push_back(x);
                     }
                   }
                   return b;
                 }()),
       "overflows 2^31 ticks"},
  };
  for (const Case& c : cases) {
    SmfSong song;
    const std::string error = parse(c.bytes, song);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": got \"" << error << "\"";
    // Every failure must also leave the song without events, so a caller never sees half a file.
    EXPECT_TRUE(song.events.empty()) << c.name;
  }
}

// Every cut of a valid file and many random corruptions of it are either
// read or answered with a text; under the sanitizers any overrun fails here.
TEST(SmfReader, SurvivesEveryTruncationAndRandomCorruption) {
  const Bytes valid = twoTrackSong();
  SmfSong song;
  // Every strict prefix, from 0 bytes up to one short of the whole file, must be refused. The
  // announced chunk lengths make any cut inside a track a truncation.
  for (std::size_t size = 0; size < valid.size(); ++size) {
    Bytes cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_NE(parse(cut, song), "") << "cut at " << size;
  }
  // A fixed seed makes the 20000 corruptions the same on every run.
  std::mt19937 random(1234);
  int accepted = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    Bytes bytes = valid;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int f = 0; f < flips; ++f) {
      // Each flip overwrites a random position with a random byte. Positions may repeat, and a new
      // value may equal the old one.
      bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
    }
    // The same song object is reused for every parse, so the checks below rely on each parse
    // replacing the previous events.
    if (parse(bytes, song).empty()) {
      ++accepted;
      for (const auto& e : song.events) {
        // Whatever the corruption, an accepted event is a channel message with status 0x80 through
        // 0xEF. System exclusive, meta and real-time bytes never become events.
        ASSERT_TRUE(e.bytes[0] >= 0x80 && e.bytes[0] < 0xF0);
      }
    }
  }
  // Some corruptions only change note numbers or velocities.
  EXPECT_GT(accepted, 0);
}

}  // namespace
