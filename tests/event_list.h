// SPDX-License-Identifier: ISC
// Bit views of floats and host event lists, shared by the instrument tests and
// the torture host.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/aeffect.h"

inline std::uint32_t bitsOf(float x) { return std::bit_cast<std::uint32_t>(x); }

// One MIDI message at a sample offset, or (type other than kVstMidiType) an
// event of another kind with the same bytes.
struct Midi {
  int32 deltaFrames;
  unsigned char status;
  unsigned char data1;
  unsigned char data2;
  int32 type = kVstMidiType;
};

// Owns the event records and the list a host would pass.
class EventList {
public:
  explicit EventList(const std::vector<Midi>& messages) : records_(messages.size()) {
    const std::size_t bytes = sizeof(VstEvents) + messages.size() * sizeof(VstEvent*);
    storage_.resize((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    list_ = reinterpret_cast<VstEvents*>(storage_.data());
    list_->numEvents = static_cast<int32>(messages.size());
    VstEvent** entries = list_->events;  // numEvents of them, past the declared two
    for (std::size_t i = 0; i < messages.size(); ++i) {
      VstMidiEvent& e = records_[i];
      e = VstMidiEvent{};
      e.type = messages[i].type;
      e.byteSize = sizeof(VstMidiEvent);
      e.deltaFrames = messages[i].deltaFrames;
      e.midiData[0] = messages[i].status;
      e.midiData[1] = messages[i].data1;
      e.midiData[2] = messages[i].data2;
      entries[i] = reinterpret_cast<VstEvent*>(&e);
    }
  }
  VstEvents* get() { return list_; }
  VstMidiEvent& record(std::size_t i) { return records_[i]; }

private:
  std::vector<VstMidiEvent> records_;
  std::vector<std::max_align_t> storage_;  // the list, with room for every pointer
  VstEvents* list_;
};
