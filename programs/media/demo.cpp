// SPDX-License-Identifier: ISC
#include "programs/media/demo.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "programs/media/smf_writer.h"

namespace morvel {
namespace {

constexpr double kTonePitch = 220.0;     // the input's pitch, Hz
constexpr double kToneLevel = 0.5;       // its peak level
constexpr double kSectionSeconds = 4.0;  // each timbre
constexpr double kGapSeconds = 3.5;      // silence at the end
constexpr double kFadeSeconds = 0.03;    // crossfade between timbres
constexpr int kTicksPerQuarter = 480;
constexpr std::uint32_t kTempo = 500000;  // 120 quarter notes a minute
constexpr double kArticulation = 0.9;     // a note sounds for this share of its step

enum class Timbre { kSine, kSaw, kSquare };

// One period of a timbre at phase x (radians), summed from its harmonics up
// to half the sample rate so it carries no aliases.
double waveform(Timbre timbre, double x, int harmonics) {
  if (timbre == Timbre::kSine) {
    return std::sin(x);
  }
  double sum = 0.0;
  for (int k = 1; k <= harmonics; ++k) {
    if (timbre == Timbre::kSquare && k % 2 == 0) {
      continue;
    }
    sum += std::sin(k * x) / k;
  }
  // Peak of the band-limited saw and square is near pi/2 and pi/4.
  return timbre == Timbre::kSaw ? sum / (std::numbers::pi / 2) : sum / (std::numbers::pi / 4);
}

struct Step {
  int note;  // 0 for a rest
  double beats;
  int velocity;
  std::vector<int> chord = {};
};

// Each line spans eight beats; the fourth plays over the silent input.
const std::vector<Step>& melody() {
  static const std::vector<Step> steps = {// over the soft sine
                                          {64, 0.5, 96},
                                          {67, 0.5, 100},
                                          {69, 1, 110},
                                          {72, 1, 104},
                                          {71, 0.5, 96},
                                          {69, 0.5, 92},
                                          {67, 1, 100},
                                          {64, 1, 96},
                                          {62, 1, 92},
                                          {64, 1, 100},
                                          // over the bright saw
                                          {69, 0.5, 104},
                                          {72, 0.5, 108},
                                          {76, 1, 116},
                                          {74, 0.5, 104},
                                          {72, 0.5, 100},
                                          {71, 1, 108},
                                          {72, 0.5, 100},
                                          {71, 0.5, 96},
                                          {69, 1, 104},
                                          {67, 1, 100},
                                          {69, 1, 108},
                                          // over the hollow square
                                          {57, 1, 104},
                                          {60, 0.5, 100},
                                          {64, 0.5, 104},
                                          {62, 1, 108},
                                          {60, 1, 100},
                                          {59, 0.5, 96},
                                          {60, 0.5, 100},
                                          {62, 1, 104},
                                          {64, 2, 110},
                                          // over silence, while the timbre drifts home
                                          {69, 1, 104},
                                          {67, 1, 100},
                                          {64, 1, 100},
                                          {62, 1, 96},
                                          {60, 1, 100},
                                          {57, 2, 104, {64, 69}}};
  return steps;
}

std::vector<std::uint8_t> melodyFile() {
  SmfWriter writer(0, kTicksPerQuarter);
  writer.beginTrack();
  writer.tempo(0, kTempo);
  std::uint32_t pending = 0;  // ticks since the last event written
  for (const Step& step : melody()) {
    const auto length = static_cast<std::uint32_t>(step.beats * kTicksPerQuarter);
    const auto sounding = static_cast<std::uint32_t>(length * kArticulation);
    std::vector<int> notes = {step.note};
    notes.insert(notes.end(), step.chord.begin(), step.chord.end());
    for (int note : notes) {
      writer.noteOn(pending, 0, note, step.velocity);
      pending = 0;
    }
    for (std::size_t i = 0; i < notes.size(); ++i) {
      writer.noteOff(i == 0 ? sounding : 0, 0, notes[i]);
    }
    pending = length - sounding;
  }
  writer.endTrack(pending);
  return writer.bytes();
}

}  // namespace

DemoMaterial makeDemo(int sampleRate) {
  DemoMaterial demo;
  const double rate = sampleRate;
  const auto section = static_cast<std::int64_t>(kSectionSeconds * rate);
  const auto gap = static_cast<std::int64_t>(kGapSeconds * rate);
  const double fade = kFadeSeconds * rate;
  const int harmonics = std::max(1, static_cast<int>(rate / 2 / kTonePitch) - 1);
  const Timbre timbres[] = {Timbre::kSine, Timbre::kSaw, Timbre::kSquare};
  constexpr int kSections = 3;
  demo.input.assign(static_cast<std::size_t>(kSections * section + gap), 0.0f);
  for (std::int64_t i = 0; i < kSections * section; ++i) {
    const double x = 2.0 * std::numbers::pi * kTonePitch * static_cast<double>(i) / rate;
    const auto index = static_cast<int>(i / section);
    const double intoSection = static_cast<double>(i - index * section);
    // Fade the section in over the end of the one before; fade out at the end.
    double value = waveform(timbres[index], x, harmonics);
    if (index > 0 && intoSection < fade) {
      const double w = intoSection / fade;
      value = w * value + (1.0 - w) * waveform(timbres[index - 1], x, harmonics);
    }
    const double toEnd = static_cast<double>(kSections * section - i);
    const double level = std::min({1.0, toEnd / fade, static_cast<double>(i + 1) / fade});
    demo.input[static_cast<std::size_t>(i)] = static_cast<float>(kToneLevel * level * value);
  }
  demo.midi = melodyFile();
  demo.sections = {{0, "soft sine"},
                   {section, "bright saw"},
                   {2 * section, "hollow square"},
                   {3 * section, "silence: the timbre drifts back"}};
  return demo;
}

}  // namespace morvel
