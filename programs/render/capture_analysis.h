// SPDX-License-Identifier: ISC
// What the instrument makes of a render's input: the cycles its tracker
// captures, with the renderer's gate, told apart from what it cannot use
// (no steady pitch, a pitch too low for the rate, nothing at all). It runs
// the instrument's own tracker on the input beside the render, so it says
// the same for either build of the plug-in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CycleSynthEffect;

namespace morvel {

struct CaptureSummary {
  std::int64_t inputFrames = 0;
  std::int64_t captures = 0;
  std::int64_t capturedFrames = 0;  // input samples in captured cycles
  double medianPitch = 0.0;         // Hz of the captured cycles, weighted by time; 0 without any
  double steadyShare = 0.0;         // of the captured time within 3 % of the median
  bool pitchCapture = false;        // the cycles were found by following the pitch
  double lowPitchFound = 0.0;       // Hz: the lowest and highest pitch of the captured time,
  double highPitchFound = 0.0;      // its 10th and 90th percentiles
  double lowPitch = 0.0;            // Hz of the cycles too long to capture, where they prevail
  double lowestCapturable = 0.0;    // Hz: the lowest pitch this rate can capture
  // Stretches of the input (from, to) in which nothing was captured.
  std::vector<std::pair<std::int64_t, std::int64_t>> uncaptured;

  double capturedShare() const {
    return inputFrames > 0 ? static_cast<double>(capturedFrames) / static_cast<double>(inputFrames)
                           : 0.0;
  }
  // What a musician should hear about the input, in words; empty when the
  // input makes a good timbre.
  std::vector<std::string> warnings() const;
  // "captured 812 cycles (97 % of the input), median pitch 220.5 Hz"
  std::string describe() const;
};

class CaptureAnalysis {
public:
  // `gateDecibels` as the render's --gate (kGateOffDecibels: no gate);
  // `pitchCapture` as --capture pitch.
  CaptureAnalysis(int sampleRate, float gateDecibels, bool pitchCapture);
  ~CaptureAnalysis();
  CaptureAnalysis(const CaptureAnalysis&) = delete;
  CaptureAnalysis& operator=(const CaptureAnalysis&) = delete;

  // The next `frames` samples of the input.
  void add(const float* input, int frames);
  CaptureSummary finish() const;

private:
  std::unique_ptr<CycleSynthEffect> tracker_;
  int sampleRate_;
  std::int64_t frames_ = 0;
  bool pitchCapture_;
  std::vector<double> lengths_;            // of each captured cycle, in samples
  std::vector<std::int32_t> longLengths_;  // of each cycle too long to capture
  std::int64_t lastTrigger_ = -1;          // input sample of the last found cycle's end
  std::int64_t uncapturedFrom_ = 0;        // -1 while cycles are being captured
  std::vector<std::pair<std::int64_t, std::int64_t>> uncaptured_;
  std::vector<float> scratch_;
};

}  // namespace morvel
