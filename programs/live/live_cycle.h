// SPDX-License-Identifier: ISC
// One audio cycle of the live host through the plug-in: the cycle's MIDI
// handed over at its frames, mapped controllers turned into parameter
// changes at theirs, and the process call over the host's buffers.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <vector>

#include "programs/live/live_options.h"
#include "programs/plugin_hosting/render_plugin.h"

namespace morvel {

// The most audio inputs and outputs a live plug-in may have.
constexpr int kMaxLiveChannels = 8;
// MIDI messages taken from one cycle at most; later ones are dropped.
constexpr int kMaxCycleEvents = kMaxEventsPerCall;

// A MIDI message of the cycle at its frame within the cycle.
struct CycleEvent {
  std::uint32_t frame = 0;
  std::uint8_t size = 0;
  std::uint8_t bytes[3] = {0, 0, 0};
};

class LiveCycle {
public:
  // `host` is started and switched on before the first cycle. `adding`
  // selects the adding call on cleared buffers.
  LiveCycle(RenderPlugin& host, const std::vector<ControllerMapping>& mappings, bool adding);

  // Runs one cycle of `frames` samples on the audio thread: `inputs` holds
  // one buffer for each of the plug-in's inputs (at least one), `outputs` one
  // for each output. Events must be in frame order; a frame outside the
  // cycle is taken as its last. The cycle is split at each mapped controller
  // so that the parameter changes at that frame. Real-time safe: allocates
  // nothing and takes no lock.
  void run(float* const* inputs, float* const* outputs, int frames, const CycleEvent* events,
           int count);

  // Keys held down now by the note messages seen (all channels).
  int notesHeld() const { return held_; }
  // After the plug-in was made anew or switched off and on (a new rate), the
  // next run() starts every key still held again, at its first frame and
  // with its velocity, so held notes go on at their pitch, and the output
  // fades in from silence over its first `fadeFrames` frames, so that the
  // restart has no step. Not during run().
  void replayHeldNotes(int fadeFrames = 0) {
    replay_ = true;
    fadeFrames_ = std::max(fadeFrames, 0);
    faded_ = 0;
  }

private:
  void track(const CycleEvent& event);
  // Processes [from, to) with the pending messages that fall before `to`.
  void span(float* const* inputs, float* const* outputs, int from, int to);
  // Scales the cycle's start by the fade-in, where one is under way.
  void fadeIn(float* const* outputs, int frames);

  RenderPlugin& host_;
  bool adding_;
  int inputs_;
  int outputs_;
  std::array<int, 128> parameterOf_;  // by controller number; -1 for none
  std::vector<MidiMessage> pending_;  // kMaxCycleEvents, sized once
  int pendingCount_ = 0;
  std::bitset<16 * 128> keys_;                     // channel * 128 + key
  std::array<std::uint8_t, 16 * 128> velocity_{};  // of each held key's note-on
  int held_ = 0;
  bool replay_ = false;
  int fadeFrames_ = 0;
  int faded_ = 0;  // frames of the fade-in done
};

}  // namespace morvel
