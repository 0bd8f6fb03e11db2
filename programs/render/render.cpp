// SPDX-License-Identifier: ISC
#include "programs/render/render.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>

#include "instrument/midi_bytes.h"
#include "programs/common/render_error.h"
#include "programs/media/audio_format.h"
#include "programs/media/demo.h"
#include "programs/media/resample.h"
#include "programs/media/smf.h"
#include "programs/media/table_file.h"
#include "programs/plugin_hosting/render_plugin.h"
#include "programs/render/plot.h"
#include "programs/render/plot_recorder.h"

namespace morvel {
namespace {

constexpr int kMaxOutputs = 64;
constexpr std::size_t kSpoolFrames = 8192;  // frames read back at a time for --normalize
constexpr double kProgressDelay = 1.0;
constexpr double kProgressInterval = 0.1;

volatile std::sig_atomic_t interruptSignal = 0;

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
    if (!enabled_) {
      return;
    }
    const double elapsed = secondsSince(start_);
    if (elapsed < kProgressDelay || elapsed - lastDrawn_ < kProgressInterval) {
      return;
    }
    lastDrawn_ = elapsed;
    constexpr int kWidth = 30;
    const double share = std::min(1.0, static_cast<double>(done) / static_cast<double>(total_));
    const int filled = static_cast<int>(share * kWidth);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) {
      bar[i] = i < filled ? '#' : '.';
    }
    bar[kWidth] = '\0';
    const double speed = static_cast<double>(done) / rate_ / elapsed;
    std::fprintf(stderr, "\r[%s] %3d%%  %d:%02d elapsed  %.1fx real time", bar,
                 static_cast<int>(share * 100), static_cast<int>(elapsed) / 60,
                 static_cast<int>(elapsed) % 60, speed);
    std::fflush(stderr);
    shown_ = true;
  }
  ~ProgressBar() {
    if (shown_) {
      std::fprintf(stderr, "\r\033[K");
    }
  }

private:
  bool enabled_;
  std::int64_t total_;
  double rate_;
  Clock::time_point start_ = Clock::now();
  double lastDrawn_ = 0.0;
  bool shown_ = false;
};

// Stops the render once a signal has asked for it; a regular file is then
// left as it was.
void checkInterrupted(const RenderOptions& options) {
  if (interruptSignal == 0) {
    return;
  }
  const int signal = interruptSignal;
  throw RenderError(kExitSignalBase + signal,
                    displayName(options.output, true) + ": interrupted by signal " +
                        std::to_string(signal) +
                        (options.outputTarget.kind == OutputKind::kFile ? ", not written" : ""));
}

int channelOf(const std::uint8_t* bytes) { return bytes[0] & midi::kChannelMask; }
bool isNoteOn(const std::uint8_t* bytes) {
  return (bytes[0] & midi::kStatusMask) == midi::kNoteOn && bytes[2] > 0;
}

std::string channelList(ChannelSet channels) {
  std::string list;
  for (int c = 0; c < midi::kChannels; ++c) {
    if (channels & (1u << c)) {
      list += (list.empty() ? "" : ", ") + std::to_string(c + 1);
    }
  }
  return list;
}

