// SPDX-License-Identifier: ISC
// The status line fits the terminal: where its fields do not all fit, the
// least useful go first, and what a player must see (the output level, the
// notes held, a failed recording) stays longest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "programs/live/live_status.h"

namespace {

using morvel::LiveStatus;
using morvel::statusLine;

// A status with every field at its widest.
LiveStatus busiest() {
  LiveStatus s;
  s.inputPeak = 0.25f;
  s.outputPeak = 2.0f;  // over full scale
  s.notesHeld = 8;
  s.dspLoad = 99.9f;
  s.xruns = 123456;
  s.recordedSeconds = 3599.9;
  return s;
}

bool shows(const std::string& line, const std::string& text) {
  return line.find(text) != std::string::npos;
}

TEST(LiveStatusLine, FitsTheWidthDroppingTheLeastUsefulFieldsFirst) {
  const LiveStatus s = busiest();
  const std::string full = statusLine(s, 1000);
  // Everything, as it always was when there is room.
  EXPECT_EQ(full,
            "in [########  ] -12.0 dB  out [##########!   6.0 dB  notes 8  DSP 99.9%  "
            "xruns 123456  rec 59:59.9");
  struct Case {
    int width;
    std::vector<std::string> kept;
    std::vector<std::string> dropped;
  };
  const Case cases[] = {
      // An 80-column terminal: the meter bars go, their levels stay.
      {79, {"in -12.0 dB", "out   6.0 dB", "notes 8", "DSP 99.9%", "xruns", "rec 59:59.9"}, {"["}},
      {62, {"in -12.0 dB", "out   6.0 dB", "notes 8", "xruns", "rec 59:59.9"}, {"[", "DSP"}},
      {40, {"out   6.0 dB", "notes 8", "rec 59:59.9"}, {"in", "DSP", "xruns"}},
      {20, {"out   6.0 dB"}, {"in"}},
  };
  for (const Case& c : cases) {
    const std::string line = statusLine(s, c.width);
    EXPECT_LE(static_cast<int>(line.size()), c.width) << line;
    for (const std::string& text : c.kept) {
      EXPECT_TRUE(shows(line, text)) << c.width << ": " << line << " lacks " << text;
    }
    for (const std::string& text : c.dropped) {
      EXPECT_FALSE(shows(line, text)) << c.width << ": " << line << " has " << text;
    }
  }
  // Every width from a narrow window up: never longer than asked.
  for (int width = 1; width <= 120; ++width) {
    EXPECT_LE(static_cast<int>(statusLine(s, width).size()), width) << width;
  }
}

// What the instrument hears in the input: its pitch, none, the gate, or a
// pitch too low to capture; nothing where the plug-in does not say (a
// negative pitch). It is kept while the meters and the load go.
TEST(LiveStatusLine, ThePitchOfTheInputIsShownWhereThePluginSaysIt) {
  struct Case {
    float pitch;
    bool gated;
    bool tooLow;
    std::string shown;  // "" for no field
  };
  const Case cases[] = {
      {220.4f, false, false, "pitch 220 Hz"},
      {0.0f, false, false, "no pitch"},
      {0.0f, true, false, "gated"},
      {0.0f, false, true, "too low <80 Hz"},
      {-1.0f, false, false, ""},
  };
  for (const Case& c : cases) {
    LiveStatus s = busiest();
    s.pitch = c.pitch;
    s.gated = c.gated;
    s.tooLow = c.tooLow;
    s.lowestPitch = 48000.0f / 599;
    for (const int width : {1000, 79, 50}) {
      const std::string line = statusLine(s, width);
      if (c.shown.empty()) {
        EXPECT_FALSE(shows(line, "pitch") || shows(line, "gated")) << line;
      } else {
        EXPECT_TRUE(shows(line, c.shown)) << width << ": " << line;
        EXPECT_TRUE(shows(line, "  6.0 dB")) << width << ": " << line;
      }
    }
  }
}

TEST(LiveStatusLine, AFailedRecordingIsShownWhateverTheWidth) {
  LiveStatus s = busiest();
  s.recordingFailed = true;
  for (const int width : {100, 79, 40}) {
    EXPECT_TRUE(shows(statusLine(s, width), "rec FAILED")) << statusLine(s, width);
  }
}

TEST(LiveStatusLine, TheWidthComesFromColumnsElseTheTerminalElse80) {
  ::setenv("COLUMNS", "132", 1);
  EXPECT_EQ(morvel::statusWidth(-1), 131);
  ::setenv("COLUMNS", "wide", 1);
  EXPECT_EQ(morvel::statusWidth(-1), morvel::kDefaultStatusWidth - 1)
      << "no terminal behind descriptor -1";
  ::unsetenv("COLUMNS");
  EXPECT_EQ(morvel::statusWidth(-1), morvel::kDefaultStatusWidth - 1);
}

}  // namespace
