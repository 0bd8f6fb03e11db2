// SPDX-License-Identifier: ISC
// Helpers for the renderer's end-to-end tests: a scratch folder, running
// the morvel-render program, writing and reading audio files, and
// measuring what came out.
#pragma once

#include <fcntl.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fixture {

// A fresh folder under the system's temporary folder, removed afterwards.
class ScratchDir {
public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "morvel-render-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }
  // Names of everything in the folder.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

private:
  std::filesystem::path path_;
};

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How a run is set up beyond its arguments.
struct RunSetup {
  // With `foreignPlugin`, leaks are not checked in sanitizer builds: a
  // plug-in from elsewhere may leak on its own.
  bool foreignPlugin = false;
  std::string stdinPath;          // file given as standard input; /dev/null when empty
  bool stdoutToPipe = false;      // standard output is a pipe (read whole into Run::out)
  bool stdoutToTerminal = false;  // standard output is a terminal (a pseudo-terminal)
  // With stdoutToPipe: the pipe's reader goes away after this many bytes.
  std::size_t closeStdoutAfter = 0;
  // Called with the child's id while it runs (to send it a signal, say).
  std::function<void(pid_t)> whileRunning;
  // The renderer to run, when not the build's own (a copy elsewhere, say).
  std::string program = MORVEL_RENDER_PROGRAM;
};

// The command that runs a program of this build: none natively; for a
// cross build, the emulator that ctest runs the tests under (a program a test
// starts is not the test, so ctest's emulator does not run it).
inline std::vector<std::string> emulatorCommand() {
  std::vector<std::string> words;
#ifdef MORVEL_TEST_EMULATOR
  std::istringstream command(MORVEL_TEST_EMULATOR);
  for (std::string word; command >> word;) {
    words.push_back(word);
  }
#endif
  return words;
}

// Runs the renderer with `args` in the folder `cwd`; stdout and stderr are
// captured through files outside `cwd` (or stdout through a pipe).
inline Run runRenderer(const std::vector<std::string>& args, const std::string& cwd,
                       const RunSetup& setup) {
  const std::string capture =
      std::filesystem::temp_directory_path() / ("morvel-render-run-" + std::to_string(::getpid()));
  int pipeEnds[2] = {-1, -1};
  if (setup.stdoutToPipe && ::pipe(pipeEnds) != 0) {
    return Run{};
  }
  int terminal = -1;
  std::string terminalName;
  if (setup.stdoutToTerminal) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
      return Run{};
    }
    terminalName = ::ptsname(terminal);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    const int in =
        ::open(setup.stdinPath.empty() ? "/dev/null" : setup.stdinPath.c_str(), O_RDONLY);
    const int out = setup.stdoutToPipe ? pipeEnds[1]
                    : setup.stdoutToTerminal
                        ? ::open(terminalName.c_str(), O_WRONLY | O_NOCTTY)
                        : ::open((capture + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open((capture + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (setup.stdoutToPipe) {
      ::close(pipeEnds[0]);
    }
    if (::chdir(cwd.c_str()) != 0) {
      ::_exit(126);
    }
    if (setup.foreignPlugin) {
      const char* options = std::getenv("ASAN_OPTIONS");
      const std::string more = std::string(options ? options : "") + ":detect_leaks=0";
      ::setenv("ASAN_OPTIONS", more.c_str(), 1);
    }
    std::vector<char*> argv;
    std::vector<std::string> copies = emulatorCommand();
    copies.push_back(setup.program);
    copies.insert(copies.end(), args.begin(), args.end());
    for (std::string& a : copies) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Run run;
  if (setup.stdoutToPipe) {
    ::close(pipeEnds[1]);
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
      run.out.append(buffer, static_cast<std::size_t>(got));
      if (setup.closeStdoutAfter > 0 && run.out.size() >= setup.closeStdoutAfter) {
        break;
      }
    }
    ::close(pipeEnds[0]);
  }
  if (setup.whileRunning) {
    setup.whileRunning(child);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (terminal >= 0) {
    ::close(terminal);
  }
  if (!setup.stdoutToPipe && !setup.stdoutToTerminal) {
    run.out = slurp(capture + ".out");
  }
  run.err = slurp(capture + ".err");
  std::filesystem::remove(capture + ".out");
  std::filesystem::remove(capture + ".err");
  return run;
}

inline Run runRenderer(const std::vector<std::string>& args, const std::string& cwd,
                       bool foreignPlugin = false) {
  RunSetup setup;
  setup.foreignPlugin = foreignPlugin;
  return runRenderer(args, cwd, setup);
}

struct Audio {
  int rate = 0;
  int channels = 0;
  int format = 0;
  std::vector<float> samples;  // interleaved
  std::int64_t frames() const {
    return channels ? static_cast<std::int64_t>(samples.size()) / channels : 0;
  }
  float at(std::int64_t frame, int channel = 0) const {
    return samples[static_cast<std::size_t>(frame * channels + channel)];
  }
  std::vector<float> channel(int c) const {
    std::vector<float> out;
    for (std::int64_t f = 0; f < frames(); ++f) {
      out.push_back(at(f, c));
    }
    return out;
  }
};

inline Audio readAudio(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  Audio audio;
  if (!file) {
    return audio;
  }
  audio.rate = info.samplerate;
  audio.channels = info.channels;
  audio.format = info.format;
  audio.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(file, audio.samples.data(), info.frames);
  sf_close(file);
  return audio;
}

inline void writeAudio(const std::string& path, const std::vector<float>& interleaved, int channels,
                       int rate, int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(interleaved.size()) / channels);
  sf_close(file);
}

inline void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A tone of `seconds` at `hz`, one channel, from a function of the phase.
template <typename Shape>
std::vector<float> tone(double hz, double seconds, int rate, float level, Shape shape) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double phase = std::fmod(hz * static_cast<double>(i) / rate, 1.0);
    out[i] = static_cast<float>(level * shape(phase));
  }
  return out;
}

