// SPDX-License-Identifier: ISC
#include "programs/media/smf.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace morvel {
namespace {

// Parses a Standard MIDI File held in memory and turns its ticks into sample positions. parseSmf
// resets the song and calls parseChecked. parseChecked checks the MThd header and time division
// and walks the chunks, giving each MTrk body to a TrackReader that appends channel messages and
// tempo changes. It then sorts, prunes and counts them and rejects songs longer than
// kSmfMaxMicroseconds. Every failure comes back as a message instead of an exception. SmfClock is
// built from an accepted song and keeps a reference to it, so the song must outlive the clock; its
// tempo segments let sampleAt map a tick to a sample in exact integer arithmetic.
constexpr std::size_t kHeaderChunkBytes = 6;
constexpr std::size_t kChunkPrefixBytes = 8;
constexpr int kMaxVlqBytes = 4;
// Ticks stay at or below 2^31 − 1, which keeps the products in sampleAt and in the length check
// inside 64 bits.
constexpr std::uint32_t kMaxTick = 0x7FFFFFFF;
constexpr std::uint8_t kMetaEvent = 0xFF;
constexpr std::uint8_t kMetaEndOfTrack = 0x2F;
constexpr std::uint8_t kMetaTempo = 0x51;
constexpr std::uint8_t kSysex = 0xF0;
constexpr std::uint8_t kSysexContinuation = 0xF7;
constexpr std::uint8_t kNoteOn = 0x90;
constexpr std::int64_t kMicrosPerSecond = 1000000;
// 86400 seconds, the cap the SMPTE length check compares against.
constexpr std::int64_t kSecondsCap = kSmfMaxMicroseconds / kMicrosPerSecond;

// Texts longer than the 200-byte buffer are cut short by snprintf instead of overflowing it.
std::string format(const char* fmt, auto... args) {
  char text[200];
  std::snprintf(text, sizeof text, fmt, args...);
  return text;
}

// Most significant byte first; the three bytes 0x07 0xA1 0x20 give 500000.
std::uint32_t readBigEndian(const std::uint8_t* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value = (value << 8) | p[i];
  }
  return value;
}

