// SPDX-License-Identifier: ISC
// clean_session: the host check's fixed session played on the instrument with
// the clean voices on (as Morvel's own front ends play it), linked in rather
// than loaded, since the VST 2 plug-in never plays them. It prints the hash
// of every output sample's bits in the host check's form, so the identity
// stage compares the clean voices' bits across the targets as it compares
// the plug-in's.
//
// Usage: clean_session   (exit 0 with the hash; 1 when the output is silent,
//                          out of range or not finite)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "host/aeffect.h"
#include "instrument/cycle_synth.h"
#include "tests/host_check/fixed_session.h"

namespace {

intptr versionHost(AEffect*, int32 opcode, int32, intptr, void*, float) {
  return opcode == audioMasterVersion ? 2400 : 0;
}

struct EventList {
  int32 numEvents;
  intptr reserved;
  VstEvent* events[fixed_session::kMaxEventsPerBlock];
};

}  // namespace

int main() {
  using namespace fixed_session;
  auto synth = std::make_unique<CycleSynthEffect>(versionHost);
  synth->setSampleRate(static_cast<float>(kSampleRate));
  synth->setCleanVoices(true);
  synth->resume();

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
        synth->setParameter(change.index, change.value);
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
      e.midiData[0] = note.status;
      e.midiData[1] = note.data1;
      e.midiData[2] = note.data2;
      list.events[list.numEvents++] = reinterpret_cast<VstEvent*>(&e);
    }
    if (list.numEvents > 0) {
      synth->processEvents(reinterpret_cast<VstEvents*>(&list));
    }
    for (std::int32_t i = 0; i < length; ++i) {
      input[static_cast<std::size_t>(i)] = inputSample(position + i);
    }
    float* inputs[] = {input.data()};
    float* outputs[] = {output.data()};
    if (block % 3 == 2) {
      std::fill(output.begin(), output.end(), 0.0f);
      synth->process(inputs, outputs, length);
    } else {
      synth->processReplacing(inputs, outputs, length);
    }
    account(hash, result, output.data(), length);
    position += length;
  }
  std::printf("output-hash %016llx samples %d peak %.6f\n", static_cast<unsigned long long>(hash.h),
              kSessionLength, static_cast<double>(result.peak));
  if (!result.finite || !(result.peak > 0.001f) || !(result.peak < 8.0f)) {
    std::fprintf(stderr, "clean_session: the output is silent, out of range or not finite\n");
    return 1;
  }
  return 0;
}
