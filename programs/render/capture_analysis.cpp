// SPDX-License-Identifier: ISC
#include "programs/render/capture_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>

#include "instrument/cycle_synth.h"

namespace morvel {
namespace {

// The analysis runs the tracker in blocks this short, so that each block
// captures at most one cycle for any pitch up to 1.3 kHz at 44.1 kHz and the
// report after it gives that cycle's length.
constexpr int kAnalysisBlock = 32;
// A stretch without a capture is drawn once it is longer than the longest
// capturable cycle.
constexpr std::int64_t kGapFrames = kCaptureSlots;
// Cycles this close to the median count as one steady pitch, and a pitch is
// steady when most captures are.
constexpr double kSteadyTolerance = 0.03;
constexpr double kSteadyShare = 0.5;
// Cycles too long to capture mean a low pitch when they are not the gaps
// between phrases: at most this many times the longest capturable cycle,
// and more of them than captured ones.
constexpr std::int32_t kLongestLowCycle = 4 * kCaptureSlots;
// The median pitch is named where captured cycles make at least this share
// of the input.
constexpr double kNamedPitchShare = 0.05;

intptr silentHost(AEffect*, int32 opcode, int32, intptr, void*, float) {
  return opcode == audioMasterVersion ? 2400 : 0;
}

// The median of the cycle lengths weighted by the time each takes: the
// length at which the cycles up to it make half the captured time, so that
// many short cycles of noise weigh no more than the time they last.
double timeWeightedQuantile(std::vector<double> lengths, double share) {
  if (lengths.empty()) {
    return 0.0;
  }
  std::sort(lengths.begin(), lengths.end());
  double total = 0.0;
  for (double n : lengths) {
    total += n;
  }
  double sum = 0.0;
  for (double n : lengths) {
    sum += n;
    if (sum >= total * share) {
      return n;
    }
  }
  return lengths.back();
}

double median(std::vector<std::int32_t> values) {
  if (values.empty()) {
    return 0.0;
  }
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

CaptureAnalysis::CaptureAnalysis(int sampleRate, float gateDecibels, bool pitchCapture)
    : tracker_(std::make_unique<CycleSynthEffect>(silentHost)),
      sampleRate_(sampleRate),
      pitchCapture_(pitchCapture),
      scratch_(kAnalysisBlock) {
  tracker_->setSampleRate(static_cast<float>(sampleRate));
  tracker_->setGateLevel(gateLevelForDecibels(gateDecibels));
  if (pitchCapture) {
    tracker_->allowPitchCapture();
    tracker_->setCaptureMode(CaptureMode::pitch);
  }
}

CaptureAnalysis::~CaptureAnalysis() = default;

void CaptureAnalysis::add(const float* input, int frames) {
  for (int at = 0; at < frames; at += kAnalysisBlock) {
    const int n = std::min(kAnalysisBlock, frames - at);
    const CaptureReport& report = tracker_->captureReport();
    const std::uint32_t captures = report.captures;
    const std::uint32_t longCycles = report.longCycles;
    float* ins[] = {const_cast<float*>(input + at)};
    float* outs[] = {scratch_.data()};
    tracker_->processReplacing(ins, outs, n);
    frames_ += n;
    // The tracker's count of samples since its last trigger stops at the
    // capture slots, so the length of a long cycle is taken from the times
    // of the triggers that end it and the cycle before.
    const bool found = report.longCycles != longCycles || report.captures != captures;
    const std::int64_t trigger = frames_ - tracker_->samplesSinceTrigger;
    if (report.longCycles != longCycles && lastTrigger_ >= 0) {
      longLengths_.push_back(static_cast<std::int32_t>(std::min<std::int64_t>(
          trigger - lastTrigger_, std::numeric_limits<std::int32_t>::max())));
    }
    if (found) {
      lastTrigger_ = trigger;
    }
    if (report.captures != captures) {
      // A block holds more than one capture only for pitches above 1.3 kHz,
      // whose cycles differ little: each counts with the last one's length.
      for (std::uint32_t n = captures; n != report.captures; ++n) {
        lengths_.push_back(report.lastPeriod);
      }
      if (uncapturedFrom_ >= 0) {
        // The stretch ends where the captured cycle began.
        const std::int64_t end = frames_ - report.samplesSinceLast - report.lastLength;
        if (end - uncapturedFrom_ > kGapFrames) {
          uncaptured_.emplace_back(uncapturedFrom_, end);
        }
      }
      uncapturedFrom_ = -1;
    } else if (uncapturedFrom_ < 0 && report.samplesSinceLast > kGapFrames) {
      uncapturedFrom_ = frames_ - report.samplesSinceLast;
    }
  }
}

CaptureSummary CaptureAnalysis::finish() const {
  CaptureSummary s;
  s.inputFrames = frames_;
  s.captures = static_cast<std::int64_t>(lengths_.size());
  s.pitchCapture = pitchCapture_;
  double captured = 0.0;
  for (double length : lengths_) {
    captured += length;
  }
  s.capturedFrames = static_cast<std::int64_t>(captured + 0.5);
  s.lowestCapturable =
      pitchCapture_ ? kLowestFollowedPitch : static_cast<double>(sampleRate_) / (kCaptureSlots - 1);
  s.uncaptured = uncaptured_;
  if (uncapturedFrom_ >= 0 && frames_ - uncapturedFrom_ > kGapFrames) {
    s.uncaptured.emplace_back(uncapturedFrom_, frames_);
  }
  const double middle = timeWeightedQuantile(lengths_, 0.5);
  if (middle > 0) {
    s.medianPitch = sampleRate_ / middle;
    s.highPitchFound = sampleRate_ / timeWeightedQuantile(lengths_, 0.1);
    s.lowPitchFound = sampleRate_ / timeWeightedQuantile(lengths_, 0.9);
    double steady = 0.0;
    for (double n : lengths_) {
      steady += std::fabs(n - middle) <= kSteadyTolerance * middle ? n : 0.0;
    }
    s.steadyShare = captured > 0.0 ? steady / captured : 0.0;
  }
  std::vector<std::int32_t> low;
  std::copy_if(longLengths_.begin(), longLengths_.end(), std::back_inserter(low),
               [](std::int32_t n) { return n <= kLongestLowCycle; });
  if (low.size() > lengths_.size()) {
    s.lowPitch = sampleRate_ / median(low);
  }
  return s;
}

std::vector<std::string> CaptureSummary::warnings() const {
  std::vector<std::string> out;
  if (inputFrames == 0) {
    return out;
  }
  char text[200];
  if (lowPitch > 0) {
    std::snprintf(text, sizeof text,
                  "input around %.0f Hz is below the %.0f Hz this rate can capture", lowPitch,
                  lowestCapturable);
    out.emplace_back(text);
  }
  if (captures == 0) {
    out.emplace_back(pitchCapture ? "no pitch found in the input (noise, a chord or silence?): "
                                    "the built-in timbre played"
                                  : "no cycles captured: the built-in timbre played");
  } else if (steadyShare < kSteadyShare) {
    if (pitchCapture) {
      std::snprintf(text, sizeof text,
                    "the input's pitch moves between %.0f and %.0f Hz: the timbre blends cycles "
                    "of all of them (a longer --follow smooths it)",
                    lowPitchFound, highPitchFound);
    } else {
      std::snprintf(text, sizeof text,
                    "the pitch found jumps between %.0f and %.0f Hz: the input's formants or "
                    "upper partials are strong (--capture pitch follows its true pitch)",
                    lowPitchFound, highPitchFound);
    }
    out.emplace_back(text);
  }
  return out;
}

std::string CaptureSummary::describe() const {
  char text[200];
  if (captures == 0) {
    return "captured no cycles";
  }
  // A stray cycle or two (a note's onset) has no pitch worth naming.
  if (capturedShare() < kNamedPitchShare) {
    std::snprintf(text, sizeof text, "captured %lld cycle%s (%.0f %% of the input)",
                  static_cast<long long>(captures), captures == 1 ? "" : "s",
                  100.0 * capturedShare());
    return text;
  }
  std::snprintf(text, sizeof text,
                "captured %lld cycle%s (%.0f %% of the input), median pitch %.1f Hz",
                static_cast<long long>(captures), captures == 1 ? "" : "s", 100.0 * capturedShare(),
                medianPitch);
  return text;
}

}  // namespace morvel
