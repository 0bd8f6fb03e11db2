// SPDX-License-Identifier: ISC
#include "programs/live/note_pattern.h"

#include <algorithm>

#include "programs/media/demo.h"
#include "programs/media/smf.h"

namespace morvel {

// Holds only the demo's MIDI bytes; the timed events exist only once prepare() has run.
NotePattern::NotePattern() : midi_(makeDemo(1000).midi) {}

void NotePattern::prepare(int rate, std::size_t loopLength) {
  SmfSong song;
  parseSmf(midi_.data(), midi_.size(), song);
  const SmfClock clock(song, rate);
  // The fraction of the old loop already played, so that a new rate resumes at the same moment.
  // For example, position 24000 of 96000 maps to 22050 of 88200. On the first call loopLength_ is
  // 0, so playback starts at 0.
  const double moment =
      loopLength_ > 0 ? static_cast<double>(position_) / static_cast<double>(loopLength_) : 0.0;
  events_.clear();
  for (const SmfEvent& e : song.events) {
    Timed t{clock.sampleAt(e.tick), {}};
    t.event.size = e.size;
    std::copy_n(e.bytes, 3, t.event.bytes);
    events_.push_back(t);
  }
  const auto end = static_cast<std::size_t>(clock.sampleAt(song.endTick));
  // At least 1, so loopLength_ - 1 below cannot wrap around.
  loopLength_ = std::max({loopLength, end, std::size_t{1}});
  position_ = std::min(static_cast<std::size_t>(moment * static_cast<double>(loopLength_)),
                       loopLength_ - 1);
  next_ = 0;
  while (next_ < events_.size() && static_cast<std::size_t>(events_[next_].frame) < position_) {
    ++next_;
  }
  rate_ = rate;
}

void NotePattern::take(int frames, CycleEvent* events, int& count, int capacity) {
  // Not prepared, or no events: the cycle's events are left untouched.
  if (events_.empty() || loopLength_ == 0) {
    return;
  }
  for (int done = 0; done < frames;) {
    const auto left = static_cast<std::size_t>(frames - done);
    // A cycle that crosses the loop's end is handled in two spans, so events after the wrap also
    // land at their place in this cycle.
    const std::size_t span = std::min(left, loopLength_ - position_);
    const std::size_t end = position_ + span;
    while (next_ < events_.size() && static_cast<std::size_t>(events_[next_].frame) < end) {
      // Without room the event is lost, but next_ still moves past it.
      if (count < capacity) {
        // Into its place by frame, after the port's messages at that frame.
        CycleEvent e = events_[next_].event;
        // The frame within this cycle: done 0, position 100 and an event at loop frame 130 give
        // frame 30.
        e.frame =
            static_cast<std::uint32_t>(static_cast<std::size_t>(done) +
                                       static_cast<std::size_t>(events_[next_].frame) - position_);
        int at = count++;
        // Insertion by strict '>', so an event lands after any already at its frame.
        while (at > 0 && events[at - 1].frame > e.frame) {
          events[at] = events[at - 1];
          --at;
        }
        events[at] = e;
      }
      ++next_;
    }
    done += static_cast<int>(span);
    position_ = end;
    if (position_ >= loopLength_) {
      position_ = 0;
      next_ = 0;
    }
  }
}

}  // namespace morvel
