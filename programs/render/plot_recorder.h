// SPDX-License-Identifier: ISC
// Gathers what the render's picture shows while the render runs: the
// notes paired from the MIDI, the moments at which single cycles are
// taken, the envelopes of input and output, and the samples around each
// moment. The render loop hands it each block once; finish() gives the
// picture's data.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "programs/plugin_hosting/render_plugin.h"
#include "programs/render/plot.h"

namespace morvel {

class PlotRecorder {
public:
  // `messages` are the render's MIDI in time order, `mainLength` the
  // samples before the release tail, `total` the most the render can last.
  PlotRecorder(const std::vector<MidiMessage>& messages, std::int64_t mainLength,
               std::int64_t total, int sampleRate);

  // One block of the render from sample `start`: `frames` samples of the
  // input fed to the plug-in, of which the first `inputFrames` are part of
  // the input audio (the rest lie past its end), and of each of `channels`
  // output buffers.
  void addBlock(std::int64_t start, int frames, const float* input, int inputFrames,
                const float* const* outputs, int channels);

  // The stretches of input (from, to) in which the instrument captured no
  // cycle, drawn with the built-in timbre that plays there.
  void markUncaptured(const std::vector<std::pair<std::int64_t, std::int64_t>>& stretches);

  // Labels over the input waveform (the demo's sections).
  void labelInput(std::int64_t sample, const std::string& text);

  // The picture's data for a render of `length` samples whose output was
  // written `outputGain` times as loud as the plug-in made it.
  PlotData finish(std::int64_t length, const std::string& title, float outputGain);

  const std::vector<PlotNote>& notes() const { return data_.notes; }

private:
  PlotData data_;
  std::int64_t inputLength_ = 0;
};

}  // namespace morvel
