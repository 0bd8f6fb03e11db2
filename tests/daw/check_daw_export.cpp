// SPDX-License-Identifier: ISC
// check_daw_export: checks what a host rendered from a session in which the
// instrument plays the notes of NOTES.mid with the timbre of TIMBRE.wav (the
// audio of its track). For every note, the export must sound at the note's
// pitch with the timbre's harmonic profile (saw-like or square-like), and
// the timbre's own pitch must not come through; before the first note and
// once the last one has died away the export must be silent, although the
// timbre plays on: no dry signal passes.
//
// Usage: check_daw_export [--timbre-info] TIMBRE.wav NOTES.mid EXPORT.wav
// Prints one line per check; exits 0 when all pass, 1 on bad arguments, 2
// when a file cannot be read, 3 when a check fails. With --timbre-info each
// note's harmonic profile is printed ("info") but not checked, for builds
// known not to hold the timbre at the host's block length; pitch, dry leak
// and silence are checked all the same.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "programs/common/render_error.h"
#include "programs/media/audio_io.h"
#include "programs/media/smf.h"
#include "tests/daw/harmonic_analysis.h"

namespace {

using morvel::Spectrum;
using morvel::TimbreClass;

enum Exit { kPass = 0, kUsage = 1, kBadFile = 2, kCheckFailed = 3 };

constexpr char kUsageLine[] =
    "usage: check_daw_export [--timbre-info] TIMBRE.wav NOTES.mid EXPORT.wav";
constexpr char kTimbreInfo[] = "--timbre-info";

// Where a note is measured: from kSettle after its note-on, while voices
// from earlier notes fade, to kEndMargin before its note-off.
constexpr double kSettleSeconds = 0.1;
constexpr double kEndMarginSeconds = 0.02;
constexpr double kShortestWindowSeconds = 0.1;
// Stretch of the timbre file measured, after its start.
constexpr double kTimbreStartSeconds = 0.1;
constexpr double kTimbreWindowSeconds = 0.5;

constexpr double kMaxPitchErrorCents = 10;  // a sample-rate mix-up is 147 cents
constexpr double kSilentPeak = 0.001;       // -60 dBFS
// After the last note-off the release must be over: the instrument's
// longest default release falls by 60 dB in about one second.
constexpr double kReleaseSeconds = 1.5;
// The timbre's fundamental in a note, relative to the note's fundamental.
constexpr double kDryLeakAtMostDb = -40;
// The timbre's pitch is told apart from a note's harmonics only when it
// lies at least this fraction away from every one of them.
constexpr double kSeparableFraction = 0.03;
constexpr int kHarmonicsAvoided = 10;
constexpr int kA4Note = 69;
constexpr double kA4Hz = 440;
constexpr int kNoteCount = 128;
constexpr int kChannelCount = 16;

struct Note {
  int number = 0;
  std::int64_t on = 0;   // sample of the note-on
  std::int64_t off = 0;  // sample of the note-off
};

class Checker {
public:
  explicit Checker(std::string name) : name_(std::move(name)) {}
  static void inform(const std::string& line) { std::printf("info %s\n", line.c_str()); }
  void report(bool ok, const std::string& line) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", line.c_str());
    ++checks_;
    if (!ok) {
      ++failures_;
    }
  }
  int finish() const {
    if (failures_ == 0) {
      std::printf("check_daw_export: %s: all %d checks pass\n", name_.c_str(), checks_);
      return kPass;
    }
    std::fprintf(stderr, "check_daw_export: %s: %d of %d checks fail\n", name_.c_str(), failures_,
                 checks_);
    return kCheckFailed;
  }

private:
  std::string name_;
  int checks_ = 0;
  int failures_ = 0;
};

std::string format(const char* pattern, auto... values) {
  char line[512];
  std::snprintf(line, sizeof line, pattern, values...);
  return line;
}

double seconds(std::int64_t sample, int rate) {
  return static_cast<double>(sample) / static_cast<double>(rate);
}

