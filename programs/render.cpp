#include "programs/render.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>
#include <tuple>

#include "programs/demo.h"
#include "programs/plot.h"
#include "programs/plot_recorder.h"
#include "programs/plugin_host.h"
#include "programs/render_error.h"
#include "programs/smf.h"

namespace morvel {
namespace {

constexpr int kDynamicsParameter = 0;
constexpr int kDecayParameter = 1;
constexpr int kMaxOutputs = 64;
constexpr double kProgressDelay = 1.0;
constexpr double kProgressInterval = 0.1;

volatile std::sig_atomic_t interrupted = 0;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A one-line bar on stderr, shown once a render has taken a second.
class ProgressBar {
public:
  ProgressBar(bool enabled, std::int64_t total, int sampleRate)
      : enabled_(enabled && ::isatty(STDERR_FILENO)), total_(total), rate_(sampleRate) {}

  void update(std::int64_t done) {
    if (!enabled_) return;
    const double elapsed = secondsSince(start_);
    if (elapsed < kProgressDelay || elapsed - lastDrawn_ < kProgressInterval) return;
    lastDrawn_ = elapsed;
    constexpr int kWidth = 30;
    const double share = std::min(1.0, static_cast<double>(done) / static_cast<double>(total_));
    const int filled = static_cast<int>(share * kWidth);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    const double speed = static_cast<double>(done) / rate_ / elapsed;
    std::fprintf(stderr, "\r[%s] %3d%%  %d:%02d elapsed  %.1fx real time", bar,
                 static_cast<int>(share * 100), static_cast<int>(elapsed) / 60,
                 static_cast<int>(elapsed) % 60, speed);
    std::fflush(stderr);
    shown_ = true;
  }
  ~ProgressBar() {
    if (shown_) std::fprintf(stderr, "\r\033[K");
  }

private:
  bool enabled_;
  std::int64_t total_;
  double rate_;
  Clock::time_point start_ = Clock::now();
  double lastDrawn_ = 0.0;
  bool shown_ = false;
};

SmfSong readSong(const std::string& path) {
  const std::vector<std::uint8_t> bytes = readWholeFile(path);
  SmfSong song;
  if (std::string error = parseSmf(bytes.data(), bytes.size(), song); !error.empty()) {
    throw RenderError(kExitBadFile, path + ": " + error);
  }
  if (song.noteCount == 0) throw RenderError(kExitBadFile, path + ": MIDI file has no notes");
  return song;
}

// What is played: the song, the input audio and, for the demo, the names
// of the input's sections.
struct Material {
  SmfSong song;
  InputAudio input;
  std::vector<std::pair<std::int64_t, std::string>> sections;
};

Material loadMaterial(const RenderOptions& options) {
  Material m;
  if (!options.midi.empty()) m.song = readSong(options.midi);
  if (!options.input.empty()) {
    m.input = readInputAudio(options.input);
  } else {
    m.input.sampleRate = options.sampleRate > 0 ? options.sampleRate : kDefaultSampleRate;
  }
  if (options.demo) {
    DemoMaterial demo = makeDemo(m.input.sampleRate);
    m.sections = std::move(demo.sections);
    m.input.samples = std::move(demo.input);
    m.input.channels = 1;
    if (std::string error = parseSmf(demo.midi.data(), demo.midi.size(), m.song); !error.empty()) {
      throw RenderError(kExitBadFile, "built-in demo melody: " + error);
    }
  }
  return m;
}

// The song's channel messages at their samples.
std::vector<MidiMessage> scheduleMessages(const SmfSong& song, int rate) {
  std::vector<MidiMessage> messages;
  messages.reserve(song.events.size());
  const SmfClock clock(song, rate);
  for (const SmfEvent& e : song.events) {
    MidiMessage m;
    m.sample = clock.sampleAt(e.tick);
    m.size = e.size;
    std::copy(e.bytes, e.bytes + 3, m.bytes);
    messages.push_back(m);
  }
  return messages;
}

// Refuses options the plug-in cannot take; answers whether the render uses
// the adding call.
bool checkPlugin(const PluginHost& host, const RenderOptions& options) {
  for (const auto& [name, index, value] :
       {std::tuple{"--dynamics", kDynamicsParameter, options.dynamics},
        std::tuple{"--decay", kDecayParameter, options.decay}}) {
    if (value && index >= host.numParams()) {
      throw RenderError(kExitUsage, std::string(name) + ": the plug-in " + options.plugin +
                                        " has only " + std::to_string(host.numParams()) +
                                        " parameters");
    }
  }
  const bool adding = options.adding || !host.canReplacing();
  if (adding && !host.hasAddingCall()) {
    throw RenderError(kExitBadPlugin, options.plugin + ": the plug-in has no adding process call");
  }
  if (host.numOutputs() > kMaxOutputs) {
    throw RenderError(kExitBadPlugin, options.plugin + ": the plug-in declares " +
                                          std::to_string(host.numOutputs()) + " outputs");
  }
  return adding;
}

// The plug-in's audio buffers for one block, and the output interleaved
// for the file.
class BlockBuffers {
public:
  BlockBuffers(int inputs, int outputs, int blockSize)
      : inputs_(static_cast<std::size_t>(inputs), std::vector<float>(size(blockSize))),
        outputs_(static_cast<std::size_t>(outputs), std::vector<float>(size(blockSize))),
        spare_(size(blockSize), 0.0f),
        interleaved_(size(blockSize) * static_cast<std::size_t>(outputs)) {
    for (auto& b : inputs_) inputPointers_.push_back(b.data());
    for (auto& b : outputs_) outputPointers_.push_back(b.data());
    // A plug-in that reads an input pointer it has not declared gets silence.
    if (inputPointers_.empty()) inputPointers_.push_back(spare_.data());
  }

