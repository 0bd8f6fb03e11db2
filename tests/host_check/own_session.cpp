// SPDX-License-Identifier: ISC
// own_session: plays the host check's fixed session through the instrument
// in-process, set up as Morvel's own front ends set it up (steady drift, the
// gate at its default, and the capture given on the command line), and
// prints a hash of every output sample's bits. Built for every target from
// one source, so equal hashes mean the own front ends' sound is the same
// everywhere, as the host check's hash says it of the VST 2 plug-in.
//
// Usage: own_session --capture pitch|peaks   (exit 0: played; 1: output not
//                                           finite; 2: bad usage)
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "instrument/cycle_synth.h"
#include "tests/host_check/fixed_session.h"

namespace {

intptr quietHost(AEffect*, int32 opcode, int32, intptr, void*, float) {
  return opcode == audioMasterVersion ? 2400 : 0;
}

// Event list as a host hands it over, with room for a block's notes.
struct EventList {
  int32 numEvents;
  intptr reserved;
  VstEvent* events[fixed_session::kMaxEventsPerBlock];
};

fixed_session::Result play(CycleSynthEffect& synth) {
  using namespace fixed_session;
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
    synth.processReplacing(inputs, outputs, length);
    account(hash, result, output.data(), length);
    position += length;
  }
  result.hash = hash.h;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--capture") != 0 ||
      (std::strcmp(argv[2], "pitch") != 0 && std::strcmp(argv[2], "peaks") != 0)) {
    std::fprintf(stderr, "usage: own_session --capture pitch|peaks\n");
    return 2;
  }
  auto synth = std::make_unique<CycleSynthEffect>(quietHost);
  synth->setSampleRate(static_cast<float>(fixed_session::kSampleRate));
  synth->setSteadyDrift(true);
  synth->setGateLevel(gateLevelForDecibels(kDefaultGateDecibels));
  synth->allowPitchCapture();
  synth->setCaptureMode(std::strcmp(argv[2], "pitch") == 0 ? CaptureMode::pitch
                                                           : CaptureMode::peaks);
  synth->resume();
  const fixed_session::Result session = play(*synth);
  std::printf("output-hash %016llx samples %d peak %.6f\n",
              static_cast<unsigned long long>(session.hash), fixed_session::kSessionLength,
              static_cast<double>(session.peak));
  return session.finite ? 0 : 1;
}
