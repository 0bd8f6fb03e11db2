// SPDX-License-Identifier: ISC
// A plug-in for testing hosts: its outputs show what the host did.
//   output 0: each MIDI event of a block at its deltaFrames, as the value
//             (status * 65536 + data1 * 256 + data2) / 2^24
//   output 1: at the first sample of every block, the block's length
//   output 2: at the first 4 samples after each switch-on, the host's
//             answers to the sample-rate and block-size requests, then the
//             rate and block size the host set through the dispatcher
//   output 3: input 0, passed through
//   output 4 (with parameters): at the first sample of the block after a
//             parameter change, 1 + index + value / 2
//   further outputs (PROBE_EXTRA_OUTPUTS): silence
// The adding call adds these values to the output buffers, the replacing
// call writes them. Built in variants (compile definitions):
//   PROBE_ASKS_MIDI    1: asks for MIDI with audioMasterWantMidi when switched on
//   PROBE_ENTRY_MAIN   1: exports `main`
//   PROBE_ENTRY_VST24  1: exports `VSTPluginMain`
//   PROBE_MAIN_NULL    1: `main` answers null (VSTPluginMain still creates an effect)
//   PROBE_PARAMS       number of parameters (default 0)
//   PROBE_INPUTS       number of inputs (default 1)
//   PROBE_EXTRA_OUTPUTS silent outputs after the others (default 0)
#include <cstring>
#include <new>

#include "host/aeffect.h"

#ifndef PROBE_PARAMS
#define PROBE_PARAMS 0
#endif
#ifndef PROBE_INPUTS
#define PROBE_INPUTS 1
#endif
#ifndef PROBE_EXTRA_OUTPUTS
#define PROBE_EXTRA_OUTPUTS 0
#endif

