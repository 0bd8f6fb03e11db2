// SPDX-License-Identifier: ISC
// capture_quality: how well the instrument takes the timbre of real
// recordings. Each fixture of tests/timbres/fixtures.tsv is rendered in
// process, as morvel-render renders it (the same options, the same plug-in
// by default), with one note held over the whole input; then, per fixture:
//   - whether the render's summary found the true pitch (within 3 %);
//   - how far the output's first 12 partials are from the input's own (dB
//     relative to the strongest, floored at -60, mean absolute difference
//     over the last 0.5 s of the note against the input's last 0.75 s),
//     and the same for the built-in timbre (an input of silence);
//   - the score: 1 for an output with the input's partials, 0 for the
//     built-in timbre's distance.
// Prints a markdown table, per fixture and per family, and checks the
// thresholds it is given (exit status 1 where one fails).
//
//   capture_quality [options] [-- renderer options]
//   capture_quality --min-pitch-right 95 --max-distance 2 -- --capture pitch
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harmonics.h"
#include "programs/common/render_error.h"
#include "programs/media/smf_writer.h"
#include "programs/render/cli.h"
#include "programs/render/render.h"

namespace {

constexpr int kDefaultNote = 69;  // A4
constexpr double kPitchTolerance = 0.03;
constexpr double kOutputSeconds = 0.5;  // the output measured: the note's last half second
constexpr double kInputSeconds = 0.75;  // the input it is compared with: its last 0.75 s
constexpr double kDefaultBuiltinWithin = 3.0;
constexpr int kExitChecksFailed = 1;
constexpr int kExitUsage = 2;
// The MIDI file: 480 ticks per quarter note at the default 120 bpm.
constexpr std::uint16_t kTicksPerQuarter = 480;
constexpr double kTicksPerSecond = 2.0 * kTicksPerQuarter;
constexpr int kVelocity = 100;

struct Fixture {
  std::string file;  // relative to the manifest's folder
  std::string family;
  double f0 = 0.0;  // 0: no pitch (noise, a chord, silence)
  std::string kind;
  std::string source;  // recorded or synthetic
  std::string name() const { return std::filesystem::path(file).stem().string(); }
  bool matches(const std::string& what) const {
    return what == family || what == kind || what == source || what == name();
  }
};

struct Mono {
  int rate = 0;
  std::vector<float> samples;
};

[[noreturn]] void usage(const std::string& message) {
  std::fprintf(stderr,
               "capture_quality: %s\n"
               "usage: capture_quality [--manifest FILE] [--only NAME]... [--note N] "
               "[--table FILE] [--brief] [--keep DIR]\n"
               "         [--min-pitch-right PCT] [--max-distance DB] [--pitch-right NAME]...\n"
               "         [--pitch-wrong NAME]... [--max-distance-of NAME=DB]... "
               "[--not-captured NAME]... "
               "[--builtin-within DB]\n"
               "         [--max-even NAME=DB]... [-- renderer options]\n",
               message.c_str());
  std::exit(kExitUsage);
}

Mono readMono(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    usage(path + ": " + sf_strerror(nullptr));
  }
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  Mono mono;
  mono.rate = info.samplerate;
  mono.samples.resize(static_cast<std::size_t>(info.frames));
  for (std::size_t i = 0; i < mono.samples.size(); ++i) {
    mono.samples[i] = interleaved[i * static_cast<std::size_t>(info.channels)];
  }
  return mono;
}

std::vector<Fixture> readManifest(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    usage(path + ": cannot read the manifest");
  }
  std::vector<Fixture> fixtures;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#' || line.rfind("file\t", 0) == 0) {
      continue;
    }
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) {
      fields.push_back(field);
    }
    if (fields.size() != 5) {
      usage(path + ":" + std::to_string(number) + ": expected 5 tab-separated fields");
    }
    fixtures.push_back({fields[0], fields[1], std::atof(fields[2].c_str()), fields[3], fields[4]});
  }
  return fixtures;
}

double noteHz(int note) { return 440.0 * std::exp2((note - 69) / 12.0); }

