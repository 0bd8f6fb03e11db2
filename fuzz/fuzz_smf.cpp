// SPDX-License-Identifier: ISC
// Fuzzes the renderer's strict MIDI file reader. Any bytes must give either
// an error text and an empty song, or a song that keeps the reader's promises:
// events of 2 or 3 bytes with a channel status, in time order; tempos in time
// order with no two at one tick; the note count; an end no earlier than any
// event; and sample times that never go backwards, at the lowest and the
// highest rate the renderer takes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "programs/media/smf.h"

namespace {

[[noreturn]] void fail(const char* what, std::size_t at) {
  std::fprintf(stderr, "fuzz_smf: %s at %zu\n", what, at);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morvel::SmfSong song;
  const std::string error = morvel::parseSmf(data, size, song);
  if (!error.empty()) {
    if (!song.events.empty() || !song.tempos.empty() || song.noteCount != 0 || song.endTick != 0) {
      fail("a rejected file left a song behind", 0);
    }
    return 0;
  }
  int notes = 0;
  for (std::size_t i = 0; i < song.events.size(); ++i) {
    const morvel::SmfEvent& e = song.events[i];
    if ((e.size != 2 && e.size != 3) || e.bytes[0] < 0x80 || e.bytes[0] >= 0xF0) {
      fail("an event that is no channel message", i);
    }
    const bool twoBytes = (e.bytes[0] & 0xF0) == 0xC0 || (e.bytes[0] & 0xF0) == 0xD0;
    if ((e.size == 2) != twoBytes || e.bytes[1] > 0x7F || (e.size == 3 && e.bytes[2] > 0x7F)) {
      fail("an event of the wrong length or with a data byte above 127", i);
    }
    if (i > 0 && e.tick < song.events[i - 1].tick) {
      fail("events out of time order", i);
    }
    if (e.track >= song.trackCount) {
      fail("an event of a track the file does not have", i);
    }
    notes += (e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] > 0 ? 1 : 0;
  }
  if (notes != song.noteCount) {
    fail("the note count is wrong", 0);
  }
  for (std::size_t i = 1; i < song.tempos.size(); ++i) {
    if (song.tempos[i].tick <= song.tempos[i - 1].tick) {
      fail("tempos out of order or two at one tick", i);
    }
  }
  if ((!song.events.empty() && song.endTick < song.events.back().tick) ||
      (!song.tempos.empty() && song.endTick < song.tempos.back().tick)) {
    fail("the song ends before its last event", 0);
  }
  for (int rate : {8000, 768000}) {
    const morvel::SmfClock clock(song, rate);
    std::int64_t previous = 0;
    for (std::size_t i = 0; i < song.events.size(); ++i) {
      const std::int64_t at = clock.sampleAt(song.events[i].tick);
      if (at < previous) {
        fail("sample times go backwards", i);
      }
      previous = at;
    }
    if (clock.sampleAt(song.endTick) < previous) {
      fail("the song's end comes before an event", 0);
    }
  }
  return 0;
}
