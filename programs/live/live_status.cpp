// SPDX-License-Identifier: ISC
#include "programs/live/live_status.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace morvel {
namespace {

constexpr int kMeterCells = 10;
// The meter spans this many dB below full scale.
constexpr double kMeterRangeDb = 60.0;
constexpr double kMillisecondsPerSecond = 1000.0;

// Maps the peak's dBFS linearly over the 60 dB range onto 10 cells, rounding up so any level above
// -60 dB lights at least one cell. For example, 0.5 gives about -6.02 dB, so (53.98 / 60) * 10 =
// 8.997 rounds up to 9 cells, and 1.0 gives all 10. A zero, negative or NaN peak lights none. A
// peak above full scale closes the bar with '!' instead of ']'.
std::string meter(float peak) {
  int cells = 0;
  if (peak > 0.0f) {
    const double db = 20.0 * std::log10(peak);
    cells = static_cast<int>(std::ceil((db + kMeterRangeDb) / kMeterRangeDb * kMeterCells));
    cells = std::clamp(cells, 0, kMeterCells);
  }
  std::string bar = "[";
  for (int i = 0; i < kMeterCells; ++i) {
    bar += i < cells ? '#' : ' ';
  }
  bar += peak > 1.0f ? '!' : ']';
  return bar;
}

// Formats as minutes and tenths of seconds, padded to "m:ss.s": 75.3 gives whole 75, 75 / 60 = 1
// minute and 75.3 - 60 = 15.3, so "1:15.3"; 5.2 gives "0:05.2".
std::string minutes(double seconds) {
  char text[32];
  const int whole = static_cast<int>(seconds);
  std::snprintf(text, sizeof text, "%d:%04.1f", whole / 60, seconds - whole / 60 * 60);
  return text;
}

}  // namespace

std::string decibels(float peak) {
  // The negated test also catches NaN, not only zero and negative peaks.
  if (!(peak > 0.0f)) {
    return "-inf";
  }
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", 20.0 * std::log10(peak));
  return text;
}

namespace {
constexpr int kPitchRank = 6;
}  // namespace

