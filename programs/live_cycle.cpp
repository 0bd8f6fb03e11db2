/*
 * Runs one audio cycle through the plug-in, splitting it at controller events mapped to parameters
 * so that each parameter change lands at its own frame. run() walks the cycle's events in order: a
 * mapped control change has the queued MIDI sent and the audio up to its frame rendered by span(),
 * then sets the parameter; other short messages queue in pending_, which span() hands to the host
 * and drops from its front. track() keeps a per-channel bitset of sounding keys and the held
 * count. Mappings are fixed at construction, and pendingCount_ is reset on each run().
 */
#include "programs/live_cycle.h"

#include <algorithm>
#include <cstring>

namespace morvel {
namespace {

constexpr std::uint8_t kNoteOff = 0x80;
constexpr std::uint8_t kNoteOn = 0x90;
constexpr std::uint8_t kControlChange = 0xB0;
constexpr std::uint8_t kSystemExclusive = 0xF0;
constexpr std::uint8_t kAllSoundOff = 120;
constexpr std::uint8_t kAllNotesOff = 123;
constexpr float kControllerScale = 127.0f;
constexpr int kKeys = 128;

}  // namespace

LiveCycle::LiveCycle(RenderPlugin& host, const std::vector<ControllerMapping>& mappings,
                     bool adding)
    : host_(host),
      adding_(adding),
      inputs_(std::max(1, host.numInputs())),
      outputs_(host.numOutputs()),
      pending_(kMaxCycleEvents) {
  parameterOf_.fill(-1);
  for (const ControllerMapping& m : mappings) {
    // A later mapping for the same controller replaces an earlier one; unmapped controllers stay
    // -1, and run() then queues their messages as plain MIDI.
    parameterOf_[static_cast<std::size_t>(m.controller)] = m.parameter;
  }
}

void LiveCycle::track(const CycleEvent& event) {
  const std::uint8_t kind = event.bytes[0] & 0xF0;
  const int channel = event.bytes[0] & 0x0F;
  if (event.size == 3 && (kind == kNoteOn || kind == kNoteOff)) {
    const auto key = static_cast<std::size_t>(channel * kKeys + (event.bytes[1] & 0x7F));
    // A note-on with velocity 0 counts as a release.
    keys_[key] = kind == kNoteOn && event.bytes[2] > 0;
  } else if (event.size == 3 && kind == kControlChange &&
             (event.bytes[1] == kAllNotesOff || event.bytes[1] == kAllSoundOff)) {
    for (int key = 0; key < kKeys; ++key) {
      keys_[static_cast<std::size_t>(channel * kKeys + key)] = false;
    }
  } else {
    return;
  }
  held_ = static_cast<int>(keys_.count());
}

void LiveCycle::span(float* const* inputs, float* const* outputs, int from, int to) {
  int ready = 0;
  // Only messages due before `to` go with this span; later ones wait for a later span of the
  // cycle.
  while (ready < pendingCount_ && pending_[static_cast<std::size_t>(ready)].sample < to) {
    ++ready;
  }
  host_.sendMidi(pending_.data(), ready, from);
  if (ready > 0) {
    std::copy(pending_.begin() + ready, pending_.begin() + pendingCount_, pending_.begin());
    pendingCount_ -= ready;
  }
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
  for (int i = 0; i < count; ++i) {
    const CycleEvent& e = events[i];
    if (e.size == 0 || e.size > 3 || e.bytes[0] == kSystemExclusive) {
      continue;
    }
    const int last = frames - 1;
    // Frames are clamped into the cycle and never before the last split: with 256 frames an event
    // at frame 300 lands on 255.
    const int frame = std::max(
        from, e.frame >= static_cast<std::uint32_t>(last) ? last : static_cast<int>(e.frame));
    track(e);
    if (e.size == 3 && (e.bytes[0] & 0xF0) == kControlChange &&
        parameterOf_[e.bytes[1] & 0x7F] >= 0) {
      span(inputs, outputs, from, frame);
      from = frame;
      host_.setParameter(parameterOf_[e.bytes[1] & 0x7F],
                         static_cast<float>(e.bytes[2] & 0x7F) / kControllerScale);
      continue;
    }
    if (pendingCount_ == kMaxCycleEvents) {
      continue;
    }
    MidiMessage& m = pending_[static_cast<std::size_t>(pendingCount_++)];
    m.sample = frame;
    m.size = e.size;
    std::memcpy(m.bytes, e.bytes, sizeof m.bytes);
  }
  span(inputs, outputs, from, frames);
}

}  // namespace morvel