SmfSong readSong(const std::string& path, ChannelSet channels) {
  const std::string name = displayName(path, false);
  const std::vector<std::uint8_t> bytes = readWholeFile(path);
  SmfSong song;
  if (std::string error = parseSmf(bytes.data(), bytes.size(), song); !error.empty()) {
    throw RenderError(kExitBadFile, name + ": " + error);
  }
  if (song.noteCount == 0) {
    throw RenderError(kExitBadFile, name + ": MIDI file has no notes");
  }
  if (channels != kAllChannels) {
    ChannelSet withNotes = 0;
    for (const SmfEvent& e : song.events) {
      if (isNoteOn(e.bytes)) {
        withNotes = static_cast<ChannelSet>(withNotes | 1u << channelOf(e.bytes));
      }
    }
    std::erase_if(song.events,
                  [&](const SmfEvent& e) { return (channels & (1u << channelOf(e.bytes))) == 0; });
    song.noteCount =
        static_cast<int>(std::count_if(song.events.begin(), song.events.end(),
                                       [](const SmfEvent& e) { return isNoteOn(e.bytes); }));
    if (song.noteCount == 0) {
      throw RenderError(kExitBadFile, name + ": no notes on MIDI channel " + channelList(channels) +
                                          " (the file has notes on channel " +
                                          channelList(withNotes) + ")");
    }
  }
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
  if (!options.midi.empty()) {
    m.song = readSong(options.midi, options.channels);
  }
  if (!options.input.empty()) {
    m.input = readInputAudio(options.input);
    // --rate plays the input at another rate than its own.
    if (options.sampleRate > 0 && options.sampleRate != m.input.sampleRate) {
      m.input.samples = resample(m.input.samples, m.input.sampleRate, options.sampleRate);
      m.input.sampleRate = options.sampleRate;
    }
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
std::vector<MidiMessage> scheduleMessages(const SmfSong& song, const SmfClock& clock) {
  std::vector<MidiMessage> messages;
  messages.reserve(song.events.size());
  for (const SmfEvent& e : song.events) {
    MidiMessage m;
    m.sample = clock.sampleAt(e.tick);
    m.size = e.size;
    std::copy(e.bytes, e.bytes + 3, m.bytes);
    messages.push_back(m);
  }
  return messages;
}

// Notes that are still held when the song ends: a note-on without its
// note-off (or a note-on of velocity 0, or All Notes Off or All Sound Off
// on its channel). Answers how many, and the first of them.
struct HeldNotes {
  int count = 0;
  MidiMessage first;
};

HeldNotes notesHeldAtEnd(const std::vector<MidiMessage>& messages) {
  std::vector<std::vector<const MidiMessage*>> open(midi::kChannels * midi::kKeys);
  for (const MidiMessage& m : messages) {
    const unsigned kind = m.bytes[0] & midi::kStatusMask;
    const int channel = channelOf(m.bytes);
    if (kind == midi::kControlChange &&
        (m.bytes[1] == midi::kAllSoundOff || m.bytes[1] == midi::kAllNotesOff)) {
      for (int note = 0; note < midi::kKeys; ++note) {
        open[static_cast<std::size_t>(channel * midi::kKeys + note)].clear();
      }
      continue;
    }
    if (kind != midi::kNoteOff && kind != midi::kNoteOn) {
      continue;
    }
    auto& held = open[static_cast<std::size_t>(channel * midi::kKeys + m.bytes[1])];
    if (isNoteOn(m.bytes)) {
      held.push_back(&m);
    } else if (!held.empty()) {
      held.erase(held.begin());
    }
  }
  HeldNotes result;
  for (const auto& held : open) {
    for (const MidiMessage* m : held) {
      if (result.count++ == 0 || m->sample < result.first.sample) {
        result.first = *m;
      }
    }
  }
  return result;
}

std::string noteName(int note) {
  static const char* names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  return std::string(names[note % 12]) + std::to_string(note / 12 - 1);
}

std::string secondsText(std::int64_t samples, int rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(samples) / rate);
  return text;
}

// Refuses settings the plug-in cannot take; answers whether the render uses
// the adding call.
bool checkPlugin(const RenderPlugin& host, const RenderOptions& options) {
  for (const ParameterSetting& p : options.parameters) {
    if (p.index >= host.numParams()) {
      throw RenderError(kExitUsage, p.option + ": the plug-in " + options.plugin + " has only " +
                                        std::to_string(host.numParams()) + " parameters");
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
    for (auto& b : inputs_) {
      inputPointers_.push_back(b.data());
    }
    for (auto& b : outputs_) {
      outputPointers_.push_back(b.data());
    }
    // A plug-in that reads an input pointer it has not declared gets silence.
    if (inputPointers_.empty()) {
      inputPointers_.push_back(spare_.data());
    }
  }

  // Every input channel gets `frames` samples of the input from `start`:
  // the input once and silence after it, or with `loopUntil` the input
  // over and over until that sample.
  void feedInput(const std::vector<float>& input, std::int64_t start, int frames,
                 std::int64_t loopUntil) {
    const auto length = static_cast<std::int64_t>(input.size());
    for (auto& buffer : inputs_) {
      for (int i = 0; i < frames; ++i) {
        std::int64_t t = start + i;
        if (length > 0 && t >= length && t < loopUntil) {
          t %= length;
        }
        buffer[static_cast<std::size_t>(i)] =
            t < length ? input[static_cast<std::size_t>(t)] : 0.0f;
      }
    }
  }
  void clearOutputs() {
    for (auto& buffer : outputs_) {
      std::fill(buffer.begin(), buffer.end(), 0.0f);
    }
  }
  // Interleaves `frames` output frames, each sample times `gain`.
  float* interleave(int frames, float gain) {
    const auto channels = outputs_.size();
    for (std::size_t c = 0; c < channels; ++c) {
      const float* from = outputs_[c].data();
      for (int i = 0; i < frames; ++i) {
        const float v = from[i];
        interleaved_[static_cast<std::size_t>(i) * channels + c] = gain == 1.0f ? v : v * gain;
      }
    }
    return interleaved_.data();
  }

  float** inputs() { return inputPointers_.data(); }
  float** outputs() { return outputPointers_.data(); }
  const float* input() const { return inputPointers_[0]; }
  const float* const* outputs() const { return outputPointers_.data(); }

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
int sendBlockMidi(RenderPlugin& host, const std::vector<MidiMessage>& messages, std::size_t& next,
                  std::int64_t pos, int frames) {
  std::size_t last = next;
  while (last < messages.size() && messages[last].sample < pos + frames) {
    ++last;
  }
  if (last - next > static_cast<std::size_t>(kMaxEventsPerCall)) {
    last = next + kMaxEventsPerCall;
    if (messages[last].sample > pos) {
      frames = static_cast<int>(messages[last].sample - pos);
    }
  }
  host.sendMidi(messages.data() + next, static_cast<int>(last - next), pos);
  next = last;
  // More messages at one sample than a list holds: the rest are dropped.
  while (next < messages.size() && messages[next].sample < pos + frames) {
    ++next;
  }
  return frames;
}

// Ends the release tail once the plug-in's output has been silent for
// `silenceNeeded` samples after `mainLength`.
class TailCutter {
public:
  TailCutter(std::int64_t mainLength, std::int64_t silenceNeeded)
      : mainLength_(mainLength), silenceNeeded_(silenceNeeded) {}

  // How many of the block's frames from `start` belong to the render.
  int keep(const float* const* outputs, int channels, std::int64_t start, int frames) {
    for (int i = 0; i < frames; ++i) {
      if (start + i >= mainLength_ && silentRun_ >= silenceNeeded_) {
        ended_ = true;
        return i;
      }
      float loudest = 0.0f;
      for (int c = 0; c < channels; ++c) {
        loudest = std::max(loudest, std::fabs(outputs[c][i]));
      }
      silentRun_ = loudest <= kSilenceLevel ? silentRun_ + 1 : 0;
    }
    return frames;
  }
  bool ended() const { return ended_; }

private:
  std::int64_t mainLength_;
  std::int64_t silenceNeeded_;
  std::int64_t silentRun_ = 0;
  bool ended_ = false;
};

// Peak and the count of samples beyond full scale.
struct LevelMeter {
  float peak = 0.0f;
  std::int64_t over = 0;
  void measure(const float* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const float magnitude = std::fabs(samples[i]);
      peak = std::max(peak, magnitude);
      if (magnitude > 1.0f) {
        ++over;
      }
    }
  }
};

// The render's output on its way to the file: written block by block with
// the gain applied, or, to normalise, held in a temporary file until the
// peak is known and then scaled and written.
class OutputStage {
public:
  OutputStage(AudioWriter& writer, int channels, float gain, std::optional<double> normalizeDbfs)
      : writer_(writer),
        channels_(static_cast<std::size_t>(channels)),
        gain_(gain),
        normalize_(normalizeDbfs) {
    if (normalize_) {
      spool_ = std::tmpfile();
      if (!spool_) {
        throw RenderError(kExitBadFile, std::string("cannot make a temporary file to normalise "
                                                    "the render: ") +
                                            std::strerror(errno));
      }
    }
  }
  ~OutputStage() {
    if (spool_) {
      std::fclose(spool_);
    }
  }
  OutputStage(const OutputStage&) = delete;
  OutputStage& operator=(const OutputStage&) = delete;

  float blockGain() const { return normalize_ ? 1.0f : gain_; }

  void write(const float* interleaved, int frames) {
    const std::size_t count = static_cast<std::size_t>(frames) * channels_;
    meter_.measure(interleaved, count);
    if (spool_) {
      if (std::fwrite(interleaved, sizeof(float), count, spool_) != count) {
        spoolFailed();
      }
    } else {
      writer_.write(interleaved, frames);
    }
  }

  // Scales a held render to the asked peak and writes it; answers the
  // gain applied to everything written (1 when writing block by block).
  float finish(const RenderOptions& options) {
    if (!spool_) {
      return gain_;
    }
    const double target = magnitudeOf(*normalize_);
    float scale = 1.0f;
    if (meter_.peak >= kSilentPeak) {
      scale = static_cast<float>(target / meter_.peak);
      // Rounding must not lift the peak above the target.
      while (meter_.peak * scale > static_cast<float>(target)) {
        scale = std::nextafter(scale, 0.0f);
      }
    } else {
      warn("the render is silent: nothing to normalise");
    }
    std::rewind(spool_);
    std::vector<float> chunk(kSpoolFrames * channels_);
    meter_ = LevelMeter{};
    for (;;) {
      checkInterrupted(options);
      const std::size_t got = std::fread(chunk.data(), sizeof(float), chunk.size(), spool_);
      if (got == 0) {
        break;
      }
      for (std::size_t i = 0; i < got; ++i) {
        chunk[i] *= scale;
      }
      meter_.measure(chunk.data(), got);
      writer_.write(chunk.data(), static_cast<std::int64_t>(got / channels_));
    }
    if (std::ferror(spool_)) {
      spoolFailed();
    }
    return scale;
  }
  const LevelMeter& meter() const { return meter_; }

private:
  [[noreturn]] static void spoolFailed() {
    throw RenderError(kExitBadFile, std::string("cannot hold the render in a temporary file to "
                                                "normalise it: ") +
                                        std::strerror(errno));
  }
  AudioWriter& writer_;
  std::size_t channels_;
  float gain_;
  std::optional<double> normalize_;
  std::FILE* spool_ = nullptr;
  LevelMeter meter_;
};

std::string plotTitle(const RenderOptions& options) {
  if (options.demo) {
    return "Built-in demo";
  }
  return (options.input.empty() ? std::string("(no input)") : displayName(options.input, false)) +
         (options.midi.empty() ? "" : "  +  " + displayName(options.midi, false));
}

// Where the MIDI part of the render ends: the song's End of Track, and at
// least one sample past its last message.
std::int64_t songEnd(const SmfSong& song, const SmfClock& clock,
                     const std::vector<MidiMessage>& messages) {
  const std::int64_t end = clock.sampleAt(song.endTick);
  return messages.empty() ? end : std::max(end, messages.back().sample + 1);
}

// How long the render lasts and how the input fills it.
struct Span {
  std::int64_t main = 0;       // samples before the release tail
  std::int64_t total = 0;      // the most the render lasts
  std::int64_t loopUntil = 0;  // the input repeats until here (0: it plays once)
  std::int64_t inputEnd = 0;   // input is fed until here
};

// With a song: until the song's end, then the tail, whatever the input's
// length; without one: the input and the tail; with --length: exactly that.
Span planSpan(const RenderOptions& options, const SmfSong& song, const SmfClock& clock,
              const std::vector<MidiMessage>& messages, std::int64_t inputLength, int rate) {
  const bool hasSong = !options.midi.empty() || options.demo;
  Span span;
  span.main = std::max<std::int64_t>(1, hasSong ? songEnd(song, clock, messages) : inputLength);
  span.total = span.main + std::llround(options.tailSeconds * rate);
  if (options.lengthSeconds) {
    span.total = std::max<std::int64_t>(1, std::llround(*options.lengthSeconds * rate));
    span.main = span.total;
  }
  span.loopUntil = options.loopInput ? span.main : 0;
  span.inputEnd = options.loopInput ? std::max(span.main, inputLength) : inputLength;
  return span;
}

// Warnings about what a user would not expect to hear.
void warnOfSurprises(const RenderOptions& options, const RenderPlugin& host,
                     const std::vector<MidiMessage>& messages, int rate) {
  if (!options.input.empty() && host.numInputs() < 1) {
    warn(options.plugin + " has no audio input: the input " + displayName(options.input, false) +
         " is ignored");
  }
  if (!options.input.empty() && options.midi.empty()) {
    warn("--input without --midi: no notes are played, so the render is silent");
  }
  if (const HeldNotes held = notesHeldAtEnd(messages); held.count > 0) {
    warn(std::to_string(held.count) + (held.count == 1 ? " note is" : " notes are") +
         " still held when the MIDI ends (first " + noteName(held.first.bytes[1]) + " on channel " +
         std::to_string(channelOf(held.first.bytes) + 1) + " at " +
         secondsText(held.first.sample, rate) + "): the render ends while " +
         (held.count == 1 ? "it sounds" : "they sound") + ", with a click");
  }
}

// Morvel's LV2 controls of steady drift, the gate and the capture; the user
// is told once what the VST 2 build means for the timbre. Answers the gate
// and the capture the plug-in plays with, or nothing when it is not Morvel.
struct TimbreInPlay {
  float gateDecibels;
  bool pitchCapture;
};
std::optional<TimbreInPlay> applyTimbreOptions(RenderPlugin& host, const RenderOptions& options) {
  const TimbreControls done =
      applyTimbreControls(host, {options.steadyDrift, options.gateDecibels, options.pitchCapture,
                                 options.followMilliseconds});
  if (done.morvel && !done.steady && options.steadyDrift) {
    std::fprintf(stderr, "morvel-render: note: %s %s\n", options.plugin.c_str(), kVstTimbreNote);
  }
  if (!done.gate && options.gateGiven) {
    warn("--gate: " + options.plugin + " has no gate; the setting is ignored");
  }
  if (!done.capture && options.captureGiven) {
    warn("--capture, --follow: " + options.plugin +
         " captures at the peaks only; the setting is ignored");
  }
  for (const std::string& option :
       applyVoiceControls(host, options.attackMilliseconds, options.bendRange)) {
    warn(option + ": " + options.plugin + " has no such control; the setting is ignored");
  }
  if (!done.morvel) {
    return std::nullopt;
  }
  return TimbreInPlay{done.gate ? options.gateDecibels : kGateOffDecibels,
                      done.capture && options.pitchCapture};
}

RenderSummary renderChecked(const RenderOptions& options);

// The kept timbre's options need Morvel's LV2 build: a hold control and a
// state that keeps the table.
void checkKeptTimbre(RenderPlugin& host, const RenderOptions& options) {
  const auto refuse = [&](const std::string& option, const char* lacks) {
    throw RenderError(kExitUsage, option + ": the plug-in " + options.plugin + " " + lacks +
                                      " (Morvel's LV2 build has it)");
  };
  if (options.holdAfterSeconds && host.controlInput(kHoldControl) == nullptr) {
    refuse("--hold-after", "has no hold");
  }
  for (const auto& [option, file] :
       {std::pair{"--table", &options.table}, std::pair{"--save-table", &options.saveTable}}) {
    if (!file->empty() && !host.keepsState()) {
      refuse(option, "keeps no wavetable");
    }
  }
}

}  // namespace

void interruptRender(int signal) { interruptSignal = signal; }

void warn(const std::string& text) {
  std::fprintf(stderr, "morvel-render: warning: %s\n", text.c_str());
}

RenderSummary render(const RenderOptions& given) {
  // Callers other than the command line may name the files only.
  RenderOptions options = given;
  if (options.outputTarget.name.empty()) {
    options.outputTarget = examineOutput(options.output);
  }
  if (options.format == 0) {
    options.format = chooseOutputFormat(options.outputTarget, "", Encoding::kDefault);
  }
  if (!options.plot.empty() && !options.plotTarget) {
    options.plotTarget = examineOutput(options.plot);
  }
  try {
    return renderChecked(options);
  } catch (const RenderError&) {
    // A call that failed because a signal cut it short (an open waiting
    // for a FIFO's reader, a write to a pipe whose reader left) ends as
    // interrupted.
    checkInterrupted(options);
    throw;
  }
}

namespace {

RenderSummary renderChecked(const RenderOptions& options) {
  RenderSummary summary;
  Material material = loadMaterial(options);
  const InputAudio& input = material.input;
  const int rate = input.sampleRate;
  const SmfClock clock(material.song, rate);
  const std::vector<MidiMessage> messages = scheduleMessages(material.song, clock);
  summary.notes = material.song.noteCount;

  const std::unique_ptr<RenderPlugin> plugin = openRenderPlugin(options.plugin, options.lv2Uri);
  RenderPlugin& host = *plugin;
  const bool adding = checkPlugin(host, options);
  checkKeptTimbre(host, options);
  std::vector<float> startTable;
  if (!options.table.empty()) {
    startTable = readTableFile(options.table);
  }
  const int outputs = host.numOutputs();
  warnOfSurprises(options, host, messages, rate);

  // Outputs, opened before any work (regular files under temporary names).
  AudioWriter writer(options.outputTarget, options.format, outputs, rate);
  std::optional<OutputFile> plotFile;
  if (options.plotTarget) {
    plotFile.emplace(*options.plotTarget);
  }

  host.start(rate, options.blockSize);
  for (const ParameterSetting& p : options.parameters) {
    host.setParameter(p.index, p.value);
  }
  const std::optional<TimbreInPlay> timbre = applyTimbreOptions(host, options);
  if (!startTable.empty() && !host.setTable(startTable)) {
    throw RenderError(kExitBadPlugin,
                      options.plugin + ": the plug-in refused the wavetable of " + options.table);
  }
  // Hold begins at this sample; blocks end there.
  const std::int64_t holdAt =
      options.holdAfterSeconds ? std::llround(*options.holdAfterSeconds * rate) : -1;
  std::optional<CaptureAnalysis> analysis;
  // Under hold nothing is captured: the summary looks at the input before it.
  if (timbre && !input.samples.empty() && options.holdAfterSeconds.value_or(1.0) > 0.0) {
    analysis.emplace(rate, timbre->gateDecibels, timbre->pitchCapture);
  }
  host.switchOn();

  const auto inputLength = static_cast<std::int64_t>(input.samples.size());
  const Span span = planSpan(options, material.song, clock, messages, inputLength, rate);
  const std::int64_t mainLength = span.main;
  const std::int64_t total = span.total;
  const std::int64_t silenceNeeded =
      std::max<std::int64_t>(1, std::llround(kSilenceSeconds * rate));

  std::optional<PlotRecorder> recorder;
  if (plotFile) {
    recorder.emplace(messages, mainLength, total, rate);
    for (const auto& [sample, name] : material.sections) {
      recorder->labelInput(sample, name);
    }
  }
  BlockBuffers buffers(std::max(0, host.numInputs()), outputs, options.blockSize);
  TailCutter tail(mainLength, silenceNeeded);
  OutputStage stage(writer, outputs, static_cast<float>(magnitudeOf(options.gainDb)),
                    options.normalizeDbfs);
  ProgressBar progress(options.progress, total, rate);
  const Clock::time_point start = Clock::now();
  std::size_t nextMessage = 0;
  std::int64_t pos = 0;
  while (pos < total && !tail.ended()) {
    checkInterrupted(options);
    std::int64_t limit = std::min<std::int64_t>(options.blockSize, total - pos);
    if (holdAt >= 0 && pos >= holdAt) {
      host.setControl(kHoldControl, 1.0f);
    } else if (holdAt >= 0) {
      limit = std::min(limit, holdAt - pos);
    }
    const int frames = sendBlockMidi(host, messages, nextMessage, pos, static_cast<int>(limit));
    buffers.feedInput(input.samples, pos, frames, span.loopUntil);
    if (adding) {
      buffers.clearOutputs();
    }
    host.process(buffers.inputs(), buffers.outputs(), frames, adding);

    const int keep =
        options.lengthSeconds ? frames : tail.keep(buffers.outputs(), outputs, pos, frames);
    stage.write(buffers.interleave(keep, stage.blockGain()), keep);
    if (recorder) {
      const auto inputFrames =
          static_cast<int>(std::clamp<std::int64_t>(span.inputEnd - pos, 0, keep));
      recorder->addBlock(pos, keep, buffers.input(), inputFrames, buffers.outputs(), outputs);
    }
    if (analysis) {
      const std::int64_t analysed = holdAt >= 0 ? std::min(span.inputEnd, holdAt) : span.inputEnd;
      analysis->add(buffers.input(),
                    static_cast<int>(std::clamp<std::int64_t>(analysed - pos, 0, keep)));
    }
    pos += keep;
    progress.update(pos);
  }
  host.switchOff();
  const float scale = stage.finish(options);
  if (options.normalizeDbfs && scale != 1.0f) {
    summary.normalized = decibels(scale);
  }
  summary.wallSeconds = secondsSince(start);
  summary.frames = writer.framesWritten();
  summary.sampleRate = rate;
  summary.channels = outputs;
  summary.peak = stage.meter().peak;
  summary.overFullScale = stage.meter().over;
  summary.keepsOverFullScale = keepsOverFullScale(options.format);
  summary.midiDelivered = messages.empty() || host.wantsMidi();
  if (analysis) {
    summary.capture = analysis->finish();
  }
  summary.heldFrom = options.holdAfterSeconds;

  if (recorder) {
    checkInterrupted(options);
    if (summary.capture) {
      recorder->markUncaptured(summary.capture->uncaptured);
    }
    drawPlot(recorder->finish(summary.frames, plotTitle(options), scale),
             plotFile->takeDescriptor(), displayName(options.plot, true));
  }
  checkInterrupted(options);
  writer.commit();
  if (plotFile) {
    plotFile->commit();
  }
  if (!options.saveTable.empty()) {
    const std::vector<float> table = host.table();
    if (table.empty()) {
      throw RenderError(kExitBadPlugin, options.plugin + ": the plug-in gave no wavetable to save");
    }
    writeTableFile(options.saveTable, table.data());
  }
  return summary;
}

}  // namespace

std::string describe(const RenderOptions& options, const RenderSummary& summary) {
  const double seconds = static_cast<double>(summary.frames) / summary.sampleRate;
  const double speed = summary.wallSeconds > 0.0 ? seconds / summary.wallSeconds : INFINITY;
  char text[512];
  std::snprintf(text, sizeof text, "%s: %.2f s at %d Hz, %d channel%s, %s; ",
                displayName(options.output, true).c_str(), seconds, summary.sampleRate,
                summary.channels, summary.channels == 1 ? "" : "s",
                describeFormat(options.format).c_str());
  std::string line = text;
  line += summary.peak >= kSilentPeak ? "peak " + describePeak(summary.peak) : "silent";
  if (summary.normalized) {
    std::snprintf(text, sizeof text, " (normalised by %+.1f dB)", *summary.normalized);
    line += text;
  }
  if (summary.peak >= kSilentPeak) {
    line += summary.overFullScale == 0
                ? std::string(", none over full scale")
                : ", " + std::to_string(summary.overFullScale) + " sample" +
                      (summary.overFullScale == 1 ? "" : "s") +
                      (summary.keepsOverFullScale ? " over full scale" : " clipped");
  }
  std::snprintf(text, sizeof text, "; %.0fx real time", speed);
  line += text;
  if (summary.heldFrom) {
    char held[64];
    std::snprintf(held, sizeof held, "; timbre held from %.3g s", *summary.heldFrom);
    line += held;
  }
  if (summary.capture) {
    line += "; " + summary.capture->describe();
  }
  if (!options.plot.empty()) {
    line += "; picture " + displayName(options.plot, true);
  }
  return line;
}

}  // namespace morvel
