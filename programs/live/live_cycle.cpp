// SPDX-License-Identifier: ISC
#include "programs/live/live_cycle.h"
#include "instrument/midi_bytes.h"

#include <algorithm>
#include <cstring>

namespace morvel {
namespace {

constexpr float kControllerScale = 127.0f;

}  // namespace

LiveCycle::LiveCycle(RenderPlugin& host, const std::vector<ControllerMapping>& mappings,
                     bool adding)
    : host_(host),
      adding_(adding),
      inputs_(std::max(1, host.numInputs())),
      outputs_(host.numOutputs()),
      pending_(kMaxCycleEvents) {
  // -1 marks a controller with no parameter; run forwards such controllers as MIDI.
  parameterOf_.fill(-1);
  for (const ControllerMapping& m : mappings) {
    parameterOf_[static_cast<std::size_t>(m.controller)] = m.parameter;
  }
}

void LiveCycle::track(const CycleEvent& event) {
  const unsigned kind = event.bytes[0] & midi::kStatusMask;
  const auto channel = static_cast<int>(event.bytes[0] & midi::kChannelMask);
  if (event.size == 3 && (kind == midi::kNoteOn || kind == midi::kNoteOff)) {
    const auto key =
        static_cast<std::size_t>(channel * midi::kKeys + (event.bytes[1] & midi::kDataMask));
    // keys_ holds one bit per channel and note (channel * kKeys + note); a note-on with velocity 0
    // counts as a release.
    keys_[key] = kind == midi::kNoteOn && event.bytes[2] > 0;
    velocity_[key] = event.bytes[2];
  } else if (event.size == 3 && kind == midi::kControlChange &&
             (event.bytes[1] == midi::kAllNotesOff || event.bytes[1] == midi::kAllSoundOff)) {
    // All-notes-off and all-sound-off clear the keys of their own channel only.
    for (int key = 0; key < midi::kKeys; ++key) {
      keys_[static_cast<std::size_t>(channel * midi::kKeys + key)] = false;
    }
  } else {
    return;
  }
  held_ = static_cast<int>(keys_.count());
}

void LiveCycle::span(float* const* inputs, float* const* outputs, int from, int to) {
  int ready = 0;
  // The scan stops at the first message at or after `to`; the messages after it move to the front
  // for the next span.
  while (ready < pendingCount_ && pending_[static_cast<std::size_t>(ready)].sample < to) {
    ++ready;
  }
  host_.sendMidi(pending_.data(), ready, from);
  if (ready > 0) {
    std::copy(pending_.begin() + ready, pending_.begin() + pendingCount_, pending_.begin());
    pendingCount_ -= ready;
  }
  // An empty span still delivers its MIDI but calls no processing.
  if (to <= from) {
    return;
  }
  float* in[kMaxLiveChannels];
  float* out[kMaxLiveChannels];
  for (int c = 0; c < inputs_; ++c) {
    in[c] = inputs[c] + from;
  }
  for (int c = 0; c < outputs_; ++c) {
    out[c] = outputs[c] + from;
  }
  const int frames = to - from;
  // The adding call sums into its outputs, so they are zeroed for this span first.
  if (adding_) {
    for (int c = 0; c < outputs_; ++c) {
      std::memset(out[c], 0, static_cast<std::size_t>(frames) * sizeof(float));
    }
  }
  host_.process(in, out, frames, adding_);
}

void LiveCycle::run(float* const* inputs, float* const* outputs, int frames,
                    const CycleEvent* events, int count) {
  int from = 0;
  pendingCount_ = 0;
  if (replay_) {
    replay_ = false;
    // When replay_ is set, every held key is sent again as a note-on at sample 0 with its last
    // velocity, up to kMaxCycleEvents.
    for (std::size_t key = 0; key < keys_.size() && pendingCount_ < kMaxCycleEvents; ++key) {
      if (!keys_[key]) {
        continue;
      }
      MidiMessage& m = pending_[static_cast<std::size_t>(pendingCount_++)];
      m.sample = 0;
      m.size = 3;
      m.bytes[0] = static_cast<std::uint8_t>(midi::kNoteOn | key / midi::kKeys);
      m.bytes[1] = static_cast<std::uint8_t>(key % midi::kKeys);
      m.bytes[2] = velocity_[key];
    }
  }
  for (int i = 0; i < count; ++i) {
    const CycleEvent& e = events[i];
    if (e.size == 0 || e.size > 3 || e.bytes[0] == midi::kSystemExclusive) {
      continue;
    }
    const int last = frames - 1;
    // Frames past the cycle clamp to its last frame, and none go before the last split: with 256
    // frames, 300 becomes 255, and 50 after a split at 100 becomes 100.
    const int frame = std::max(
        from, e.frame >= static_cast<std::uint32_t>(last) ? last : static_cast<int>(e.frame));
    track(e);
    if (e.size == 3 && (e.bytes[0] & midi::kStatusMask) == midi::kControlChange &&
        parameterOf_[e.bytes[1] & midi::kDataMask] >= 0) {
      // A mapped controller splits the cycle: the part before it renders with the old value, then
      // the parameter changes, and the controller itself is not sent as MIDI; 127 gives 1.0, 64
      // about 0.504.
      span(inputs, outputs, from, frame);
      from = frame;
      host_.setParameter(parameterOf_[e.bytes[1] & midi::kDataMask],
                         static_cast<float>(e.bytes[2] & midi::kDataMask) / kControllerScale);
      continue;
    }
    // Once the queue is full, later events are not sent, although track has already recorded them.
    if (pendingCount_ == kMaxCycleEvents) {
      continue;
    }
    MidiMessage& m = pending_[static_cast<std::size_t>(pendingCount_++)];
    m.sample = frame;
    m.size = e.size;
    std::memcpy(m.bytes, e.bytes, sizeof m.bytes);
  }
  span(inputs, outputs, from, frames);
  fadeIn(outputs, frames);
}

void LiveCycle::fadeIn(float* const* outputs, int frames) {
  // A linear ramp over fadeFrames_ frames, spread across cycles: with 480 and 256-frame cycles,
  // the second cycle goes from 256/480 to 479/480 in its first 224 frames; a zero fadeFrames_
  // returns here.
  const int count = std::min(frames, fadeFrames_ - faded_);
  if (count <= 0) {
    return;
  }
  for (int c = 0; c < outputs_; ++c) {
    for (int i = 0; i < count; ++i) {
      const double gain = static_cast<double>(faded_ + i) / fadeFrames_;
      outputs[c][i] = static_cast<float>(outputs[c][i] * gain);
    }
  }
  faded_ += count;
}

}  // namespace morvel