  // Every input channel gets `frames` samples of the input from `start`,
  // silence past its end.
  void feedInput(const std::vector<float>& input, std::int64_t start, int frames) {
    const auto length = static_cast<std::int64_t>(input.size());
    for (auto& buffer : inputs_) {
      for (int i = 0; i < frames; ++i) {
        const std::int64_t t = start + i;
        buffer[static_cast<std::size_t>(i)] =
            t < length ? input[static_cast<std::size_t>(t)] : 0.0f;
      }
    }
  }
  void clearOutputs() {
    for (auto& buffer : outputs_) std::fill(buffer.begin(), buffer.end(), 0.0f);
  }

  float** inputs() { return inputPointers_.data(); }
  float** outputs() { return outputPointers_.data(); }
  const float* input() const { return inputPointers_[0]; }
  const float* const* outputs() const { return outputPointers_.data(); }
  int outputCount() const { return static_cast<int>(outputs_.size()); }
  float* interleaved() { return interleaved_.data(); }

private:
  static std::size_t size(int frames) { return static_cast<std::size_t>(frames); }
  std::vector<std::vector<float>> inputs_;
  std::vector<std::vector<float>> outputs_;
  std::vector<float> spare_;
  std::vector<float> interleaved_;
  std::vector<float*> inputPointers_;
  std::vector<float*> outputPointers_;
};

// Hands the plug-in the MIDI of the block from `pos`, at most `frames`
// long, and answers how long the block is: a block with more messages than
// one list holds ends early, at the first message that does not fit.
int sendBlockMidi(PluginHost& host, const std::vector<MidiMessage>& messages, std::size_t& next,
                  std::int64_t pos, int frames) {
  std::size_t last = next;
  while (last < messages.size() && messages[last].sample < pos + frames) ++last;
  if (last - next > static_cast<std::size_t>(kMaxEventsPerCall)) {
    last = next + kMaxEventsPerCall;
    if (messages[last].sample > pos) frames = static_cast<int>(messages[last].sample - pos);
  }
  host.sendMidi(messages.data() + next, static_cast<int>(last - next), pos);
  next = last;
  // More messages at one sample than a list holds: the rest are dropped.
  while (next < messages.size() && messages[next].sample < pos + frames) ++next;
  return frames;
}

// Follows the output's level: its peak, the samples beyond full scale, and
// how long it has been silent, which ends the release tail.
class LevelMeter {
public:
  LevelMeter(std::int64_t mainLength, std::int64_t silenceNeeded, bool countClipping)
      : mainLength_(mainLength), silenceNeeded_(silenceNeeded), countClipping_(countClipping) {}

  // Interleaves the block that starts at `start` into `interleaved` and
  // answers how many of its frames belong to the render: all, unless the
  // tail has been silent long enough within it.
  int measure(const float* const* outputs, int channels, std::int64_t start, int frames,
              float* interleaved) {
    for (int i = 0; i < frames; ++i) {
      if (start + i >= mainLength_ && silentRun_ >= silenceNeeded_) {
        ended_ = true;
        return i;
      }
      float loudest = 0.0f;
      for (int c = 0; c < channels; ++c) {
        const float v = outputs[c][i];
        interleaved[i * channels + c] = v;
        loudest = std::max(loudest, std::fabs(v));
        if (countClipping_ && std::fabs(v) > 1.0f) ++clipped_;
      }
      peak_ = std::max(peak_, loudest);
      silentRun_ = loudest <= kSilenceLevel ? silentRun_ + 1 : 0;
    }
    return frames;
  }

