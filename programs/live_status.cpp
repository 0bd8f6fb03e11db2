/*
 * Formats the live status line and the end-of-run summary from plain value structs. Peaks become a
 * ten-cell bar over a 60 dB range plus dBFS text, and times become minutes and seconds.
 * statusLine() builds into a fixed buffer and cuts the result to kStatusWidth; summaryLine()
 * appends a clause for each recording that has a path.
 */
#include "programs/live_status.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace morvel {
namespace {

constexpr int kMeterCells = 10;
// The meter spans this many dB below full scale.
constexpr double kMeterRangeDb = 60.0;
constexpr double kMillisecondsPerSecond = 1000.0;

std::string meter(float peak) {
  int cells = 0;
  if (peak > 0.0f) {
    const double db = 20.0 * std::log10(peak);
    // Each cell is 6 dB: a peak of 0.5 (-6.02 dB) gives ceil(53.98 / 60 * 10) = 9 cells; anything
    // below -60 dB clamps to 0.
    cells = static_cast<int>(std::ceil((db + kMeterRangeDb) / kMeterRangeDb * kMeterCells));
    cells = std::clamp(cells, 0, kMeterCells);
  }
  std::string bar = "[";
  for (int i = 0; i < kMeterCells; ++i) {
    bar += i < cells ? '#' : ' ';
  }
  // '!' replaces the closing bracket when the peak went over full scale.
  bar += peak > 1.0f ? '!' : ']';
  return bar;
}

std::string minutes(double seconds) {
  char text[32];
  const int whole = static_cast<int>(seconds);
  // Seconds keep one decimal and pad to two digits: 72.34 s prints as 1:12.3, 5 s as 0:05.0.
  std::snprintf(text, sizeof text, "%d:%04.1f", whole / 60, seconds - whole / 60 * 60);
  return text;
}

}  // namespace

std::string decibels(float peak) {
  // Written as !(peak > 0) so that NaN also shows as -inf.
  if (!(peak > 0.0f)) {
    return "-inf";
  }
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", 20.0 * std::log10(peak));
  return text;
}

std::string statusLine(const LiveStatus& s) {
  char text[kStatusWidth + 1];
  std::snprintf(text, sizeof text, "in %s %5s dB  out %s %5s dB  notes %d  DSP %4.1f%%  xruns %llu",
                meter(s.inputPeak).c_str(), decibels(s.inputPeak).c_str(),
                meter(s.outputPeak).c_str(), decibels(s.outputPeak).c_str(), s.notesHeld,
                static_cast<double>(s.dspLoad), static_cast<unsigned long long>(s.xruns));
  std::string line = text;
  if (s.recordedSeconds >= 0.0) {
    line += "  rec " + minutes(s.recordedSeconds);
  }
  // The recording clause is appended after the buffer, so this cut is what keeps the whole line
  // within kStatusWidth.
  return line.substr(0, kStatusWidth);
}

std::string summaryLine(const LiveSummary& s) {
  char text[256];
  std::snprintf(text, sizeof text,
                "played %s at %d Hz, %d frames a cycle (%.1f ms); output peak %s dBFS; DSP load "
                "%.1f%% on average, %.1f%% at most; %llu xrun%s",
                minutes(s.seconds).c_str(), s.sampleRate, s.period,
                s.sampleRate > 0 ? kMillisecondsPerSecond * s.period / s.sampleRate : 0.0,
                decibels(s.outputPeak).c_str(), static_cast<double>(s.meanLoad),
                static_cast<double>(s.maxLoad), static_cast<unsigned long long>(s.xruns),
                s.xruns == 1 ? "" : "s");
  std::string line = text;
  const auto recording = [&](const std::string& what, const std::string& path, double seconds,
                             std::int64_t dropped) {
    if (path.empty()) {
      return;
    }
    line += "; " + what + " " + path + " (" + minutes(seconds) + ")";
    if (dropped > 0) {
      line += ", " + std::to_string(dropped) + " frames lost: the disk was too slow";
    }
  };
  recording("recorded", s.recording, s.recordedSeconds, s.droppedFrames);
  recording("input recorded", s.inputRecording, s.inputRecordedSeconds, s.inputDroppedFrames);
  return line;
}

}  // namespace morvel