namespace {

constexpr int kOutputs = PROBE_PARAMS > 0 ? 5 : 4;
constexpr int kParameterOutput = 4;
constexpr int kMaxEvents = 4096;

struct Probe {
  AEffect record{};
  audioMasterCallback host = nullptr;
  float rateSet = 0.0f;
  intptr blockSet = 0;
  float rateAnswer = 0.0f;
  float blockAnswer = 0.0f;
  long long sinceOn = 0;  // samples rendered since the last switch-on
  int changedParameter = -1;
  float changedValue = 0.0f;
  int eventCount = 0;
  VstMidiEvent events[kMaxEvents];
};

Probe* probeOf(AEffect* effect) { return static_cast<Probe*>(effect->object); }

intptr dispatcher(AEffect* effect, int32 opcode, int32, intptr value, void* ptr, float opt) {
  Probe* probe = probeOf(effect);
  switch (opcode) {
  case effClose:
    delete probe;
    return 1;
  case effSetSampleRate:
    probe->rateSet = opt;
    return 0;
  case effSetBlockSize:
    probe->blockSet = value;
    return 0;
  case effMainsChanged:
    if (value != 0) {
      probe->sinceOn = 0;
      probe->rateAnswer =
          static_cast<float>(probe->host(effect, audioMasterGetSampleRate, 0, 0, nullptr, 0.0f));
      probe->blockAnswer =
          static_cast<float>(probe->host(effect, audioMasterGetBlockSize, 0, 0, nullptr, 0.0f));
      if (PROBE_ASKS_MIDI) {
        probe->host(effect, audioMasterWantMidi, 0, 1, nullptr, 0.0f);
      }
    }
    return 0;
  case effProcessEvents: {
    const auto* list = static_cast<const VstEvents*>(ptr);
    auto* const* slots = reinterpret_cast<VstEvent* const*>(static_cast<const unsigned char*>(ptr) +
                                                            offsetof(VstEvents, events));
    probe->eventCount = 0;
    for (int i = 0; i < list->numEvents && i < kMaxEvents; ++i) {
      if (slots[i]->type != kVstMidiType) {
        continue;
      }
      std::memcpy(&probe->events[probe->eventCount++], slots[i], sizeof(VstMidiEvent));
    }
    return 1;
  }
  case effCanDo:
    return -1;
  default:
    return 0;
  }
}

void render(AEffect* effect, float** inputs, float** outputs, int32 frames, bool replace) {
  Probe* probe = probeOf(effect);
  if (replace) {
    for (int c = 0; c < kOutputs + PROBE_EXTRA_OUTPUTS; ++c) {
      for (int i = 0; i < frames; ++i) {
        outputs[c][i] = 0.0f;
      }
    }
  }
  for (int e = 0; e < probe->eventCount; ++e) {
    const VstMidiEvent& event = probe->events[e];
    if (event.deltaFrames < 0 || event.deltaFrames >= frames) {
      continue;
    }
    const int code = event.midiData[0] * 65536 + event.midiData[1] * 256 + event.midiData[2];
    outputs[0][event.deltaFrames] += static_cast<float>(code) / 16777216.0f;
  }
  probe->eventCount = 0;
  if (frames > 0) {
    outputs[1][0] += static_cast<float>(frames);
  }
  const float info[] = {probe->rateAnswer, probe->blockAnswer, probe->rateSet,
                        static_cast<float>(probe->blockSet)};
  for (int i = 0; i < frames; ++i) {
    const long long at = probe->sinceOn + i;
    if (at < 4) {
      outputs[2][i] += info[at];
    }
    outputs[3][i] += inputs[0][i];
  }
  if (kOutputs > kParameterOutput && probe->changedParameter >= 0 && frames > 0) {
    outputs[kParameterOutput][0] +=
        1.0f + static_cast<float>(probe->changedParameter) + probe->changedValue / 2.0f;
    probe->changedParameter = -1;
  }
  probe->sinceOn += frames;
}

void process(AEffect* e, float** in, float** out, int32 n) { render(e, in, out, n, false); }
void processReplacing(AEffect* e, float** in, float** out, int32 n) { render(e, in, out, n, true); }
void setParameter(AEffect* effect, int32 index, float value) {
  probeOf(effect)->changedParameter = index;
  probeOf(effect)->changedValue = value;
}
float getParameter(AEffect*, int32) { return 0.0f; }

AEffect* create(audioMasterCallback host) {
  if (host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) {
    return nullptr;
  }
  auto* probe = new (std::nothrow) Probe;
  if (!probe) {
    return nullptr;
  }
  probe->host = host;
  AEffect& r = probe->record;
  r.magic = kEffectMagic;
  r.dispatcher = dispatcher;
  r.process = process;
  r.setParameter = setParameter;
  r.getParameter = getParameter;
  r.numPrograms = 1;
  r.numParams = PROBE_PARAMS;
  r.numInputs = PROBE_INPUTS;
  r.numOutputs = kOutputs + PROBE_EXTRA_OUTPUTS;
  r.flags = effFlagsCanReplacing;
  r.ioRatio = 1.0f;
  r.object = probe;
  r.uniqueID = fourCharCode('P', 'r', 'b', 'e');
  r.version = 1;
  r.processReplacing = processReplacing;
  return &r;
}

}  // namespace

#if PROBE_ENTRY_VST24
extern "C" __attribute__((visibility("default"))) AEffect* VSTPluginMain(audioMasterCallback host) {
  return create(host);
}
#endif

#if PROBE_ENTRY_MAIN
extern "C" __attribute__((visibility("default"))) AEffect* probeMain(
    audioMasterCallback host) __asm__("main");
extern "C" AEffect* probeMain(audioMasterCallback host) {
  return PROBE_MAIN_NULL ? nullptr : create(host);
}
#endif

#if !PROBE_ENTRY_MAIN && !PROBE_ENTRY_VST24
// A library with an entry of another name, which no host looks for.
extern "C" __attribute__((visibility("default"))) AEffect* createProbe(audioMasterCallback host) {
  return create(host);
}
#endif