// The notes of the song in the order they start, timed in samples.
std::vector<Note> notesOf(const morvel::SmfSong& song, int sampleRate) {
  const morvel::SmfClock clock(song, sampleRate);
  std::vector<std::int64_t> started(kChannelCount * kNoteCount, -1);
  std::vector<Note> notes;
  for (const morvel::SmfEvent& event : song.events) {
    const int kind = event.bytes[0] & 0xF0;
    const int slot = (event.bytes[0] & 0x0F) * kNoteCount + event.bytes[1];
    const bool noteOn = kind == 0x90 && event.bytes[2] > 0;
    const bool noteOff = kind == 0x80 || (kind == 0x90 && event.bytes[2] == 0);
    if (noteOn) {
      started[slot] = clock.sampleAt(event.tick);
    } else if (noteOff && started[slot] >= 0) {
      notes.push_back({event.bytes[1], started[slot], clock.sampleAt(event.tick)});
      started[slot] = -1;
    }
  }
  std::sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.on < b.on; });
  return notes;
}

float peakOf(const std::vector<float>& samples, std::int64_t begin, std::int64_t end) {
  float peak = 0;
  for (std::int64_t i = std::max<std::int64_t>(begin, 0);
       i < std::min<std::int64_t>(end, static_cast<std::int64_t>(samples.size())); ++i) {
    peak = std::max(peak, std::fabs(samples[i]));
  }
  return peak;
}

bool separable(double timbreHz, double fundamentalHz) {
  for (int k = 1; k <= kHarmonicsAvoided; ++k) {
    if (std::fabs(timbreHz - k * fundamentalHz) < kSeparableFraction * k * fundamentalHz) {
      return false;
    }
  }
  return true;
}

void checkSilence(Checker& checker, const morvel::InputAudio& audio, std::int64_t begin,
                  std::int64_t end, const char* what) {
  const float peak = peakOf(audio.samples, begin, end);
  checker.report(peak < kSilentPeak,
                 format("silent %s (%.3f s to %.3f s): peak %.1f dBFS, at most %.0f", what,
                        seconds(begin, audio.sampleRate), seconds(end, audio.sampleRate),
                        morvel::toDecibels(peak), morvel::toDecibels(kSilentPeak)));
}

