// SPDX-License-Identifier: ISC
// A built-in note pattern for the live host: the renderer's demo melody,
// looped into the plug-in's MIDI beside what the MIDI port brings, so that
// morvel-live plays something without a keyboard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "programs/live/live_cycle.h"

namespace morvel {

class NotePattern {
public:
  // The demo melody, not yet prepared for a rate.
  NotePattern();

  // Makes the pattern ready for a server running at `rate`, looping every
  // `loopLength` frames (at least the melody's length; the demo voice's
  // length keeps the two in step). The position moves to the same moment.
  // Allocates: not for the audio thread.
  void prepare(int rate, std::size_t loopLength);

  // Audio thread: adds the messages of the next `frames` frames to the
  // cycle's `events` (`count` of them, room for `capacity`), keeping them in
  // frame order, and moves on. Real-time safe.
  void take(int frames, CycleEvent* events, int& count, int capacity);

  std::size_t loopLength() const { return loopLength_; }

private:
  struct Timed {
    std::int64_t frame;  // within the loop
    CycleEvent event;
  };
  std::vector<std::uint8_t> midi_;  // the melody as a Standard MIDI File
  std::vector<Timed> events_;       // in frame order
  std::size_t loopLength_ = 0;
  std::size_t position_ = 0;
  std::size_t next_ = 0;  // first event at or after position_
  int rate_ = 0;
};

}  // namespace morvel
