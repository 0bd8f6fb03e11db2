// SPDX-License-Identifier: ISC
// One offline render: input audio and MIDI in, the plug-in's output (and
// optionally a picture of it) out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "instrument/cycle_synth.h"
#include "programs/media/audio_io.h"
#include "programs/render/capture_analysis.h"
#include "programs/render/levels.h"

namespace morvel {

constexpr int kDefaultBlockSize = 256;
constexpr int kDefaultSampleRate = 44100;
constexpr double kDefaultTailSeconds = 2.0;
constexpr double kMaxTailSeconds = 600.0;
// The release tail ends once the output has been silent this long.
constexpr double kSilenceSeconds = 0.1;
constexpr double kMaxLengthSeconds = 24.0 * 3600;
constexpr double kMaxGainDb = 120.0;
constexpr double kDefaultNormalizeDbfs = -1.0;

// A value set on a plug-in parameter before the render.
struct ParameterSetting {
  int index = 0;
  float value = 0.0f;
  std::string option;  // how it was asked for, for messages: "--decay", "--param 3=0.5"
};

// MIDI channels 1 to 16 as bits 0 to 15.
using ChannelSet = std::uint16_t;
constexpr ChannelSet kAllChannels = 0xFFFF;

struct RenderOptions {
  std::string input;          // audio file, "-" for standard input; empty for none
  std::string midi;           // Standard MIDI File, "-" for standard input; empty for none
  std::string output;         // audio to write, "-" for standard output
  std::string plot;           // PNG to draw; empty for none
  std::string plugin;         // plug-in binary or LV2 bundle, or LV2 URI with lv2Uri
  bool lv2Uri = false;        // plugin is an LV2 plug-in URI, looked up on the LV2 path
  OutputTarget outputTarget;  // where `output` leads
  std::optional<OutputTarget> plotTarget;  // where `plot` leads
  int format = 0;                          // libsndfile format word of the output
  bool demo = false;                       // make the built-in input and melody
  int sampleRate =
      0;  // the render's rate (an input at another is resampled); 0: the input's, else the default
  int blockSize = kDefaultBlockSize;
  double tailSeconds = kDefaultTailSeconds;
  std::optional<double> lengthSeconds;  // the render's exact length, tail included
  bool loopInput = false;               // the input repeats until the MIDI ends
  ChannelSet channels = kAllChannels;   // MIDI channels played
  std::vector<ParameterSetting> parameters;
  double gainDb = 0.0;
  std::optional<double> normalizeDbfs;  // peak level to scale the render to
  bool adding = false;                  // the adding call on a cleared buffer
  bool progress = false;                // progress bar on stderr
  // Morvel's LV2 controls (a VST 2 plug-in has neither): steady drift, and
  // the gate in dBFS (kGateOffDecibels turns it off).
  bool steadyDrift = true;
  float gateDecibels = kDefaultGateDecibels;
  bool gateGiven = false;    // --gate was given
  bool pitchCapture = true;  // --capture pitch (or peaks)
  float followMilliseconds = kDefaultFollowMilliseconds;
  bool captureGiven = false;  // --capture or --follow was given
  // Morvel's kept timbre (its LV2 build): hold from this many seconds on,
  // the table to start from (a single-cycle file), and where to write the
  // table once the render is done.
  std::optional<double> holdAfterSeconds;
  std::string table;
  std::string saveTable;
  // The clean voices' controls of Morvel's LV2 build, when given.
  std::optional<float> attackMilliseconds;
  std::optional<float> bendRange;
};

struct RenderSummary {
  std::int64_t frames = 0;
  int sampleRate = 0;
  int channels = 0;
  float peak = 0.0f;                 // of the samples written, gain applied
  std::int64_t overFullScale = 0;    // samples written beyond full scale
  bool keepsOverFullScale = false;   // a float format: those samples are kept, not clipped
  std::optional<double> normalized;  // dB the render was scaled by to reach --normalize
  double wallSeconds = 0.0;
  int notes = 0;
  bool midiDelivered = true;  // false if the plug-in never asked for MIDI
  // What Morvel's tracker made of the input; none without an input, or for
  // another plug-in.
  std::optional<CaptureSummary> capture;
  std::optional<double> heldFrom;  // seconds: --hold-after held the timbre from then on
};

// Runs the render. Throws RenderError with the exit status and a message
// that names the file at fault; leaves no partial output behind.
RenderSummary render(const RenderOptions& options);

// The one-line report printed after a render.
std::string describe(const RenderOptions& options, const RenderSummary& summary);

// Asks a running render to stop (from a signal handler); it then fails
// with the exit status 128 + `signal`.
void interruptRender(int signal);

// Writes "morvel-render: warning: ..." to stderr.
void warn(const std::string& text);

}  // namespace morvel
