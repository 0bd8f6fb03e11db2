// SPDX-License-Identifier: ISC
// check_live_takes: checks the files of a morvel-live take recorded while
// the server changed its rate and period under one held note: each file
// holds the rate it says, the note sounds at its pitch in every stretch of
// every file (at 44.1, 48 and 96 kHz alike), nothing falls silent in the
// middle of a file, and the timbre is saw-like.
//
// Usage: check_live_takes HZ FILE...   (the note's pitch, then the take's
// files in order). Prints one line per file; exits 0 when all pass, 1 on bad
// arguments, 2 when a file cannot be read, 3 when a check fails.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "programs/common/render_error.h"
#include "programs/media/audio_io.h"
#include "tests/daw/harmonic_analysis.h"

namespace {

enum Exit { kPass = 0, kUsage = 1, kBadFile = 2, kCheckFailed = 3 };

// Stretches measured, and what is left out at each end of a file: a new
// file starts where the plug-in started afresh, and its timbre settles
// after the file's first sound.
constexpr double kWindowSeconds = 0.2;
constexpr double kSettleSeconds = 0.6;
constexpr double kEndSeconds = 0.05;
constexpr double kMaxPitchErrorCents = 10;
// A held note never falls this quiet for this long inside a file.
constexpr double kGapLevel = 0.01;  // -40 dBFS
constexpr double kLongestGapSeconds = 0.005;

struct FileResult {
  bool ok = true;
  std::string detail;
};

FileResult checkFile(const morvel::InputAudio& audio, double hz) {
  FileResult result;
  const std::vector<float>& x = audio.samples;
  const int rate = audio.sampleRate;
  const auto end = x.size() - std::min(x.size(), static_cast<std::size_t>(kEndSeconds * rate));
  const auto window = static_cast<std::size_t>(kWindowSeconds * rate);
  // The note may start after the take: from its first sound on.
  std::size_t start = 0;
  while (start < end && std::fabs(x[start]) < kGapLevel) {
    ++start;
  }
  const std::size_t from = start + static_cast<std::size_t>(kSettleSeconds * rate);
  if (end < from + window) {
    result.ok = false;
    result.detail = "too short to measure, or silent";
    return result;
  }
  // Gaps: the longest run of quiet samples between the first sound and the end.
  std::size_t run = 0;
  std::size_t longest = 0;
  for (std::size_t i = start; i < end; ++i) {
    run = std::fabs(x[i]) < kGapLevel ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // The quiet stretch of each cycle of a tone is far shorter than a gap.
  if (static_cast<double>(longest) > kLongestGapSeconds * rate) {
    result.ok = false;
  }
  double worstCents = 0.0;
  int windows = 0;
  int sawLike = 0;
  for (std::size_t at = from; at + window <= end; at += window) {
    const morvel::Spectrum spectrum(x.data() + at, window, rate);
    const morvel::ToneAnalysis tone = morvel::analyseTone(spectrum, x.data() + at, window);
    const double cents = morvel::centsBetween(tone.fundamentalHz, hz);
    worstCents = std::max(worstCents, std::fabs(cents));
    sawLike += tone.timbre == morvel::TimbreClass::kSawLike ? 1 : 0;
    ++windows;
  }
  if (worstCents > kMaxPitchErrorCents || sawLike < windows) {
    result.ok = false;
  }
  char text[200];
  std::snprintf(text, sizeof text,
                "%d Hz, %.2f s: pitch within %.1f cents of %.1f Hz, %d of %d stretches saw-like, "
                "longest quiet run %.1f ms",
                rate, static_cast<double>(x.size()) / rate, worstCents, hz, sawLike, windows,
                1000.0 * static_cast<double>(longest) / rate);
  result.detail = text;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: check_live_takes HZ FILE...\n");
    return kUsage;
  }
  char* endOfNumber = nullptr;
  const double hz = std::strtod(argv[1], &endOfNumber);
  if (*endOfNumber != '\0' || !(hz > 0)) {
    std::fprintf(stderr, "check_live_takes: HZ '%s' is not a frequency\n", argv[1]);
    return kUsage;
  }
  bool ok = true;
  for (int i = 2; i < argc; ++i) {
    morvel::InputAudio audio;
    try {
      audio = morvel::readInputAudio(argv[i]);
    } catch (const morvel::RenderError& error) {
      std::fprintf(stderr, "check_live_takes: %s\n", error.what());
      return kBadFile;
    }
    const FileResult r = checkFile(audio, hz);
    std::printf("%s %s: %s\n", r.ok ? "ok  " : "FAIL", argv[i], r.detail.c_str());
    ok = ok && r.ok;
  }
  return ok ? kPass : kCheckFailed;
}