// Frequency of a steady periodic stretch: the lag of the best normalised
// autocorrelation, refined over many periods, between 20 Hz and 4 kHz.
inline double estimateFrequency(const std::vector<float>& x, int rate) {
  auto correlation = [&](int lag) {
    double product = 0.0;
    double a = 0.0;
    double b = 0.0;
    for (std::size_t i = 0; i + static_cast<std::size_t>(lag) < x.size(); ++i) {
      product += static_cast<double>(x[i]) * x[i + lag];
      a += static_cast<double>(x[i]) * x[i];
      b += static_cast<double>(x[i + lag]) * x[i + lag];
    }
    return a > 0 && b > 0 ? product / std::sqrt(a * b) : 0.0;
  };
  const int shortest = rate / 4000;
  const int longest = std::min(rate / 20, static_cast<int>(x.size() / 3));
  double best = -1.0;
  for (int lag = shortest; lag <= longest; ++lag) {
    best = std::max(best, correlation(lag));
  }
  int period = 0;
  for (int lag = shortest + 1; lag < longest && period == 0; ++lag) {
    const double c = correlation(lag);
    if (c >= 0.95 * best && c >= correlation(lag - 1) && c >= correlation(lag + 1)) {
      period = lag;
    }
  }
  if (period == 0) {
    return 0.0;
  }
  // Refine at doubling multiples of the period, each time climbing to the
  // correlation peak near the multiple and reading it between samples by a
  // parabola, so the error shrinks as the multiple grows.
  auto refined = [&](int lag) {
    while (correlation(lag + 1) > correlation(lag)) {
      ++lag;
    }
    while (correlation(lag - 1) > correlation(lag)) {
      --lag;
    }
    const double a = correlation(lag - 1);
    const double b = correlation(lag);
    const double c = correlation(lag + 1);
    const double bend = a - 2 * b + c;
    return lag + (bend < 0 ? 0.5 * (a - c) / bend : 0.0);
  };
  double estimate = refined(period);
  for (int multiple = 2; multiple * estimate < static_cast<double>(x.size()) / 2; multiple *= 2) {
    estimate = refined(static_cast<int>(std::lround(multiple * estimate))) / multiple;
  }
  return rate / estimate;
}

inline std::vector<float> slice(const std::vector<float>& x, std::int64_t from, std::int64_t to) {
  return std::vector<float>(x.begin() + from, x.begin() + to);
}

}  // namespace fixture