  bool ended() const { return ended_; }
  float peak() const { return peak_; }
  std::int64_t clipped() const { return clipped_; }

private:
  std::int64_t mainLength_;
  std::int64_t silenceNeeded_;
  bool countClipping_;
  std::int64_t silentRun_ = 0;
  std::int64_t clipped_ = 0;
  float peak_ = 0.0f;
  bool ended_ = false;
};

std::string plotTitle(const RenderOptions& options) {
  if (options.demo) return "Built-in demo";
  return (options.input.empty() ? std::string("(no input)") : options.input) +
         (options.midi.empty() ? "" : "  +  " + options.midi);
}

}  // namespace

void interruptRender() { interrupted = 1; }

RenderSummary render(const RenderOptions& options) {
  RenderSummary summary;
  Material material = loadMaterial(options);
  const InputAudio& input = material.input;
  const int rate = input.sampleRate;
  const std::vector<MidiMessage> messages = scheduleMessages(material.song, rate);
  summary.notes = material.song.noteCount;

  PluginHost host(options.plugin);
  const bool adding = checkPlugin(host, options);
  const int outputs = host.numOutputs();

  // Outputs, created under temporary names before any work.
  AudioWriter writer(options.output, options.format, outputs, rate);
  std::optional<PendingFile> plotFile;
  if (!options.plot.empty()) plotFile.emplace(options.plot);

  host.start(rate, options.blockSize);
  if (options.dynamics) host.setParameter(kDynamicsParameter, *options.dynamics);
  if (options.decay) host.setParameter(kDecayParameter, *options.decay);
  host.switchOn();

  const auto inputLength = static_cast<std::int64_t>(input.samples.size());
  const std::int64_t mainLength =
      std::max<std::int64_t>({1, inputLength, messages.empty() ? 0 : messages.back().sample + 1});
  const std::int64_t total = mainLength + std::llround(options.tailSeconds * rate);
  const std::int64_t silenceNeeded =
      std::max<std::int64_t>(1, std::llround(kSilenceSeconds * rate));

  std::optional<PlotRecorder> recorder;
  if (plotFile) {
    recorder.emplace(messages, mainLength, total, rate);
    for (const auto& [sample, name] : material.sections) recorder->labelInput(sample, name);
  }
  BlockBuffers buffers(std::max(0, host.numInputs()), outputs, options.blockSize);
  LevelMeter meter(mainLength, silenceNeeded, options.format != OutputFormat::kFloat);
  ProgressBar progress(options.progress, total, rate);
  const Clock::time_point start = Clock::now();
  std::size_t nextMessage = 0;
  std::int64_t pos = 0;
  while (pos < total && !meter.ended()) {
    if (interrupted)
      throw RenderError(kExitInterrupted, options.output + ": interrupted, not written");
    const int frames =
        sendBlockMidi(host, messages, nextMessage, pos,
                      static_cast<int>(std::min<std::int64_t>(options.blockSize, total - pos)));
    buffers.feedInput(input.samples, pos, frames);
    if (adding) buffers.clearOutputs();
    host.process(buffers.inputs(), buffers.outputs(), frames, adding);

    const int keep = meter.measure(buffers.outputs(), outputs, pos, frames, buffers.interleaved());
    writer.write(buffers.interleaved(), keep);
    if (recorder) {
      const auto inputFrames =
          static_cast<int>(std::clamp<std::int64_t>(inputLength - pos, 0, keep));
      recorder->addBlock(pos, keep, buffers.input(), inputFrames, buffers.outputs(), outputs);
    }
    pos += keep;
    progress.update(pos);
  }
  host.switchOff();
  summary.wallSeconds = secondsSince(start);
  summary.frames = writer.framesWritten();
  summary.sampleRate = rate;
  summary.channels = outputs;
  summary.peak = meter.peak();
  summary.clipped = meter.clipped();
  summary.midiDelivered = messages.empty() || host.wantsMidi();

  if (recorder) {
    drawPlot(recorder->finish(summary.frames, plotTitle(options)), plotFile->takeDescriptor(),
             options.plot);
  }
  writer.commit();
  if (plotFile) plotFile->commit();
  return summary;
}

std::string describe(const RenderOptions& options, const RenderSummary& summary) {
  const double seconds = static_cast<double>(summary.frames) / summary.sampleRate;
  const double peakDb = summary.peak > 0.0f ? 20.0 * std::log10(summary.peak) : -INFINITY;
  const double speed = summary.wallSeconds > 0.0 ? seconds / summary.wallSeconds : INFINITY;
  char text[512];
  std::snprintf(text, sizeof text,
                "%s: %.2f s at %d Hz, %d channel%s, %s; peak %.1f dBFS%s; %.0fx real time",
                options.output.c_str(), seconds, summary.sampleRate, summary.channels,
                summary.channels == 1 ? "" : "s", describe(options.format), peakDb,
                summary.clipped > 0 ? " (clipped)" : "", speed);
  std::string line = text;
  if (!options.plot.empty()) line += "; picture " + options.plot;
  return line;
}

}  // namespace morvel