// Data bytes that follow a channel status byte.
int dataBytesOf(std::uint8_t status) {
  // Program change (0xC_) and channel pressure (0xD_) carry one data byte, and every other channel
  // status carries two.
  const int kind = status & 0xF0;
  return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

// Reads one track chunk's body [begin, end) of the whole image.
class TrackReader {
public:
  // Offsets stay positions in the whole image, so error messages name the byte in the file;
  // `track` counts from 0, and messages show it plus one.
  TrackReader(const std::uint8_t* data, std::size_t begin, std::size_t end, int track)
      : data_(data), pos_(begin), end_(end), track_(track) {}

  // Appends the track's channel messages and tempo changes; `end` is the
  // tick of its End of Track event (or of its last event, without one).
  std::string read(std::vector<SmfEvent>& events, std::vector<SmfTempo>& tempos,
                   std::uint32_t& end) {
    // The absolute tick is the running sum of the delta times.
    std::uint32_t tick = 0;
    end = 0;
    std::uint8_t runningStatus = 0;
    while (pos_ < end_) {
      const std::size_t eventStart = pos_;
      std::uint32_t delta = 0;
      if (std::string error = readVlq(delta, "delta time"); !error.empty()) {
        return error;
      }
      // The test is written as a subtraction so it cannot wrap: with tick 0x7FFFFFF0 and delta
      // 0x20, 0x20 > 0xF and the track is refused.
      if (delta > kMaxTick - tick) {
        return at(eventStart, "event time overflows 2^31 ticks");
      }
      tick += delta;
      // Updated at every event, so a track with no End of Track ends at the tick of its last
      // event.
      end = tick;
      if (pos_ >= end_) {
        return at(eventStart, "track ends after a delta time, inside an event");
      }

      const std::uint8_t lead = data_[pos_];
      if (lead == kMetaEvent) {
        // A meta event cancels running status, so a following data byte without a status is an
        // error.
        runningStatus = 0;
        // The 0xFF and the type byte must both be present before the length is read.
        if (end_ - pos_ < 2) {
          return at(eventStart, "track ends inside a meta event");
        }
        const std::uint8_t type = data_[pos_ + 1];
        pos_ += 2;
        std::uint32_t length = 0;
        if (std::string error = readVlq(length, "meta event length"); !error.empty()) {
          return error;
        }
        // Comparing against the bytes left keeps pos_ + length within the track.
        if (length > end_ - pos_) {
          return at(eventStart, "meta event runs past the end of the track");
        }
        if (type == kMetaTempo) {
          if (length != 3) {
            return at(eventStart, format("tempo event has %u bytes, not 3", length));
          }
          // A 24-bit big-endian count of microseconds per quarter note, so at most 16777215.
          const std::uint32_t tempo = readBigEndian(data_ + pos_, 3);
          if (tempo == 0) {
            return at(eventStart, "tempo of 0 microseconds per quarter note");
          }
          tempos.push_back({tick, tempo});
        }
        pos_ += length;
        // The tick of this event is already in `end`, so the song's end counts it.
        if (type == kMetaEndOfTrack) {
          return "";  // anything after it is not part of the track
        }
        continue;
      }
      // Both sysex forms carry a variable-length count and are skipped whole.
      if (lead == kSysex || lead == kSysexContinuation) {
        runningStatus = 0;
        ++pos_;
        std::uint32_t length = 0;
        if (std::string error = readVlq(length, "system exclusive length"); !error.empty()) {
          return error;
        }
        if (length > end_ - pos_) {
          return at(eventStart, "system exclusive message runs past the end of the track");
        }
        pos_ += length;
        continue;
      }
      // 0xF1 to 0xFE (system common and real-time) are refused; 0xF0, 0xF7 and 0xFF were handled
      // above.
      if (lead > kSysex) {
        return at(eventStart, format("status byte 0x%02X is not allowed in a MIDI file", lead));
      }

      // A lead byte below 0x80 is the first data byte under running status, so it is not consumed
      // here.
      std::uint8_t status = runningStatus;
      if (lead & 0x80) {
        status = lead;
        runningStatus = lead;
        ++pos_;
      } else if (runningStatus == 0) {
        return at(eventStart,
                  format("data byte 0x%02X without a status byte (no running status)", lead));
      }
      const int count = dataBytesOf(status);
      if (end_ - pos_ < static_cast<std::size_t>(count)) {
        return at(eventStart, "track ends inside a channel message (truncated)");
      }
      SmfEvent event;
      event.tick = tick;
      event.track = static_cast<std::uint16_t>(track_);
      // Two or three bytes, matching dataBytesOf.
      event.size = static_cast<std::uint8_t>(1 + count);
      event.bytes[0] = status;
      for (int i = 0; i < count; ++i) {
        const std::uint8_t byte = data_[pos_ + i];
        // Data bytes must be below 0x80; the first bad one refuses the whole file.
        if (byte & 0x80) {
          return at(eventStart, format("channel message 0x%02X has data byte 0x%02X with bit 7 set",
                                       status, byte));
        }
        event.bytes[1 + i] = byte;
      }
      pos_ += count;
      events.push_back(event);
    }
    return "";  // no end-of-track event, but the chunk ends cleanly between events
  }

private:
  std::string at(std::size_t offset, const std::string& what) const {
    return format("track %d, byte %zu: ", track_ + 1, offset) + what;
  }

  // Reads up to four 7-bit groups, most significant first, where a set bit 7 means more follow:
  // 0x81 0x00 gives 128. The largest value is 0x0FFFFFFF, and a fifth group is refused. `start` is
  // kept so the error points at the number's first byte.
  std::string readVlq(std::uint32_t& value, const char* what) {
    const std::size_t start = pos_;
    value = 0;
    for (int i = 0; i < kMaxVlqBytes; ++i) {
      if (pos_ >= end_) {
        return at(start, format("track ends inside a %s (truncated)", what));
      }
      const std::uint8_t byte = data_[pos_++];
      value = (value << 7) | (byte & 0x7F);
      if (!(byte & 0x80)) {
        return "";
      }
    }
    return at(start, format("%s is longer than 4 bytes", what));
  }

  const std::uint8_t* data_;
  std::size_t pos_;
  std::size_t end_;
  int track_;
};

// With bit 15 set, the high byte is minus the frame rate in two's complement and the low byte is
// ticks per frame: 0xE728 gives −(−25) = 25 frames per second and 40 ticks per frame. Otherwise
// the word is ticks per quarter note, 1 to 32767.
std::string readDivision(std::uint16_t division, SmfSong& song) {
  if (division & 0x8000) {
    const int frames = -static_cast<int>(static_cast<std::int8_t>(division >> 8));
    const int ticks = division & 0xFF;
    if (frames != 24 && frames != 25 && frames != 29 && frames != 30) {
      return format("SMPTE time division with %d frames per second (24, 25, 29 or 30 expected)",
                    frames);
    }
    if (ticks == 0) {
      return "SMPTE time division with 0 ticks per frame";
    }
    song.smpte = true;
    song.framesPerSecond = frames;
    song.ticksPerFrame = ticks;
    return "";
  }
  if (division == 0) {
    return "time division of 0 ticks per quarter note";
  }
  song.ticksPerQuarter = division;
  return "";
}

// Seconds of one tick of an SMPTE song as numerator / denominator.
void smpteTickSeconds(const SmfSong& song, std::int64_t& numerator, std::int64_t& denominator) {
  // 29 stands for the 29.97 frames per second of drop-frame time code.
  numerator = song.framesPerSecond == 29 ? 1001 : 1;
  // With 25 frames and 40 ticks a tick is 1/1000 s. With 29 frames and 1 tick it is 1001/30000 s.
  denominator =
      static_cast<std::int64_t>(song.framesPerSecond == 29 ? 30000 : song.framesPerSecond) *
      song.ticksPerFrame;
}

// Checks the header, then reads every MTrk chunk, then sorts, merges and measures. `song` arrives
// empty from parseSmf.
std::string parseChecked(const std::uint8_t* data, std::size_t size, SmfSong& song) {
  if (size < 4 || data[0] != 'M' || data[1] != 'T' || data[2] != 'h' || data[3] != 'd') {
    return "not a MIDI file (no MThd header)";
  }
  // 14 bytes: the 8-byte chunk prefix and the six header bytes read below.
  if (size < kChunkPrefixBytes + kHeaderChunkBytes) {
    return "file ends inside the MThd header";
  }
  const std::uint32_t headerLength = readBigEndian(data + 4, 4);
  if (headerLength < kHeaderChunkBytes) {
    return format("MThd header is %u bytes long, at least 6 expected", headerLength);
  }
  // A header longer than 6 bytes is accepted, and its extra bytes are skipped when pos starts
  // after it.
  if (headerLength > size - kChunkPrefixBytes) {
    return "file ends inside the MThd header";
  }
  // Named with an underscore so it does not hide the format() helper used in the same function.
  const std::uint32_t format_ = readBigEndian(data + 8, 2);
  const std::uint32_t trackCount = readBigEndian(data + 10, 2);
  const auto division = static_cast<std::uint16_t>(readBigEndian(data + 12, 2));
  if (format_ > 1) {
    return format("MIDI file type %u is not supported (types 0 and 1 are)", format_);
  }
  if (trackCount == 0) {
    return "MIDI file has no tracks";
  }
  if (format_ == 0 && trackCount != 1) {
    return format("MIDI file of type 0 has %u tracks, not 1", trackCount);
  }
  song.format = static_cast<int>(format_);
  song.trackCount = static_cast<int>(trackCount);
  if (std::string error = readDivision(division, song); !error.empty()) {
    return error;
  }

  std::size_t pos = kChunkPrefixBytes + headerLength;
  int tracksRead = 0;
  while (tracksRead < static_cast<int>(trackCount)) {
    // pos never passes size, because each chunk's length was checked against what follows, so the
    // subtraction cannot wrap.
    if (size - pos < kChunkPrefixBytes) {
      return size == pos ? format("file ends after %d of %u tracks", tracksRead, trackCount)
                         : format("file ends inside the header of track %d", tracksRead + 1);
    }
    const std::uint8_t* chunk = data + pos;
    const std::uint32_t length = readBigEndian(chunk + 4, 4);
    const bool isTrack = chunk[0] == 'M' && chunk[1] == 'T' && chunk[2] == 'r' && chunk[3] == 'k';
    const std::size_t available = size - pos - kChunkPrefixBytes;
    if (length > available) {
      return isTrack ? format("track %d is truncated: its header announces %u bytes, %zu follow",
                              tracksRead + 1, length, available)
                     : format("chunk at byte %zu is truncated: it announces %u bytes, %zu follow",
                              pos, length, available);
    }
    const std::size_t body = pos + kChunkPrefixBytes;
    // pos moves past the chunk before the kind is tested, so skipped chunks advance too.
    pos = body + length;
    if (!isTrack) {
      continue;  // chunks of unknown kinds are skipped
    }
    // Only MTrk chunks count toward trackCount and number the tracks in messages.
    TrackReader reader(data, body, body + length, tracksRead);
    std::uint32_t trackEnd = 0;
    if (std::string error = reader.read(song.events, song.tempos, trackEnd); !error.empty()) {
      return error;
    }
    // The song ends at the latest end of any track.
    song.endTick = std::max(song.endTick, trackEnd);
    ++tracksRead;
  }

  // Events were appended track by track, so a stable sort by tick leaves
  // events at one tick in track order and then in file order.
  std::stable_sort(song.events.begin(), song.events.end(),
                   [](const SmfEvent& a, const SmfEvent& b) { return a.tick < b.tick; });
  // A stable sort keeps tempo changes at one tick in track and file order, so the merge below
  // keeps the one read last.
  std::stable_sort(song.tempos.begin(), song.tempos.end(),
                   [](const SmfTempo& a, const SmfTempo& b) { return a.tick < b.tick; });

  // Tempo changes after the song's end change nothing.
  const std::uint32_t lastTick = song.endTick;
  // Tempo changes at ticks after the song's end are removed.
  std::erase_if(song.tempos, [&](const SmfTempo& t) { return t.tick > lastTick; });
  // Of several changes at one tick the last one holds.
  std::vector<SmfTempo> tempos;
  // Equal ticks are adjacent after the sort, so comparing with the previous kept entry is enough.
  for (const SmfTempo& t : song.tempos) {
    if (!tempos.empty() && tempos.back().tick == t.tick) {
      tempos.back() = t;
    } else {
      tempos.push_back(t);
    }
  }
  song.tempos = std::move(tempos);

  for (const SmfEvent& e : song.events) {
    // A note-on with velocity 0 acts as a note-off and is not counted.
    if ((e.bytes[0] & 0xF0) == kNoteOn && e.bytes[2] > 0) {
      ++song.noteCount;
    }
  }

  // The song's length in exact arithmetic, before anyone multiplies with it.
  if (song.smpte) {
    std::int64_t numerator = 0;
    std::int64_t denominator = 0;
    smpteTickSeconds(song, numerator, denominator);
    // Checks lastTick × numerator / denominator seconds against 86400 by cross-multiplying, with
    // no division. At 25 frames and 40 ticks the limit is 86,400,000 ticks. lastTick < 2^31 keeps
    // both sides inside 64 bits.
    if (static_cast<std::int64_t>(lastTick) * numerator > kSecondsCap * denominator) {
      return "MIDI file lasts longer than 24 hours";
    }
  } else {
    // Elapsed time is micros + remainder / ticksPerQuarter microseconds, kept exact.
    std::int64_t micros = 0;
    std::int64_t remainder = 0;
    std::uint32_t tick = 0;
    std::uint32_t tempo = kSmfDefaultTempo;
    auto advance = [&](std::uint32_t to) {
      // units is in 1/ticksPerQuarter microseconds. With 96 ticks per quarter at tempo 500000, one
      // tick gives 500000 units, so micros rises by 5208 and remainder becomes 32.
      const std::int64_t units = static_cast<std::int64_t>(to - tick) * tempo + remainder;
      micros += units / song.ticksPerQuarter;
      remainder = units % song.ticksPerQuarter;
      tick = to;
      // Checked after every segment, so micros stops growing as soon as it passes the cap.
      return micros <= kSmfMaxMicroseconds;
    };
    for (const SmfTempo& t : song.tempos) {
      if (!advance(t.tick)) {
        return "MIDI file lasts longer than 24 hours";
      }
      tempo = t.microsPerQuarter;
    }
    // The last tempo runs on to the song's end.
    if (!advance(lastTick)) {
      return "MIDI file lasts longer than 24 hours";
    }
  }
  return "";
}

}  // namespace

