/*
 * Renders MIDI and input audio through a plug-in into an audio file, with an optional picture.
 * render gathers the material from a MIDI file, an input file or the built-in demo, turns MIDI
 * ticks into absolute samples, and opens and checks the plug-in. It then runs a block loop that
 * feeds input and each block's messages, interleaves the output for the writer, and tracks peak,
 * clipping and trailing silence. When a picture is asked for, envelopes, note spans and chosen
 * single cycles are gathered alongside. Both outputs are committed only after the loop, and
 * interruptRender raises a flag the loop polls before each block.
 */
#include "programs/render.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>

#include "programs/demo.h"
#include "programs/plot.h"
#include "programs/render_error.h"
#include "programs/render_plugin.h"
#include "programs/smf.h"

namespace morvel {
namespace {

// Parameter indices that --dynamics and --decay set; each is checked against numParams before the
// plug-in starts.
constexpr int kDynamicsParameter = 0;
constexpr int kDecayParameter = 1;
// Plug-ins declaring more outputs are refused before any buffers are sized.
constexpr int kMaxOutputs = 64;
constexpr int kPlotColumns = 4000;          // envelope points over the whole render
constexpr int kPlotCycles = 6;              // single cycles drawn
constexpr double kCycleSettle = 0.08;       // seconds after a note starts before a cycle is taken
constexpr double kCyclePeriods = 2.5;       // periods captured around each cycle
constexpr std::size_t kInputWindow = 2048;  // input samples searched for a period
// Shortest and longest period in samples that estimatePeriod may answer for an input window.
constexpr int kShortestInputPeriod = 16;
constexpr int kLongestInputPeriod = 800;
// Seconds before the bar first appears, then the least time between redraws.
constexpr double kProgressDelay = 1.0;
constexpr double kProgressInterval = 0.1;

// A sig_atomic_t, so interruptRender may set it from a signal handler; it is read only between
// blocks.
volatile std::sig_atomic_t interrupted = 0;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Equal temperament with note 69 at 440 Hz; e.g. note 81 gives 880 Hz and note 57 gives 220 Hz.
double noteFrequency(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// A one-line bar on stderr, shown once a render has taken a second.
class ProgressBar {
public:
  // Drawn only when asked for and stderr is a terminal, so redirected logs get no carriage-return
  // lines.
  ProgressBar(bool enabled, std::int64_t total, int sampleRate)
      : enabled_(enabled && ::isatty(STDERR_FILENO)), total_(total), rate_(sampleRate) {}

  void update(std::int64_t done) {
    if (!enabled_) return;
    const double elapsed = secondsSince(start_);
    // Renders shorter than kProgressDelay never show the bar.
    if (elapsed < kProgressDelay || elapsed - lastDrawn_ < kProgressInterval) return;
    lastDrawn_ = elapsed;
    constexpr int kWidth = 30;
    const double share = std::min(1.0, static_cast<double>(done) / static_cast<double>(total_));
    const int filled = static_cast<int>(share * kWidth);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    // Seconds of audio per wall second; e.g. 480000 frames at 48000 Hz after 2 s gives 5.0x.
    const double speed = static_cast<double>(done) / rate_ / elapsed;
    std::fprintf(stderr, "\r[%s] %3d%%  %d:%02d elapsed  %.1fx real time", bar,
                 static_cast<int>(share * 100), static_cast<int>(elapsed) / 60,
                 static_cast<int>(elapsed) % 60, speed);
    std::fflush(stderr);
    shown_ = true;
  }
  ~ProgressBar() {
    // "\r\033[K" returns to the line start and clears it, leaving no bar behind the program's next
    // output.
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

// Notes from the MIDI messages: each note-off (or note-on with velocity 0)
// ends the earliest open note of its channel and number.
std::vector<PlotNote> pairNotes(const std::vector<MidiMessage>& messages, std::int64_t end) {
  std::vector<PlotNote> notes;
  // E.g. channel 2, note 60 gives key 316. Each list keeps start order, so overlapping equal notes
  // end first-in, first-out.
  std::map<int, std::vector<std::size_t>> open;  // channel * 128 + note -> indices
  for (const MidiMessage& m : messages) {
    const int kind = m.bytes[0] & 0xF0;
    if (kind != 0x80 && kind != 0x90) continue;
    const int key = (m.bytes[0] & 0x0F) * 128 + m.bytes[1];
    // A note-on with velocity 0 falls to the else branch as a note-off. An off with no open note
    // is ignored, and a note never ended keeps `end`.
    if (kind == 0x90 && m.bytes[2] > 0) {
      open[key].push_back(notes.size());
      notes.push_back({m.sample, end, m.bytes[1], m.bytes[2]});
    } else if (auto it = open.find(key); it != open.end() && !it->second.empty()) {
      notes[it->second.front()].end = m.sample;
      it->second.erase(it->second.begin());
    }
  }
  return notes;
}

// Moments spread over the render at which one note alone is held (or, if
// there are none, the lowest of several), each with a stretch of output to
// capture.
std::vector<PlotCycle> chooseCycles(const std::vector<PlotNote>& notes, std::int64_t length,
                                    int sampleRate) {
  struct Span {
    std::int64_t start, end;
    int note;
  };
  // Sweep the note boundaries for stretches with exactly one note held.
  std::vector<std::pair<std::int64_t, int>> edges;  // sample, +1/-1 with note
  for (std::size_t i = 0; i < notes.size(); ++i) {
    // Indices are offset by one so note 0 still carries a sign: starts are +(i+1) and ends -(i+1).
    edges.push_back({notes[i].start, static_cast<int>(i) + 1});
    edges.push_back({notes[i].end, -static_cast<int>(i) - 1});
  }
  // Pairs sort by sample, then by value, so at one sample the ends (negative) come before the
  // starts. A note ending where the next begins never counts as held together with it.
  std::sort(edges.begin(), edges.end());
  std::vector<Span> single;
  std::vector<Span> shared;
  std::vector<int> held;
  std::int64_t from = 0;
  for (const auto& [sample, change] : edges) {
    // The stretch since the previous edge is recorded with the notes held through it; zero-length
    // stretches are skipped by `sample > from`.
    if (sample > from && !held.empty()) {
      int lowest = 127;
      for (int i : held) lowest = std::min(lowest, notes[static_cast<std::size_t>(i)].note);
      (held.size() == 1 ? single : shared).push_back({from, sample, lowest});
    }
    from = sample;
    if (change > 0) {
      held.push_back(change - 1);
    } else {
      std::erase(held, -change - 1);
    }
  }
  // Stretches with one note held are preferred; only when there are none do chords serve, keyed by
  // their lowest note.
  const std::vector<Span>& spans = single.empty() ? shared : single;
  const auto settle = static_cast<std::int64_t>(kCycleSettle * sampleRate);

  std::vector<PlotCycle> cycles;
  for (int k = 0; k < kPlotCycles; ++k) {
    const auto target =
        static_cast<std::int64_t>((k + 0.5) / kPlotCycles * static_cast<double>(length));
    const Span* best = nullptr;
    std::int64_t bestMoment = 0;
    std::int64_t bestDistance = 0;
    for (const Span& s : spans) {
      const double period = sampleRate / noteFrequency(s.note);
      // Samples for kCyclePeriods periods plus 2; e.g. note 69 at 48000 Hz has a period of 109.09,
      // so ceil(272.7) + 2 = 275.
      const auto need = static_cast<std::int64_t>(std::ceil(kCyclePeriods * period)) + 2;
      // The settle time is capped at a third of the stretch, so short notes can still yield a
      // window.
      const std::int64_t first = s.start + std::min(settle, (s.end - s.start) / 3);
      const std::int64_t last = s.end - need;
      if (last < first) continue;
      // As late as the note allows, when earlier notes have faded most.
      const std::int64_t moment = last;
      const std::int64_t distance = std::abs(moment - target);
      if (!best || distance < bestDistance) {
        best = &s;
        bestMoment = moment;
        bestDistance = distance;
      }
    }
    // No stretch is long enough for a window, so later targets cannot find one either.
    if (!best) break;
    const double period = sampleRate / noteFrequency(best->note);
    const bool repeat = std::any_of(cycles.begin(), cycles.end(), [&](const PlotCycle& c) {
      // A moment within sampleRate / 20 samples (50 ms) of one already chosen is skipped, so fewer
      // than kPlotCycles cycles may result.
      return std::abs(c.moment - bestMoment) < static_cast<std::int64_t>(sampleRate / 20);
    });
    if (repeat) continue;
    PlotCycle cycle;
    cycle.moment = bestMoment;
    cycle.note = best->note;
    cycle.period = period;
    // Sized exactly like `need`, so the window ends before the span does. The block loop fills it
    // from channel 0.
    cycle.samples.assign(static_cast<std::size_t>(std::ceil(kCyclePeriods * period)) + 2, 0.0f);
    cycles.push_back(std::move(cycle));
  }
  std::sort(cycles.begin(), cycles.end(),
            [](const PlotCycle& a, const PlotCycle& b) { return a.moment < b.moment; });
  return cycles;
}

// A sample's slot is index / bucket. New slots start from the first values seen, so min and max
// begin at real samples rather than zero.
void addToEnvelope(Envelope& envelope, int bucket, std::int64_t index, float low, float high) {
  const auto slot = static_cast<std::size_t>(index / bucket);
  if (slot >= envelope.low.size()) {
    envelope.low.resize(slot + 1, low);
    envelope.high.resize(slot + 1, high);
  }
  envelope.low[slot] = std::min(envelope.low[slot], low);
  envelope.high[slot] = std::max(envelope.high[slot], high);
}

SmfSong readSong(const std::string& path) {
  const std::vector<std::uint8_t> bytes = readWholeFile(path);
  SmfSong song;
  // An empty answer from parseSmf means the file parsed.
  if (std::string error = parseSmf(bytes.data(), bytes.size(), song); !error.empty()) {
    throw RenderError(kExitBadFile, path + ": " + error);
  }
  if (song.noteCount == 0) throw RenderError(kExitBadFile, path + ": MIDI file has no notes");
  return song;
}

}  // namespace

void interruptRender() { interrupted = 1; }

RenderSummary render(const RenderOptions& options) {
  RenderSummary summary;

  // Material: MIDI, input audio, or the demo's own.
  SmfSong song;
  if (!options.midi.empty()) song = readSong(options.midi);
  InputAudio input;
  if (!options.input.empty()) {
    input = readInputAudio(options.input);
  } else {
    // With no input file, the rate comes from the options, else the default.
    input.sampleRate = options.sampleRate > 0 ? options.sampleRate : kDefaultSampleRate;
  }
  const int rate = input.sampleRate;
  PlotData plot;
  if (options.demo) {
    // The demo replaces both the input (mono) and any song read from --midi.
    DemoMaterial demo = makeDemo(rate);
    for (auto& [sample, name] : demo.sections) plot.inputLabels.push_back({sample, name});
    input.samples = std::move(demo.input);
    input.channels = 1;
    if (std::string error = parseSmf(demo.midi.data(), demo.midi.size(), song); !error.empty()) {
      throw RenderError(kExitBadFile, "built-in demo melody: " + error);
    }
  }

  std::vector<MidiMessage> messages;
  messages.reserve(song.events.size());
  const SmfClock clock(song, rate);
  // Messages keep the order of song.events. The block loop walks them forward, and mainLength
  // takes the last one as the end of the MIDI.
  for (const SmfEvent& e : song.events) {
    MidiMessage m;
    m.sample = clock.sampleAt(e.tick);
    m.size = e.size;
    std::copy(e.bytes, e.bytes + 3, m.bytes);
    messages.push_back(m);
  }
  summary.notes = song.noteCount;

  // The plug-in.
  const std::unique_ptr<RenderPlugin> plugin = openRenderPlugin(options.plugin, options.lv2Uri);
  RenderPlugin& host = *plugin;
  // Only options that were given are checked, and before anything is started.
  for (const auto& [name, index, value] :
       {std::tuple{"--dynamics", kDynamicsParameter, options.dynamics},
        std::tuple{"--decay", kDecayParameter, options.decay}}) {
    if (value && index >= host.numParams()) {
      throw RenderError(kExitUsage, std::string(name) + ": the plug-in " + options.plugin +
                                        " has only " + std::to_string(host.numParams()) +
                                        " parameters");
    }
  }
  // Where the plug-in has no replacing call, the adding call is the only way to process.
  const bool adding = options.adding || !host.canReplacing();
  if (adding && !host.hasAddingCall()) {
    throw RenderError(kExitBadPlugin, options.plugin + ": the plug-in has no adding process call");
  }
  if (host.numOutputs() > kMaxOutputs) {
    throw RenderError(kExitBadPlugin, options.plugin + ": the plug-in declares " +
                                          std::to_string(host.numOutputs()) + " outputs");
  }
  // A negative input count is taken as none.
  const int inputs = std::max(0, host.numInputs());
  const int outputs = host.numOutputs();

  // Outputs, created under temporary names before any work.
  AudioWriter writer(options.output, options.format, outputs, rate);
  std::optional<PendingFile> plotFile;
  if (!options.plot.empty()) plotFile.emplace(options.plot);

  // The rate and block size come first, then the parameters, and switchOn last.
  host.start(rate, options.blockSize);
  if (options.dynamics) host.setParameter(kDynamicsParameter, *options.dynamics);
  if (options.decay) host.setParameter(kDecayParameter, *options.decay);
  host.switchOn();

  const auto inputLength = static_cast<std::int64_t>(input.samples.size());
  // E.g. 96000 input samples and a last message at sample 120000 give 120001; it is never below 1.
  const std::int64_t mainLength =
      std::max<std::int64_t>({1, inputLength, messages.empty() ? 0 : messages.back().sample + 1});
  // The tail is the most that is rendered past the main part; the loop may stop sooner once output
  // is silent.
  const std::int64_t total = mainLength + std::llround(options.tailSeconds * rate);
  const std::int64_t silenceNeeded =
      std::max<std::int64_t>(1, std::llround(kSilenceSeconds * rate));

  plot.sampleRate = rate;
  plot.inputLength = inputLength;
  // Ceiling of total / kPlotColumns; e.g. 1000001 samples give buckets of 251.
  plot.bucket =
      static_cast<int>(std::max<std::int64_t>(1, (total + kPlotColumns - 1) / kPlotColumns));
  if (plotFile) {
    plot.notes = pairNotes(messages, mainLength);
    plot.cycles = chooseCycles(plot.notes, mainLength, rate);
  }

  const auto block = static_cast<std::size_t>(options.blockSize);
  std::vector<std::vector<float>> inputBuffers(static_cast<std::size_t>(inputs),
                                               std::vector<float>(block));
  std::vector<std::vector<float>> outputBuffers(static_cast<std::size_t>(outputs),
                                                std::vector<float>(block));
  std::vector<float*> inputPointers;
  std::vector<float*> outputPointers;
  for (auto& b : inputBuffers) inputPointers.push_back(b.data());
  for (auto& b : outputBuffers) outputPointers.push_back(b.data());
  // A plug-in that reads an input pointer it has not declared gets silence.
  std::vector<float> spare(block, 0.0f);
  if (inputPointers.empty()) inputPointers.push_back(spare.data());
  // Frame-major layout: channel c of frame i sits at i * outputs + c.
  std::vector<float> interleaved(block * static_cast<std::size_t>(outputs));

  // Only integer formats count clipping; float output keeps values past 1.
  const bool integerFormat = options.format != OutputFormat::kFloat;
  ProgressBar progress(options.progress, total, rate);
  const Clock::time_point start = Clock::now();
  std::int64_t silentRun = 0;
  std::size_t nextMessage = 0;
  std::int64_t pos = 0;
  bool cut = false;
  while (pos < total && !cut) {
    if (interrupted)
      throw RenderError(kExitInterrupted, options.output + ": interrupted, not written");
    auto frames = static_cast<int>(std::min<std::int64_t>(options.blockSize, total - pos));

    // The block's MIDI; a block with more messages than one list holds ends
    // early, at the first message that does not fit.
    std::size_t last = nextMessage;
    while (last < messages.size() && messages[last].sample < pos + frames) ++last;
    // E.g. pos 0, with more than 4096 messages in the block and message 4096 at sample 300: the
    // block shrinks to 300 frames and that message opens the next block. When it falls on pos
    // itself, the block cannot shrink.
    if (last - nextMessage > static_cast<std::size_t>(kMaxEventsPerCall)) {
      last = nextMessage + kMaxEventsPerCall;
      if (messages[last].sample > pos) frames = static_cast<int>(messages[last].sample - pos);
    }
    host.sendMidi(messages.data() + nextMessage, static_cast<int>(last - nextMessage), pos);
    nextMessage = last;
    // More messages at one sample than a list holds: the rest are dropped.
    while (nextMessage < messages.size() && messages[nextMessage].sample < pos + frames) {
      ++nextMessage;
    }

    // Every input buffer receives the same samples, input.samples[t], and silence past the input's
    // end.
    for (auto& buffer : inputBuffers) {
      for (int i = 0; i < frames; ++i) {
        const std::int64_t t = pos + i;
        buffer[static_cast<std::size_t>(i)] =
            t < inputLength ? input.samples[static_cast<std::size_t>(t)] : 0.0f;
      }
    }
    // The adding call sums into the outputs, so they must start at zero.
    if (adding) {
      for (auto& buffer : outputBuffers) std::fill(buffer.begin(), buffer.end(), 0.0f);
    }
    host.process(inputPointers.data(), outputPointers.data(), frames, adding);

    int keep = frames;
    for (int i = 0; i < frames; ++i) {
      const std::int64_t t = pos + i;
      // The render stops only past the main part, and once silenceNeeded silent samples in a row
      // have been seen. The run also counts samples before mainLength, so an ending that is
      // already silent cuts the tail at once.
      if (t >= mainLength && silentRun >= silenceNeeded) {
        keep = i;
        cut = true;
        break;
      }
      float loudest = 0.0f;
      float low = 0.0f;
      float high = 0.0f;
      for (int c = 0; c < outputs; ++c) {
        const float v = outputBuffers[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)];
        interleaved[static_cast<std::size_t>(i * outputs + c)] = v;
        loudest = std::max(loudest, std::fabs(v));
        // Lowest and highest value across channels at this sample, for the output envelope.
        low = c == 0 ? v : std::min(low, v);
        high = c == 0 ? v : std::max(high, v);
        // Counts each over-range sample on each channel.
        if (integerFormat && std::fabs(v) > 1.0f) ++summary.clipped;
      }
      summary.peak = std::max(summary.peak, loudest);
      silentRun = loudest <= kSilenceLevel ? silentRun + 1 : 0;
      if (plotFile) addToEnvelope(plot.output, plot.bucket, t, low, high);
    }
    // Only the kept frames reach the file; samples after a cut are dropped.
    writer.write(interleaved.data(), keep);
    if (plotFile) {
      for (PlotCycle& cycle : plot.cycles) {
        for (int i = 0; i < keep; ++i) {
          // Offset of this sample into the cycle's window; output outside the window is ignored.
          const std::int64_t at = pos + i - cycle.moment;
          if (at >= 0 && at < static_cast<std::int64_t>(cycle.samples.size())) {
            cycle.samples[static_cast<std::size_t>(at)] =
                outputBuffers[0][static_cast<std::size_t>(i)];
          }
        }
      }
    }
    // After a cut, keep is below frames and `cut` ends the loop.
    pos += keep;
    progress.update(pos);
  }
  host.switchOff();
  summary.wallSeconds = secondsSince(start);
  summary.frames = writer.framesWritten();
  summary.sampleRate = rate;
  summary.channels = outputs;
  // True when there was no MIDI to deliver; otherwise it depends on the plug-in taking MIDI.
  summary.midiDelivered = messages.empty() || host.wantsMidi();

  if (plotFile) {
    plot.length = summary.frames;
    // The input envelope covers the whole input, built once the loop is over.
    for (std::int64_t t = 0; t < inputLength; ++t) {
      const float v = input.samples[static_cast<std::size_t>(t)];
      addToEnvelope(plot.input, plot.bucket, t, v, v);
    }
    for (PlotCycle& cycle : plot.cycles) {
      // The window starts at the cycle's moment, clamped to the input's end, so a cycle past the
      // input gets an empty window.
      const auto from = static_cast<std::size_t>(std::min(cycle.moment, inputLength));
      const std::size_t to = std::min(input.samples.size(), from + kInputWindow);
      cycle.input.assign(input.samples.begin() + static_cast<std::ptrdiff_t>(from),
                         input.samples.begin() + static_cast<std::ptrdiff_t>(to));
      cycle.inputPeriod = estimatePeriod(cycle.input.data(), static_cast<int>(cycle.input.size()),
                                         kShortestInputPeriod, kLongestInputPeriod);
    }
    plot.title = options.demo
                     ? "Built-in demo"
                     : (options.input.empty() ? std::string("(no input)") : options.input) +
                           (options.midi.empty() ? "" : "  +  " + options.midi);
    drawPlot(plot, plotFile->takeDescriptor(), options.plot);
  }
  // The audio is committed before the plot, and both only after the picture is drawn.
  writer.commit();
  if (plotFile) plotFile->commit();
  return summary;
}

std::string describe(const RenderOptions& options, const RenderSummary& summary) {
  const double seconds = static_cast<double>(summary.frames) / summary.sampleRate;
  // E.g. a peak of 0.5 gives -6.0 dBFS; pure silence prints as -inf.
  const double peakDb = summary.peak > 0.0f ? 20.0 * std::log10(summary.peak) : -INFINITY;
  // A zero wall time reports infinite speed.
  const double speed = summary.wallSeconds > 0.0 ? seconds / summary.wallSeconds : INFINITY;
  char text[512];
  // Output beyond 511 characters is cut off by snprintf.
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
