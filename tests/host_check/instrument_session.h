// SPDX-License-Identifier: ISC
// The host check's fixed session played on the instrument linked in, as the
// programs that hash the own front ends' sound (own_session, clean_session)
// play it: the same input, notes and parameter changes, an event list in the
// host's layout before each block. With `someAdding`, every third block goes
// through the adding call onto a cleared buffer, as the host check plays it.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/aeffect.h"
#include "instrument/cycle_synth.h"
#include "tests/host_check/fixed_session.h"

namespace fixed_session {

inline intptr quietHost(AEffect*, int32 opcode, int32, intptr, void*, float) {
  return opcode == audioMasterVersion ? 2400 : 0;
}

inline Result playOnInstrument(CycleSynthEffect& synth, bool someAdding) {
  struct EventList {
    int32 numEvents;
    intptr reserved;
    VstEvent* events[kMaxEventsPerBlock];
  };
  const std::vector<MidiNote> phrase = midiPhrase();
  std::size_t nextNote = 0;
  std::vector<float> input(kMaxBlock);
  std::vector<float> output(kMaxBlock);
  VstMidiEvent midi[kMaxEventsPerBlock];
  EventList list{};
  Fnv1a hash;
  Result result;
  std::int32_t position = 0;
  for (int block = 0; position < kSessionLength; ++block) {
    const std::int32_t length = blockLength(block, position);
    for (const ParameterChange& change : kParameterChanges) {
      if (change.block == block) {
        synth.setParameter(change.index, change.value);
      }
    }
    list.numEvents = 0;
    while (nextNote < phrase.size() && phrase[nextNote].time < position + length &&
           list.numEvents < kMaxEventsPerBlock) {
      const MidiNote& note = phrase[nextNote++];
      VstMidiEvent& e = midi[list.numEvents];
      std::memset(&e, 0, sizeof e);
      e.type = kVstMidiType;
      e.byteSize = sizeof(VstMidiEvent);
      e.deltaFrames = note.time - position;
      e.midiData[0] = static_cast<char>(note.status);
      e.midiData[1] = static_cast<char>(note.data1);
      e.midiData[2] = static_cast<char>(note.data2);
      list.events[list.numEvents++] = reinterpret_cast<VstEvent*>(&e);
    }
    if (list.numEvents > 0) {
      synth.processEvents(reinterpret_cast<VstEvents*>(&list));
    }
    for (std::int32_t i = 0; i < length; ++i) {
      input[static_cast<std::size_t>(i)] = inputSample(position + i);
    }
    float* inputs[] = {input.data()};
    float* outputs[] = {output.data()};
    if (someAdding && block % 3 == 2) {
      std::fill(output.begin(), output.end(), 0.0f);
      synth.process(inputs, outputs, length);
    } else {
      synth.processReplacing(inputs, outputs, length);
    }
    account(hash, result, output.data(), length);
    position += length;
  }
  result.hash = hash.h;
  return result;
}

}  // namespace fixed_session
