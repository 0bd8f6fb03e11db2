// One offline render: input audio and MIDI in, the plug-in's output (and
// optionally a picture of it) out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "programs/audio_io.h"

namespace morvel {

constexpr int kDefaultBlockSize = 256;
constexpr int kDefaultSampleRate = 44100;
constexpr double kDefaultTailSeconds = 2.0;
constexpr double kMaxTailSeconds = 600.0;
// The release tail ends once the output has been silent this long.
constexpr double kSilenceSeconds = 0.1;
// Below this magnitude (-100 dBFS) a sample counts as silent.
constexpr float kSilenceLevel = 1e-5f;

struct RenderOptions {
  std::string input;    // audio file; empty for none
  std::string midi;     // Standard MIDI File; empty for none
  std::string output;   // audio file to write
  std::string plot;     // PNG to draw; empty for none
  std::string plugin;   // plug-in binary or LV2 bundle, or LV2 URI with lv2Uri
  bool lv2Uri = false;  // plugin is an LV2 plug-in URI, looked up on the LV2 path
  bool demo = false;    // make the built-in input and melody
  int sampleRate = 0;   // when there is no input; 0 for the default
  OutputFormat format = OutputFormat::kFloat;
  int blockSize = kDefaultBlockSize;
  double tailSeconds = kDefaultTailSeconds;
  std::optional<float> dynamics;  // parameter 0
  std::optional<float> decay;     // parameter 1
  bool adding = false;            // the adding call on a cleared buffer
  bool progress = false;          // progress bar on stderr
};

struct RenderSummary {
  std::int64_t frames = 0;
  int sampleRate = 0;
  int channels = 0;
  float peak = 0.0f;
  std::int64_t clipped = 0;  // samples beyond full scale in an integer format
  double wallSeconds = 0.0;
  int notes = 0;
  bool midiDelivered = true;  // false if the plug-in never asked for MIDI
};

// Runs the render. Throws RenderError with the exit status and a message
// that names the file at fault; leaves no partial output behind.
RenderSummary render(const RenderOptions& options);

// The one-line report printed after a render.
std::string describe(const RenderOptions& options, const RenderSummary& summary);

// Asks a running render to stop (from a signal handler).
void interruptRender();

}  // namespace morvel