// Null data is read as an empty image and answered "not a MIDI file". Allocation failure becomes
// "out of memory". Any error leaves `song` default-constructed, even when parsing had partly
// filled it.
std::string parseSmf(const std::uint8_t* data, std::size_t size, SmfSong& song) noexcept {
  song = SmfSong{};
  std::string error;
  try {
    if (data == nullptr) {
      size = 0;
    }
    error = parseChecked(data, size, song);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  }
  if (!error.empty()) {
    song = SmfSong{};
  }
  return error;
}

// An SMPTE song has a fixed tick length and needs no segments. Otherwise the first segment starts
// at tick 0 with the default tempo, and each tempo change closes the running segment and starts
// the next. The tempos already have distinct ticks, so only a tempo at tick 0 replaces a segment,
// the default one, instead of adding an empty one.
SmfClock::SmfClock(const SmfSong& song, int sampleRate) : song_(song), rate_(sampleRate) {
  if (song.smpte) {
    return;
  }
  Segment segment{0, kSmfDefaultTempo, 0, 0};
  segments_.push_back(segment);
  for (const SmfTempo& t : song.tempos) {
    // The same exact arithmetic as the length check in parseChecked, so the clock and the check
    // agree on every tick.
    const std::int64_t units =
        static_cast<std::int64_t>(t.tick - segment.tick) * segment.microsPerQuarter +
        segment.remainder;
    segment.micros += units / song.ticksPerQuarter;
    segment.remainder = units % song.ticksPerQuarter;
    segment.tick = t.tick;
    segment.microsPerQuarter = t.microsPerQuarter;
    if (segments_.back().tick == t.tick) {
      segments_.back() = segment;
    } else {
      segments_.push_back(segment);
    }
  }
}

