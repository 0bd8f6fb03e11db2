// SPDX-License-Identifier: ISC
// What morvel-live shows while it plays (a status line redrawn on a
// terminal) and the summary it prints at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvel {

struct LiveStatus {
  float inputPeak = 0.0f;   // since the last status, full scale 1
  float outputPeak = 0.0f;  // since the last status, full scale 1
  int notesHeld = 0;
  float dspLoad = 0.0f;  // percent, as the server reports it
  std::uint64_t xruns = 0;
  double recordedSeconds = -1.0;  // negative when not recording
  bool recordingFailed = false;   // a recording stopped on an error
  // The pitch of the input's last captured cycle in Hz, 0 for none lately,
  // negative where the plug-in does not say; and whether it is under the gate.
  float pitch = -1.0f;
  bool gated = false;
  // The input's cycles are too long to capture: its pitch is under
  // lowestPitch (Hz), the lowest this rate can capture.
  bool tooLow = false;
  float lowestPitch = 0.0f;
  bool held = false;  // the timbre is held: "held" follows the pitch
};

// The one-line status, for example (all fields, 109 characters)
// "in [######    ] -12.0 dB  pitch 220 Hz  out [######### ]  -3.1 dB  notes 3  DSP  4.2%  xruns 0
// rec 0:12.3" ("no pitch", "gated", or "too low <80 Hz" where the input has
// none that is captured; no such field where the plug-in does not say).
// It fits in `width` characters: where all fields do not, the least useful
// go first (the input's meter bar, the output's, the DSP load, the xruns,
// the input level), then the line is cut. The output level, the notes held
// and the recording's state are kept longest.
std::string statusLine(const LiveStatus& status, int width);
// The width for the status line on a terminal: COLUMNS when it is a
// number, else the terminal's width (TIOCGWINSZ on `fd`), else 80; less one,
// so that the cursor never wraps at the last column.
int statusWidth(int fd);
constexpr int kDefaultStatusWidth = 80;

// One file of a take that the server's rate changes cut into several.
struct TakeFile {
  std::string path;
  double seconds = 0.0;
  int sampleRate = 0;
};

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
  std::int64_t droppedFrames = 0;  // lost, and silence in their place
  bool recordingFailed = false;
  std::vector<TakeFile> recordingFiles;  // when more than one, listed with their rates
  std::string inputRecording;
  double inputRecordedSeconds = 0.0;
  std::int64_t inputDroppedFrames = 0;
  bool inputRecordingFailed = false;
  std::vector<TakeFile> inputRecordingFiles;
};

// The summary line printed when morvel-live ends.
std::string summaryLine(const LiveSummary& summary);

// A level as dBFS text ("-inf" for silence).
std::string decibels(float peak);

}  // namespace morvel