// One note held from the start for `seconds`, and released after it.
void writeNote(const std::string& path, int note, double seconds) {
  morvel::SmfWriter midi(0, kTicksPerQuarter);
  midi.beginTrack();
  midi.noteOn(0, 0, note, kVelocity);
  midi.noteOff(static_cast<std::uint32_t>(std::ceil(seconds * kTicksPerSecond)) + 1, 0, note);
  midi.endTrack();
  const std::vector<std::uint8_t> bytes = midi.bytes();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

struct Rendered {
  Mono output;
  std::optional<morvel::CaptureSummary> capture;
};

// Renders through the renderer's own command line and render, with the
// extra options appended (they may override the plug-in, the block...).
Rendered renderNote(const std::vector<std::string>& material, const std::string& midi,
                    double seconds, const std::string& output, const std::string& plugin,
                    const std::vector<std::string>& extra) {
  std::vector<std::string> args = material;
  char length[32];
  std::snprintf(length, sizeof length, "%.9g", seconds);
  args.insert(args.end(), {"--midi", midi, "--length", length, "--output", output, "--quiet"});
  args.insert(args.end(), extra.begin(), extra.end());
  const morvel::Command command = morvel::parseCommand(args, plugin);
  const morvel::RenderSummary summary = morvel::render(command.options);
  return {readMono(output), summary.capture};
}

struct Result {
  Fixture fixture;
  int rate = 0;
  double pitch = 0.0;  // the summary's pitch; 0 when nothing was captured
  std::vector<std::string> warnings;
  bool pitchRight = false;
  timbres::Profile input;
  timbres::Profile output;
  timbres::Profile builtin;
  std::optional<double> distance;         // output from the input
  std::optional<double> builtinDistance;  // built-in timbre from the input
  double offBuiltin = 0.0;                // output from the built-in timbre
  std::optional<double> score() const {
    if (!distance || !builtinDistance) {
      return std::nullopt;
    }
    return timbres::captureScore(*distance, *builtinDistance);
  }
};

// An input without a pitch is left alone when the summary warns of it and
// the output stays within `within` dB of the built-in timbre.
bool leftAlone(const Result& r, double within) {
  return !r.warnings.empty() && r.offBuiltin <= within;
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

double median(std::vector<double> values) {
  if (values.empty()) {
    return NAN;
  }
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

std::string join(const std::vector<std::string>& words, const std::string& between) {
  std::string out;
  for (const std::string& w : words) {
    out += (out.empty() ? "" : between) + w;
  }
  return out;
}

std::string heading(int note, const std::vector<std::string>& extra) {
  return "Note " + std::to_string(note) + " (" + format("%.1f", noteHz(note)) +
         " Hz) held over each input" +
         (extra.empty() ? "" : "; renderer options: `" + join(extra, " ") + "`") + ".\n\n";
}

// Per fixture. "Right" is the pitch found for an input with a pitch; for
// one without, whether it was left alone (leftAlone).
std::string fixtureTable(const std::vector<Result>& results) {
  std::ostringstream out;
  out << "| Input | Family | Kind | True f0 (Hz) | Pitch found (Hz) | Right | Partials off (dB) | "
         "Built-in off (dB) | Score | Off the built-in (dB) | The summary's words |\n";
  out << "|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const Result& r : results) {
    const Fixture& f = r.fixture;
    const std::string right =
        f.f0 > 0 ? (r.pitchRight ? "yes" : "**no**")
                 : (leftAlone(r, kDefaultBuiltinWithin) ? "left alone" : "**captured**");
    out << "| " << f.name() << " | " << f.family << " | " << f.kind << " | "
        << (f.f0 > 0 ? format("%.1f", f.f0) : "-") << " | "
        << (r.pitch > 0 ? format("%.1f", r.pitch) : "none") << " | " << right << " | "
        << (r.distance ? format("%.1f", *r.distance) : "-") << " | "
        << (r.builtinDistance ? format("%.1f", *r.builtinDistance) : "-") << " | "
        << (r.score() ? format("%.2f", *r.score()) : "-") << " | " << format("%.1f", r.offBuiltin)
        << " | " << join(r.warnings, "; ") << " |\n";
  }
  return out.str();
}

// Per family, in the order of first appearance: for inputs with a pitch
// how many were found at it, for the others how many were left alone.
std::string familyTable(const std::vector<Result>& results) {
  std::vector<std::string> families;
  for (const Result& r : results) {
    if (std::find(families.begin(), families.end(), r.fixture.family) == families.end()) {
      families.push_back(r.fixture.family);
    }
  }
  std::ostringstream out;
  out << "| Family | Inputs | Pitch right (or left alone) | Median partials off (dB) | "
         "Median score |\n";
  out << "|---|---|---|---|---|\n";
  for (const std::string& family : families) {
    int count = 0;
    int good = 0;
    std::vector<double> distances;
    std::vector<double> scores;
    for (const Result& r : results) {
      if (r.fixture.family != family) {
        continue;
      }
      ++count;
      const bool ok = r.fixture.f0 > 0 ? r.pitchRight : leftAlone(r, kDefaultBuiltinWithin);
      good += ok ? 1 : 0;
      if (r.distance) {
        distances.push_back(*r.distance);
      }
      if (r.score()) {
        scores.push_back(*r.score());
      }
    }
    out << "| " << family << " | " << count << " | " << good << " of " << count << " | "
        << (distances.empty() ? "-" : format("%.1f", median(distances))) << " | "
        << (scores.empty() ? "-" : format("%.2f", median(scores))) << " |\n";
  }
  return out.str();
}

// The recorded fixtures with a pitch: the share whose pitch was found.
double recordedPitchRight(const std::vector<Result>& results, int& right, int& count) {
  right = 0;
  count = 0;
  for (const Result& r : results) {
    if (r.fixture.source == "recorded" && r.fixture.f0 > 0) {
      ++count;
      right += r.pitchRight ? 1 : 0;
    }
  }
  return count > 0 ? 100.0 * right / count : 0.0;
}

struct Thresholds {
  std::optional<double> minPitchRight;  // % of recorded fixtures
  std::optional<double> maxDistance;    // dB, median over recorded steady fixtures
  std::vector<std::string> pitchRight;  // every fixture of these has the right pitch
  std::vector<std::string> pitchWrong;  // and of these the wrong one (a capture known to fail)
  std::vector<std::pair<std::string, double>> maxDistanceOf;
  std::vector<std::string> notCaptured;  // reported, and the output stays the built-in timbre
  double builtinWithin = kDefaultBuiltinWithin;
  std::vector<std::pair<std::string, double>> maxEven;
};

std::pair<std::string, double> nameAndNumber(const std::string& option, const std::string& value) {
  const auto equals = value.rfind('=');
  if (equals == std::string::npos || equals == 0) {
    usage(option + ": expected NAME=NUMBER, not " + value);
  }
  return {value.substr(0, equals), std::atof(value.c_str() + equals + 1)};
}

// Checks the thresholds; prints a line for each check; answers whether all
// passed.
bool check(const std::vector<Result>& results, const Thresholds& t) {
  bool passed = true;
  auto report = [&](bool ok, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", ok ? "pass" : "FAIL", what.c_str());
    passed = passed && ok;
  };
  auto each = [&](const std::string& name, auto&& test) {
    int seen = 0;
    for (const Result& r : results) {
      if (r.fixture.matches(name)) {
        ++seen;
        test(r);
      }
    }
    if (seen == 0) {
      report(false, "no fixture is " + name);
    }
  };
  if (t.minPitchRight) {
    int right = 0;
    int count = 0;
    const double share = recordedPitchRight(results, right, count);
    report(count > 0 && share >= *t.minPitchRight,
           "pitch right in " + std::to_string(right) + " of " + std::to_string(count) +
               " recordings (" + format("%.0f", share) + " %), at least " +
               format("%.0f", *t.minPitchRight) + " % expected");
  }
  if (t.maxDistance) {
    std::vector<double> distances;
    for (const Result& r : results) {
      if (r.fixture.source == "recorded" && r.fixture.kind == "steady" && r.distance) {
        distances.push_back(*r.distance);
      }
    }
    const double m = median(distances);
    report(!distances.empty() && m <= *t.maxDistance,
           "median distance on steady recorded notes " + format("%.1f", m) + " dB, at most " +
               format("%.1f", *t.maxDistance) + " dB expected");
  }
  for (const std::string& name : t.pitchRight) {
    each(name, [&](const Result& r) {
      report(r.pitchRight, r.fixture.name() + ": pitch " + format("%.1f", r.pitch) + " Hz, " +
                               format("%.1f", r.fixture.f0) + " Hz expected");
    });
  }
  for (const std::string& name : t.pitchWrong) {
    each(name, [&](const Result& r) {
      report(!r.pitchRight, r.fixture.name() + ": pitch " + format("%.1f", r.pitch) +
                                " Hz, other than " + format("%.1f", r.fixture.f0) +
                                " Hz expected (a known failure)");
    });
  }
  // (Named members, not a structured binding: clang 14 cannot capture one.)
  for (const auto& limit : t.maxDistanceOf) {
    const double most = limit.second;
    each(limit.first, [&](const Result& r) {
      report(r.distance && *r.distance <= most,
             r.fixture.name() + ": partials " +
                 (r.distance ? format("%.1f", *r.distance) : std::string("(none)")) +
                 " dB off the input's, at most " + format("%.1f", most) + " dB expected");
    });
  }
  for (const std::string& name : t.notCaptured) {
    each(name, [&](const Result& r) {
      report(leftAlone(r, t.builtinWithin),
             r.fixture.name() + ": " +
                 (r.warnings.empty() ? std::string("no warning") : join(r.warnings, "; ")) +
                 "; output " + format("%.1f", r.offBuiltin) +
                 " dB off the built-in timbre, a warning and at most " +
                 format("%.1f", t.builtinWithin) + " dB expected");
    });
  }
  for (const auto& limit : t.maxEven) {
    const double most = limit.second;
    each(limit.first, [&](const Result& r) {
      const double even = timbres::loudestEvenDb(r.output);
      report(r.output.valid && even <= most, r.fixture.name() + ": loudest even partial " +
                                                 format("%.1f", even) + " dB, at most " +
                                                 format("%.1f", most) + " dB expected");
    });
  }
  return passed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string manifest = MORVEL_TIMBRES_MANIFEST;
  std::string plugin = MORVEL_LV2_BUNDLE;
  std::vector<std::string> only;
  int note = kDefaultNote;
  std::string tablePath;
  std::string keep;
  bool brief = false;  // the families only
  Thresholds thresholds;
  std::vector<std::string> extra;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage(arg + " needs a value");
      }
      return argv[++i];
    };
    if (arg == "--") {
      extra.assign(argv + i + 1, argv + argc);
      break;
    } else if (arg == "--manifest") {
      manifest = value();
    } else if (arg == "--only") {
      only.push_back(value());
    } else if (arg == "--note") {
      note = std::atoi(value().c_str());
      if (note < 0 || note > 127) {
        usage("--note: 0 to 127");
      }
    } else if (arg == "--table") {
      tablePath = value();
    } else if (arg == "--brief") {
      brief = true;
    } else if (arg == "--keep") {
      keep = value();
    } else if (arg == "--min-pitch-right") {
      thresholds.minPitchRight = std::atof(value().c_str());
    } else if (arg == "--max-distance") {
      thresholds.maxDistance = std::atof(value().c_str());
    } else if (arg == "--pitch-right") {
      thresholds.pitchRight.push_back(value());
    } else if (arg == "--pitch-wrong") {
      thresholds.pitchWrong.push_back(value());
    } else if (arg == "--max-distance-of") {
      thresholds.maxDistanceOf.push_back(nameAndNumber(arg, value()));
    } else if (arg == "--not-captured") {
      thresholds.notCaptured.push_back(value());
    } else if (arg == "--builtin-within") {
      thresholds.builtinWithin = std::atof(value().c_str());
    } else if (arg == "--max-even") {
      thresholds.maxEven.push_back(nameAndNumber(arg, value()));
    } else {
      usage("unknown option " + arg);
    }
  }

  std::vector<Fixture> fixtures = readManifest(manifest);
  if (!only.empty()) {
    std::erase_if(fixtures, [&](const Fixture& f) {
      return std::none_of(only.begin(), only.end(),
                          [&](const std::string& name) { return f.matches(name); });
    });
  }
  if (fixtures.empty()) {
    usage("no fixtures to measure");
  }
  const std::filesystem::path folder = std::filesystem::path(manifest).parent_path();
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("capture-quality-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  if (!keep.empty()) {
    std::filesystem::create_directories(keep);
  }
  const auto started = std::chrono::steady_clock::now();
  std::vector<Result> results;
  // The built-in timbre's render, per rate and length.
  std::map<std::pair<int, std::size_t>, Mono> builtins;
  int status = 0;
  try {
    for (const Fixture& f : fixtures) {
      const std::string input = (folder / f.file).string();
      const Mono in = readMono(input);
      const auto frames = static_cast<std::int64_t>(in.samples.size());
      const double seconds = static_cast<double>(frames) / in.rate;
      const std::string midi = (scratch / "note.mid").string();
      writeNote(midi, note, seconds);
      const std::string output = keep.empty()
                                     ? (scratch / "out.wav").string()
                                     : (std::filesystem::path(keep) / (f.name() + ".wav")).string();
      const Rendered r = renderNote({"--input", input}, midi, seconds, output, plugin, extra);
      const auto key = std::make_pair(in.rate, in.samples.size());
      if (!builtins.count(key)) {
        builtins[key] = renderNote({"--rate", std::to_string(in.rate)}, midi, seconds,
                                   (scratch / "builtin.wav").string(), plugin, extra)
                            .output;
      }
      const Mono& builtin = builtins[key];

      Result result;
      result.fixture = f;
      result.rate = in.rate;
      if (r.capture && r.capture->captures > 0) {
        result.pitch = r.capture->medianPitch;
      }
      if (r.capture) {
        result.warnings = r.capture->warnings();
      }
      result.pitchRight = f.f0 > 0 && std::fabs(result.pitch / f.f0 - 1.0) <= kPitchTolerance;
      const auto outputFrom = frames - static_cast<std::int64_t>(kOutputSeconds * in.rate);
      const auto inputFrom = frames - static_cast<std::int64_t>(kInputSeconds * in.rate);
      result.output =
          timbres::harmonicProfile(r.output.samples, in.rate, noteHz(note), outputFrom, frames);
      result.builtin =
          timbres::harmonicProfile(builtin.samples, in.rate, noteHz(note), outputFrom, frames);
      result.offBuiltin = timbres::distanceDb(result.output, result.builtin);
      if (f.f0 > 0) {
        result.input = timbres::harmonicProfile(in.samples, in.rate, f.f0, inputFrom, frames);
        if (result.input.valid && result.output.valid) {
          result.distance = timbres::distanceDb(result.output, result.input);
          result.builtinDistance = timbres::distanceDb(result.builtin, result.input);
        }
      }
      results.push_back(result);
    }
  } catch (const morvel::RenderError& error) {
    std::fprintf(stderr, "capture_quality: render: %s\n", error.what());
    status = kExitUsage;
  }
  std::filesystem::remove_all(scratch);
  if (status != 0) {
    return status;
  }

  int right = 0;
  int count = 0;
  const double share = recordedPitchRight(results, right, count);
  std::vector<double> scores;
  for (const Result& r : results) {
    if (r.fixture.source == "recorded" && r.score()) {
      scores.push_back(*r.score());
    }
  }
  const std::string text =
      heading(note, extra) + (brief ? "" : fixtureTable(results) + "\n") + familyTable(results) +
      "\nRecordings: pitch right in " + std::to_string(right) + " of " + std::to_string(count) +
      " (" + format("%.0f", share) + " %), median score " + format("%.2f", median(scores)) + ".\n";
  std::fputs(text.c_str(), stdout);
  if (!tablePath.empty()) {
    std::ofstream(tablePath) << text;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr, "capture_quality: %zu fixtures in %.1f s\n", results.size(), elapsed);
  return check(results, thresholds) ? 0 : kExitChecksFailed;
}