// Ranks 1 to 5 can be dropped to fit the width. Fields ranked 6 or more (the pitch, "held", the
// notes, the output level, the recording) are never dropped and are only cut at the end.
std::string statusLine(const LiveStatus& s, int width) {
  // The fields in the order shown, each with its rank: the lowest goes
  // first when the line is too long.
  struct Field {
    std::string text;
    int rank;
    bool joined;  // follows the previous field after one space, not two
  };
  char dsp[32];
  std::snprintf(dsp, sizeof dsp, "DSP %4.1f%%", static_cast<double>(s.dspLoad));
  std::vector<Field> fields = {
      {"in", 9, false},
      {meter(s.inputPeak), 1, true},
      {decibels(s.inputPeak) + " dB", 5, true},
      {"out", 9, false},
      {meter(s.outputPeak), 2, true},
      {decibels(s.outputPeak) + " dB", 9, true},
      {"notes " + std::to_string(s.notesHeld), 8, false},
      {dsp, 3, false},
      {"xruns " + std::to_string(s.xruns), 4, false},
  };
  // The input level right-aligned as before: "in [...] -12.0 dB".
  char level[16];
  // Pads the level to five characters so the column holds steady: "-3.1" and "-inf" become " -3.1"
  // and " -inf". Fields 2 and 5 are the two level fields in the list above, so reordering that
  // list breaks these indexes.
  std::snprintf(level, sizeof level, "%5s dB", decibels(s.inputPeak).c_str());
  fields[2].text = level;
  std::snprintf(level, sizeof level, "%5s dB", decibels(s.outputPeak).c_str());
  fields[5].text = level;
  // What the instrument hears in the input, after its level: kept while the
  // meters and the load go.
  if (s.pitch >= 0.0f) {
    char pitch[32];
    std::snprintf(pitch, sizeof pitch, "pitch %.0f Hz", static_cast<double>(s.pitch));
    char tooLow[32];
    std::snprintf(tooLow, sizeof tooLow, "too low <%.0f Hz", static_cast<double>(s.lowestPitch));
    const std::string text = s.gated          ? "gated"
                             : s.tooLow       ? tooLow
                             : s.pitch > 0.0f ? pitch
                                              : "no pitch";
    // Index 3 is right after the input level and before "out". The insert comes after the level
    // rewrites above, which rely on the original indexes.
    fields.insert(fields.begin() + 3, Field{text, kPitchRank, false});
  }
  if (s.held) {
    // "held" follows the pitch field when there is one; otherwise it takes the pitch's place.
    fields.insert(fields.begin() + (s.pitch >= 0.0f ? 4 : 3), Field{"held", kPitchRank, false});
  }
  // A failed recording ranks highest. A negative recordedSeconds means not recording, so no field
  // is added.
  if (s.recordingFailed) {
    fields.push_back({"rec FAILED", 10, false});
  } else if (s.recordedSeconds >= 0.0) {
    fields.push_back({"rec " + minutes(s.recordedSeconds), 7, false});
  }
  // Skips dropped fields (rank -1). A joined field, such as a meter or a level, follows its label
  // after one space; other fields are separated by two.
  const auto join = [&] {
    std::string line;
    for (const Field& field : fields) {
      if (field.rank < 0) {
        continue;
      }
      if (!line.empty()) {
        line += field.joined ? " " : "  ";
      }
      line += field.text;
    }
    return line;
  };
  std::string line = join();
  constexpr int kInputLevelRank = 5;
  // Each pass drops every field of one rank and re-joins the line, stopping as soon as it fits.
  // The order is input meter, output meter, DSP load, xruns, then the input level. A negative
  // width never fits, so all five ranks go.
  for (int rank = 1; static_cast<int>(line.size()) > width && rank <= kInputLevelRank; ++rank) {
    for (Field& field : fields) {
      if (field.rank == rank) {
        field.rank = -1;
      }
    }
    if (rank == kInputLevelRank) {
      fields[0].rank = -1;  // "in" without its level says nothing
    }
    line = join();
  }
  // Whatever still overflows is cut mid-field; a negative width leaves the line uncut.
  if (width >= 0 && static_cast<int>(line.size()) > width) {
    line.resize(static_cast<std::size_t>(width));
  }
  return line;
}

// COLUMNS counts only if all of it is a decimal in 1..9999, so "80x" is rejected. Then the
// terminal's size is tried, then the default. COLUMNS=120 gives 119, and the result is never below
// 1.
int statusWidth(int fd) {
  int columns = 0;
  if (const char* text = std::getenv("COLUMNS"); text && *text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end == '\0' && value > 0 && value < 10000) {
      columns = static_cast<int>(value);
    }
  }
  winsize size{};
  if (columns == 0 && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    columns = size.ws_col;
  }
  if (columns == 0) {
    columns = kDefaultStatusWidth;
  }
  return std::max(1, columns - 1);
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
                             std::int64_t dropped, bool failed,
                             const std::vector<TakeFile>& files) {
    // An empty path means that recording was not made, so nothing is added.
    if (path.empty()) {
      return;
    }
    if (files.size() > 1) {
      // The server changed its rate: one file per rate.
      line += "; " + what + " in " + std::to_string(files.size()) + " files";
      for (std::size_t i = 0; i < files.size(); ++i) {
        line += (i == 0 ? " " : ", ") + files[i].path + " (" + minutes(files[i].seconds) + " at " +
                std::to_string(files[i].sampleRate) + " Hz)";
      }
      if (failed) {
        line += ", then failed";
      }
    } else {
      // A single file reads "recorded take.wav (0:12.3)", or "recorded take.wav failed after
      // 0:12.3" on failure.
      line += "; " + what + " " + path + (failed ? " failed after " : " (") + minutes(seconds) +
              (failed ? "" : ")");
    }
    if (dropped > 0) {
      line += ", " + std::to_string(dropped) +
              " frames lost (the disk was too slow), silence in their place";
    }
  };
  recording("recorded", s.recording, s.recordedSeconds, s.droppedFrames, s.recordingFailed,
            s.recordingFiles);
  recording("input recorded", s.inputRecording, s.inputRecordedSeconds, s.inputDroppedFrames,
            s.inputRecordingFailed, s.inputRecordingFiles);
  return line;
}

}  // namespace morvel
