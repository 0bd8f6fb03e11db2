// SPDX-License-Identifier: ISC
// The instrument for the web page (morvel_web.h): one CycleSynthEffect,
// driven through the instrument's own operations and the note intake of our
// own front ends, as the LV2 plug-in drives it, so the page plays the same
// bits as every other front end.
#include "web/morvel_web.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "host/aeffect.h"
#include "instrument/clean_voices.h"
#include "instrument/cycle_synth.h"
#include "instrument/note_intake.h"
#include "instrument/table_transfer.h"
#include "programs/media/demo.h"

namespace {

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

// A MIDI message queued for the next block, at its frame.
struct QueuedMessage {
  int32 frame;
  std::uint8_t bytes[3];
};

}  // namespace

struct MorvelWeb {
  explicit MorvelWeb(float sampleRate) : synth(quietHost), rate(sampleRate) {
    synth.setSampleRate(rate);
    synth.setSteadyDrift(true);
    synth.setGateLevel(gateLevelForDecibels(kDefaultGateDecibels));
    synth.allowPitchCapture();
    synth.setCaptureMode(CaptureMode::pitch);
    synth.setCleanVoices(true);
    synth.resume();
  }

  CycleSynthEffect synth;
  float rate;
  float input[kMorvelWebMaxFrames] = {};
  float output[kMorvelWebMaxFrames] = {};
  QueuedMessage queued[kMorvelWebMaxMessages] = {};
  int32 queuedCount = 0;
  char text[kTextSize] = {};
  float cycle[kLongestCycleFile] = {};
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

void morvel_set_hold(MorvelWeb* web, int32_t on) { web->synth.setHold(on != 0); }

float* morvel_cycle(MorvelWeb* web) { return web->cycle; }

int32_t morvel_longest_cycle() { return static_cast<int32_t>(kLongestCycleFile); }

int32_t morvel_load_cycle(MorvelWeb* web, int32_t count) {
  if (count < 0 || count > kLongestCycleFile || !cycleProblem(web->cycle, count).empty()) {
    return 0;
  }
  cycleToTable(web->cycle, count, web->synth.wavetable);
  return 1;
}

int32_t morvel_table_file_length() { return static_cast<int32_t>(kCycleFileLength); }

void morvel_set_steady_drift(MorvelWeb* web, int32_t on) { web->synth.setSteadyDrift(on != 0); }

void morvel_set_gate(MorvelWeb* web, float decibels) {
  web->synth.setGateLevel(gateLevelForDecibels(decibels));
}

void morvel_set_capture(MorvelWeb* web, int32_t pitch) {
  web->synth.setCaptureMode(pitch != 0 ? CaptureMode::pitch : CaptureMode::peaks);
}

void morvel_set_follow(MorvelWeb* web, float milliseconds) {
  web->synth.setFollowMilliseconds(milliseconds);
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

// Audio thread; real-time safe: fills the next of the fixed entries.
int32_t morvel_queue_midi(MorvelWeb* web, int32_t frame, int32_t status, int32_t data1,
                          int32_t data2) {
  if (web->queuedCount >= kMorvelWebMaxMessages) {
    return 0;
  }
  QueuedMessage& m = web->queued[web->queuedCount++];
  m.frame = frame;
  m.bytes[0] = static_cast<std::uint8_t>(status);
  m.bytes[1] = static_cast<std::uint8_t>(data1);
  m.bytes[2] = static_cast<std::uint8_t>(data2);
  return 1;
}

// Audio thread; real-time safe: plays the block with the queued messages,
// each at its frame.
void morvel_process(MorvelWeb* web, int32_t frames, int32_t add) {
  const int32 n = std::clamp(frames, 0, kMorvelWebMaxFrames);
  NoteIntake intake(web->synth, web->input, web->output, static_cast<std::uint32_t>(n), add != 0);
  for (int32 i = 0; i < web->queuedCount; ++i) {
    const QueuedMessage& m = web->queued[i];
    intake.take(m.frame, m.bytes, sizeof m.bytes);
  }
  web->queuedCount = 0;
  intake.finish();
}

const float* morvel_table(MorvelWeb* web) { return web->synth.wavetable; }

const float* morvel_default_table(MorvelWeb* web) { return web->synth.defaultWavetable; }

int32_t morvel_table_size() { return kTableSize; }

float morvel_input_pitch(MorvelWeb* web) {
  const CaptureReport& report = web->synth.captureReport();
  const bool recent = report.lastLength > 0 &&
                      static_cast<double>(report.samplesSinceLast) < kPitchHoldSeconds * web->rate;
  return recent ? static_cast<float>(static_cast<double>(web->rate) / report.lastPeriod) : 0.0f;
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
