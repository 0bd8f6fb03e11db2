// What morvel-live shows while it plays (a status line redrawn on a
// terminal) and the summary it prints at the end.
#pragma once

#include <cstdint>
#include <string>

namespace morvel {

struct LiveStatus {
  float inputPeak = 0.0f;   // since the last status, full scale 1
  float outputPeak = 0.0f;  // since the last status, full scale 1
  int notesHeld = 0;
  float dspLoad = 0.0f;  // percent, as the server reports it
  std::uint64_t xruns = 0;
  double recordedSeconds = -1.0;  // negative when not recording
};

// A one-line status of at most kStatusWidth characters, for example
// "in [######    ] -12.0 dB  out [######### ]  -3.1 dB  notes 3  DSP  4.2%  xruns 0  rec 0:12.3".
std::string statusLine(const LiveStatus& status);
constexpr int kStatusWidth = 100;

struct LiveSummary {
  double seconds = 0.0;  // played
  int sampleRate = 0;
  int period = 0;  // frames per cycle at the end
  float outputPeak = 0.0f;
  float meanLoad = 0.0f;  // percent
  float maxLoad = 0.0f;
  std::uint64_t xruns = 0;
  std::string recording;  // path; empty for none
  double recordedSeconds = 0.0;
  std::int64_t droppedFrames = 0;
  std::string inputRecording;
  double inputRecordedSeconds = 0.0;
  std::int64_t inputDroppedFrames = 0;
};

// The summary line printed when morvel-live ends.
std::string summaryLine(const LiveSummary& summary);

// A level as dBFS text ("-inf" for silence).
std::string decibels(float peak);

}  // namespace morvel
