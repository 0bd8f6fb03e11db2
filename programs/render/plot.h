// SPDX-License-Identifier: ISC
// The render's picture: input and output waveforms over the whole render
// with the notes marked, and a row of single output cycles taken while
// notes were held.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace morvel {

struct PlotNote {
  std::int64_t start = 0;  // samples
  std::int64_t end = 0;
  int note = 0;
  int velocity = 0;
};

// A stretch of output starting at `moment`, a little over two periods of
// the one note held then, from which one cycle is drawn; and the input
// there, with its period if it has one.
struct PlotCycle {
  std::int64_t moment = 0;
  int note = 0;
  double period = 0.0;  // samples
  std::vector<float> samples;
  double inputPeriod = 0.0;  // 0 where the input has no clear period
  std::vector<float> input;
};

// A text placed over the input waveform at a time (the demo's sections).
struct PlotLabel {
  std::int64_t sample = 0;
  std::string text;
};

// Minimum and maximum of each run of `bucket` samples.
struct Envelope {
  std::vector<float> low;
  std::vector<float> high;
};

struct PlotData {
  std::string title;
  int sampleRate = 0;
  std::int64_t length = 0;       // samples rendered
  std::int64_t inputLength = 0;  // samples of input audio
  int bucket = 1;
  Envelope input;
  Envelope output;
  std::vector<PlotNote> notes;
  std::vector<PlotCycle> cycles;
  std::vector<PlotLabel> inputLabels;
  // Where the instrument's tracker was asked: the stretches of input in
  // which it captured nothing, and the built-in timbre (one period of the
  // default wavetable) that plays there.
  bool captureKnown = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> uncaptured;
  std::vector<float> builtInCycle;
};

// Draws the picture as PNG into the open file descriptor `fd` (closed
// afterwards); `name` is for messages. Throws RenderError on failure.
void drawPlot(const PlotData& data, int fd, const std::string& name);

// The period in samples of `count` samples at `x`, between `shortest` and
// `longest`, from their normalised autocorrelation; 0 if nothing repeats.
double estimatePeriod(const float* x, int count, int shortest, int longest);

// One cycle of `cycle`: the fundamental's rising zero crossing as start,
// `points` samples over one period by linear interpolation.
std::vector<float> extractCycle(const std::vector<float>& samples, double period, int points);

}  // namespace morvel
