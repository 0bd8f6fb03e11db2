// The instrument for the web page (morvel_web.h): one CycleSynthEffect,
// driven through the instrument's own operations as the LV2 plug-in drives
// it, so the page plays the same bits as every other front end.
#include "web/morvel_web.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "host/aeffect.h"
#include "instrument/clean_voices.h"
#include "instrument/cycle_synth.h"
#include "programs/media/demo.h"

namespace {

constexpr intptr kHostVersion = 2400;
// A pitch is shown for this long after the cycle it was captured from, as
// the LV2 plug-in's pitch output holds it.
constexpr double kPitchHoldSeconds = 0.5;
// Text of a parameter's value or unit, as a plug-in host's buffers take it.
constexpr int32 kTextSize = 64;
// The demo's voices: each timbre's section lasts this long; a loop is taken
// this far into it, past the crossfade from the one before.
constexpr int32 kDemoVoices = 3;
constexpr int32 kDemoSectionSeconds = 4;
constexpr int32 kDemoLoopStartSeconds = 1;

// The host side the instrument talks to: it asks for MIDI when switched on,
// which the page delivers in any case; every other question gets 0.
intptr hostCallback(AEffect*, int32 opcode, int32, intptr, void*, float) {
  switch (opcode) {
  case audioMasterVersion:
    return kHostVersion;
  case audioMasterWantMidi:
    return 1;
  default:
    return 0;
  }
}

// The event list as processEvents reads it, with room for every message.
struct EventList {
  int32 numEvents;
  intptr reserved;
  VstEvent* events[kMorvelWebMaxMessages];
};
static_assert(offsetof(EventList, numEvents) == offsetof(VstEvents, numEvents));
static_assert(offsetof(EventList, events) == offsetof(VstEvents, events));

}  // namespace

struct MorvelWeb {
  explicit MorvelWeb(float sampleRate) : synth(hostCallback), rate(sampleRate) {
    synth.setSampleRate(rate);
    synth.setSteadyDrift(true);
    synth.setGateLevel(gateLevelForDecibels(kDefaultGateDecibels));
    synth.setCleanVoices(true);
    synth.resume();
  }

  CycleSynthEffect synth;
  float rate;
  float input[kMorvelWebMaxFrames] = {};
  float output[kMorvelWebMaxFrames] = {};
  VstMidiEvent records[kMorvelWebMaxMessages] = {};
  EventList list = {};
  char text[kTextSize] = {};
  std::vector<float> demo;  // the demo's whole input, once asked for
};

extern "C" {

MorvelWeb* morvel_create(float rate) { return new (std::nothrow) MorvelWeb(rate); }

void morvel_destroy(MorvelWeb* web) { delete web; }

float* morvel_input(MorvelWeb* web) { return web->input; }

float* morvel_output(MorvelWeb* web) { return web->output; }

void morvel_set_parameter(MorvelWeb* web, int32_t index, float value) {
  web->synth.setParameter(index, value);
}

float morvel_get_parameter(MorvelWeb* web, int32_t index) { return web->synth.getParameter(index); }

const char* morvel_parameter_display(MorvelWeb* web, int32_t index) {
  std::fill(std::begin(web->text), std::end(web->text), '\0');
  web->synth.getParameterDisplay(index, web->text);
  return web->text;
}

const char* morvel_parameter_label(MorvelWeb* web, int32_t index) {
  std::fill(std::begin(web->text), std::end(web->text), '\0');
  web->synth.getParameterLabel(index, web->text);
  return web->text;
}

void morvel_set_steady_drift(MorvelWeb* web, int32_t on) { web->synth.setSteadyDrift(on != 0); }

void morvel_set_gate(MorvelWeb* web, float decibels) {
  web->synth.setGateLevel(gateLevelForDecibels(decibels));
}

void morvel_set_clean_voices(MorvelWeb* web, int32_t on) { web->synth.setCleanVoices(on != 0); }

void morvel_set_attack(MorvelWeb* web, float ms) {
  if (CleanVoices* clean = web->synth.cleanVoices()) {
    clean->setAttackMilliseconds(ms);
  }
}

void morvel_set_bend_range(MorvelWeb* web, float semitones) {
  if (CleanVoices* clean = web->synth.cleanVoices()) {
    clean->setBendRange(semitones);
  }
}

// Audio thread; real-time safe: fills the next of the fixed records.
int32_t morvel_queue_midi(MorvelWeb* web, int32_t frame, int32_t status, int32_t data1,
                          int32_t data2) {
  EventList& list = web->list;
  if (list.numEvents >= kMorvelWebMaxMessages) {
    return 0;
  }
  VstMidiEvent& record = web->records[list.numEvents];
  record = VstMidiEvent{};
  record.type = kVstMidiType;
  record.byteSize = sizeof(VstMidiEvent);
  record.deltaFrames = frame;
  record.midiData[0] = static_cast<unsigned char>(status);
  record.midiData[1] = static_cast<unsigned char>(data1);
  record.midiData[2] = static_cast<unsigned char>(data2);
  list.events[list.numEvents++] = reinterpret_cast<VstEvent*>(&record);
  return 1;
}

// Audio thread; real-time safe: hands the queued events over as a host does
// before the block, then plays it.
void morvel_process(MorvelWeb* web, int32_t frames, int32_t add) {
  const int32 n = std::clamp(frames, 0, kMorvelWebMaxFrames);
  if (web->list.numEvents > 0) {
    web->synth.processEvents(reinterpret_cast<VstEvents*>(&web->list));
    web->list.numEvents = 0;
  }
  float* inputs[] = {web->input};
  float* outputs[] = {web->output};
  if (add != 0) {
    web->synth.process(inputs, outputs, n);
  } else {
    web->synth.processReplacing(inputs, outputs, n);
  }
}

const float* morvel_table(MorvelWeb* web) { return web->synth.wavetable; }

const float* morvel_default_table(MorvelWeb* web) { return web->synth.defaultWavetable; }

int32_t morvel_table_size() { return kTableSize; }

float morvel_input_pitch(MorvelWeb* web) {
  const CaptureReport& report = web->synth.captureReport();
  const bool recent = report.lastLength > 0 &&
                      static_cast<double>(report.samplesSinceLast) < kPitchHoldSeconds * web->rate;
  return recent ? static_cast<float>(static_cast<double>(web->rate) / report.lastLength) : 0.0f;
}

int32_t morvel_voices_sounding(MorvelWeb* web) {
  if (const CleanVoices* clean = web->synth.cleanVoices()) {
    return clean->voicesSounding();
  }
  return static_cast<int32_t>(
      std::count_if(std::begin(web->synth.voices), std::end(web->synth.voices),
                    [](const Voice& voice) { return voice.amplitude >= kAudibleLevel; }));
}

int32_t morvel_demo_voice_length(MorvelWeb* web) {
  return static_cast<int32_t>(std::lround(web->rate));
}

const float* morvel_demo_voice(MorvelWeb* web, int32_t voice) {
  const int32 rate = morvel_demo_voice_length(web);
  if (voice < 0 || voice >= kDemoVoices || rate <= 0) {
    return nullptr;
  }
  if (web->demo.empty()) {
    web->demo = morvel::makeDemo(rate).input;
  }
  const std::size_t start =
      static_cast<std::size_t>(voice * kDemoSectionSeconds + kDemoLoopStartSeconds) * rate;
  return start + rate <= web->demo.size() ? web->demo.data() + start : nullptr;
}
}