std::int64_t SmfClock::sampleAt(std::uint32_t tick) const {
  // Rounds tick × rate × numerator / denominator to the nearest sample, halves up, as (2x + d) /
  // 2d. At 48 kHz with 29 frames and 1 tick per frame, tick 1 is 1601.6 samples: (96,096,000 +
  // 30,000) / 60,000 gives 1602.
  if (song_.smpte) {
    std::int64_t numerator = 0;
    std::int64_t denominator = 0;
    smpteTickSeconds(song_, numerator, denominator);
    // tick < 2^31, rate < 2^20 and numerator <= 1001 keep this below 2^62.
    return (2 * static_cast<std::int64_t>(tick) * rate_ * numerator + denominator) /
           (2 * denominator);
  }
  // The first segment starts at tick 0, so the one before upper_bound's result always exists and
  // is the segment holding `tick`.
  auto after = std::upper_bound(segments_.begin(), segments_.end(), tick,
                                [](std::uint32_t t, const Segment& s) { return t < s.tick; });
  const Segment& s = *(after - 1);
  const std::int64_t ppq = song_.ticksPerQuarter;
  const std::int64_t units =
      static_cast<std::int64_t>(tick - s.tick) * s.microsPerQuarter + s.remainder;
  const std::int64_t micros = s.micros + units / ppq;
  const std::int64_t remainder = units % ppq;
  // time = (micros + remainder / ppq) microseconds; split so no product
  // leaves 64 bits: micros * rate stays below 2^57 for 24 hours at 768 kHz.
  const std::int64_t whole = micros * rate_;
  // The sub-second microseconds and the remainder, in units of 1/(ticksPerQuarter × 10^6) of a
  // sample.
  const std::int64_t fraction = (whole % kMicrosPerSecond) * ppq + remainder * rate_;
  // Rounds the fraction half up. With 96 ticks per quarter at 48 kHz and tempo 500000, tick 1
  // gives micros 5208 and remainder 32. whole is 249,984,000, so 249 samples plus a fraction of
  // 96,000,000, which is exactly 1 sample, for 250.
  return whole / kMicrosPerSecond +
         (2 * fraction + ppq * kMicrosPerSecond) / (2 * ppq * kMicrosPerSecond);
}

}  // namespace morvel
