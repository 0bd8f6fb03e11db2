// SPDX-License-Identifier: ISC
// A strict reader for Standard MIDI Files, types 0 and 1.
//
// parseSmf never throws and has no undefined behaviour on any input: a file
// it cannot take whole is answered with a text that says where and what is
// wrong. It keeps the channel messages (note-off, note-on, poly pressure,
// controller, program, channel pressure, pitch bend) of every track and
// channel, merged into one list in time order, the tempo map and the end
// of the song. System exclusive messages and meta events other than tempo
// and end of track are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morvel {

// One channel message of the file at its absolute tick.
struct SmfEvent {
  std::uint32_t tick = 0;
  std::uint16_t track = 0;
  std::uint8_t size = 0;  // 2 or 3 bytes
  std::uint8_t bytes[3] = {0, 0, 0};
};

// A tempo meta event: microseconds per quarter note from `tick` on.
struct SmfTempo {
  std::uint32_t tick = 0;
  std::uint32_t microsPerQuarter = 0;
};

struct SmfSong {
  int format = 0;
  int trackCount = 0;
  // Time division: ticks per quarter note, or SMPTE frames per second
  // (24, 25, 29 for 29.97 drop-frame, 30) and ticks per frame.
  bool smpte = false;
  int ticksPerQuarter = 0;
  int framesPerSecond = 0;
  int ticksPerFrame = 0;
  // Channel messages of all tracks in time order; events at one tick keep
  // the order of their tracks and, within a track, the order of the file.
  std::vector<SmfEvent> events;
  // Tempo changes in time order, the later of two at one tick winning.
  // Before the first one the tempo is 500000 (120 quarter notes a minute).
  std::vector<SmfTempo> tempos;
  int noteCount = 0;  // note-ons with a velocity above 0
  // Where the song ends: the latest End of Track event of all tracks (the
  // last event of a track that has none). Never before the last message.
  std::uint32_t endTick = 0;
};

// Longest song the reader accepts; later events are an error, so that every
// time computation stays far inside 64-bit integers.
constexpr std::int64_t kSmfMaxMicroseconds = 24LL * 3600 * 1000000;
constexpr std::uint32_t kSmfDefaultTempo = 500000;

// Reads a whole file image. Answers "" and fills `song`, or answers what is
// wrong (without the file's name) and leaves `song` empty.
std::string parseSmf(const std::uint8_t* data, std::size_t size, SmfSong& song) noexcept;

// Turns ticks of a song that parseSmf accepted into sample indices at one
// sample rate: the exact time of the tick, rounded to the nearest sample
// (halves up). Exact integer arithmetic, no drift over long songs.
class SmfClock {
public:
  SmfClock(const SmfSong& song, int sampleRate);
  std::int64_t sampleAt(std::uint32_t tick) const;

private:
  struct Segment {
    std::uint32_t tick;
    std::uint32_t microsPerQuarter;
    std::int64_t micros;     // whole microseconds at `tick`
    std::int64_t remainder;  // and 1/ticksPerQuarter microseconds, below ticksPerQuarter
  };
  const SmfSong& song_;
  std::int64_t rate_;
  std::vector<Segment> segments_;
};

}  // namespace morvel