int check(const std::string& timbrePath, const std::string& notesPath,
          const std::string& exportPath, bool checkTimbre) {
  const morvel::InputAudio timbre = morvel::readInputAudio(timbrePath);
  const morvel::InputAudio output = morvel::readInputAudio(exportPath);
  const std::vector<std::uint8_t> midi = morvel::readWholeFile(notesPath);
  morvel::SmfSong song;
  if (const std::string problem = morvel::parseSmf(midi.data(), midi.size(), song);
      !problem.empty()) {
    std::fprintf(stderr, "check_daw_export: %s: %s\n", notesPath.c_str(), problem.c_str());
    return kBadFile;
  }
  const int rate = output.sampleRate;
  const std::vector<Note> notes = notesOf(song, rate);
  if (notes.empty()) {
    std::fprintf(stderr, "check_daw_export: %s: no complete notes\n", notesPath.c_str());
    return kBadFile;
  }

  const auto timbreStart = static_cast<std::size_t>(kTimbreStartSeconds * timbre.sampleRate);
  const auto timbreLength = static_cast<std::size_t>(kTimbreWindowSeconds * timbre.sampleRate);
  if (timbre.samples.size() < timbreStart + timbreLength) {
    std::fprintf(stderr, "check_daw_export: %s: shorter than %.1f s\n", timbrePath.c_str(),
                 kTimbreStartSeconds + kTimbreWindowSeconds);
    return kBadFile;
  }
  const float* timbreWindow = timbre.samples.data() + timbreStart;
  const morvel::ToneAnalysis source = morvel::analyseTone(
      Spectrum(timbreWindow, timbreLength, timbre.sampleRate), timbreWindow, timbreLength);
  std::printf("timbre %s: %.2f Hz, 2nd %.1f dB, 3rd %.1f dB: %s\n", timbrePath.c_str(),
              source.fundamentalHz, morvel::toDecibels(source.second),
              morvel::toDecibels(source.third), morvel::describe(source.timbre));
  if (source.timbre == TimbreClass::kOther) {
    std::fprintf(stderr, "check_daw_export: %s: the timbre is neither saw- nor square-like\n",
                 timbrePath.c_str());
    return kBadFile;
  }

  Checker checker(exportPath);
  checkSilence(checker, output, 0, notes.front().on, "before the first note");

  const auto settle = static_cast<std::int64_t>(kSettleSeconds * rate);
  const auto margin = static_cast<std::int64_t>(kEndMarginSeconds * rate);
  const auto shortest = static_cast<std::int64_t>(kShortestWindowSeconds * rate);
  for (const Note& note : notes) {
    const double expected = kA4Hz * std::exp2((note.number - kA4Note) / 12.0);
    const std::int64_t begin = note.on + settle;
    const std::int64_t end =
        std::min<std::int64_t>(note.off - margin, static_cast<std::int64_t>(output.samples.size()));
    const std::string label = format("note %d at %.3f s", note.number, seconds(note.on, rate));
    if (end - begin < shortest) {
      checker.report(false, label + ": too short to measure, or beyond the end of the export");
      continue;
    }
    const float* window = output.samples.data() + begin;
    const auto length = static_cast<std::size_t>(end - begin);
    const Spectrum spectrum(window, length, rate);
    const morvel::ToneAnalysis tone = morvel::analyseTone(spectrum, window, length);
    if (tone.rms < kSilentPeak) {
      checker.report(false,
                     label + format(": silent (RMS %.1f dBFS)", morvel::toDecibels(tone.rms)));
      continue;
    }
    const double cents = morvel::centsBetween(tone.fundamentalHz, expected);
    checker.report(std::fabs(cents) <= kMaxPitchErrorCents,
                   label + format(": pitch %.2f Hz, expected %.2f Hz (%+.1f cents, at most %.0f)",
                                  tone.fundamentalHz, expected, cents, kMaxPitchErrorCents));
    const std::string profile =
        label + format(": 2nd %.1f dB, 3rd %.1f dB: %s", morvel::toDecibels(tone.second),
                       morvel::toDecibels(tone.third), morvel::describe(tone.timbre));
    if (checkTimbre) {
      checker.report(tone.timbre == source.timbre, profile + ", like the timbre");
    } else {
      Checker::inform(profile +
                      format(" (the timbre is %s; not checked)", morvel::describe(source.timbre)));
    }
    if (separable(source.fundamentalHz, tone.fundamentalHz)) {
      const double width =
          std::max(kSeparableFraction / 2 * source.fundamentalHz, 2 * spectrum.binHz());
      const double leak = spectrum.peakAround(source.fundamentalHz, width) /
                          spectrum.peakAround(tone.fundamentalHz, width);
      checker.report(
          morvel::toDecibels(leak) <= kDryLeakAtMostDb,
          label + format(": timbre's %.2f Hz at %.1f dB, at most %.0f", source.fundamentalHz,
                         morvel::toDecibels(leak), kDryLeakAtMostDb));
    }
  }

  const std::int64_t quietFrom =
      notes.back().off + static_cast<std::int64_t>(kReleaseSeconds * rate);
  const auto total = static_cast<std::int64_t>(output.samples.size());
  if (total - quietFrom < shortest) {
    checker.report(false, format("the export ends at %.3f s, before the release is over at %.3f s",
                                 seconds(total, rate), seconds(quietFrom + shortest, rate)));
  } else {
    checkSilence(checker, output, quietFrom, total, "after the last release");
  }
  return checker.finish();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // report lines and errors in order when redirected
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool checkTimbre = args.empty() || args.front() != kTimbreInfo;
  if (!checkTimbre) {
    args.erase(args.begin());
  }
  if (args.size() != 3) {
    std::fprintf(stderr, "%s\n", kUsageLine);
    return kUsage;
  }
  for (const std::string& path : args) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
      std::fprintf(stderr, "check_daw_export: %s: no such file\n%s\n", path.c_str(), kUsageLine);
      return kUsage;
    }
  }
  try {
    return check(args[0], args[1], args[2], checkTimbre);
  } catch (const morvel::RenderError& error) {
    std::fprintf(stderr, "check_daw_export: %s\n", error.what());
    return kBadFile;
  }
}
