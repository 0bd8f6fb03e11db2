/*
 * Drives a whole live run from the main thread. runLive() first checks everything that needs no
 * server (the plug-in's channels, process call and named parameters, the input audio, the
 * recording paths), then opens the session, sizes the recorders to the server's rate, starts the
 * plug-in and the recorders before activating the client, and polls until a signal, the server's
 * end or a failed recording. The anonymous helpers serve those checks; stopRun() only sets a flag
 * the poll loop reads. The ending order is fixed: the session closes before the plug-in is
 * switched off and freed, and the recordings finish last.
 */
#include "programs/live_run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "programs/audio_io.h"
#include "programs/demo.h"
#include "programs/input_loop.h"
#include "programs/live_session.h"
#include "programs/live_status.h"
#include "programs/plugin_host.h"
#include "programs/render_error.h"
#include "programs/ring_recorder.h"

namespace morvel {
namespace {

constexpr char kProduct[] = "morvel-live";
// At 50 ms a poll and 4 polls a status, the status line is redrawn about every 200 ms.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// The status line is redrawn (and the load sampled) every this many polls.
constexpr int kPollsPerStatus = 4;

// A volatile sig_atomic_t, so that stopRun() may write it from a signal handler while the loop
// reads it.
volatile std::sig_atomic_t stopRequested = 0;

// The plug-in loaded and checked against what morvel-live can play.
std::unique_ptr<PluginHost> loadPlugin(const LiveOptions& options) {
  auto host = std::make_unique<PluginHost>(options.plugin, kProduct);
  for (const auto& [what, count] :
       {std::pair{"inputs", host->numInputs()}, std::pair{"outputs", host->numOutputs()}}) {
    // LiveCycle::span keeps its channel pointers in arrays of kMaxLiveChannels, so wider plug-ins
    // are refused here.
    if (count > kMaxLiveChannels) {
      throw RenderError(kExitBadPlugin,
                        options.plugin + ": the plug-in has " + std::to_string(count) + " " + what +
                            "; morvel-live plays at most " + std::to_string(kMaxLiveChannels));
    }
  }
  if (!host->canReplacing() && !host->hasAddingCall()) {
    throw RenderError(kExitBadPlugin, options.plugin + ": the plug-in has no process call");
  }
  const auto needParameter = [&](const std::string& option, int index) {
    // Parameter indices start at 0, so an index equal to numParams() is already out of range.
    if (index >= host->numParams()) {
      throw RenderError(kExitUsage, option + ": the plug-in " + options.plugin + " has only " +
                                        std::to_string(host->numParams()) + " parameters");
    }
  };
  if (options.dynamics) {
    needParameter("--dynamics", kDynamicsParameter);
  }
  if (options.decay) {
    needParameter("--decay", kDecayParameter);
  }
  for (const ControllerMapping& m : options.controllers) {
    needParameter("--cc " + std::to_string(m.controller) + "=" + parameterName(m.parameter),
                  m.parameter);
  }
  // --record-input with a file input is not checked here, since that recording then has one
  // channel whatever the plug-in has (see inputChannels below).
  for (const auto& [option, given] :
       {std::pair{"--input", !options.inputPorts.empty()},
        std::pair{"--record-input", !options.recordInput.empty() && !options.fileInput()}}) {
    if (given && host->numInputs() < 1) {
      throw RenderError(kExitUsage, std::string(option) + ": the plug-in " + options.plugin +
                                        " has no audio input");
    }
  }
  return host;
}

std::optional<InputLoop> loadInput(const LiveOptions& options) {
  if (options.demoVoice) {
    // The demo voice wins over an input file when both are set.
    return InputLoop(makeDemo(kDemoVoiceRate).input, kDemoVoiceRate);
  }
  if (options.inputFile.empty()) {
    return std::nullopt;
  }
  InputAudio audio = readInputAudio(options.inputFile);
  return InputLoop(std::move(audio.samples), audio.sampleRate);
}

// Fails now, naming the file, if a recording could not be created there or
// has an extension of no known type. A device or a FIFO is not opened yet
// (a FIFO would wait for its reader).
void checkWritable(const std::string& path) {
  if (path.empty()) {
    return;
  }
  const OutputTarget target = examineOutput(path);
  recordingFormat(target);
  if (target.kind == OutputKind::kFile) {
    // Constructing an OutputFile is the check itself: it fails here, before the server is
    // contacted, instead of at the end of a run.
    OutputFile probe(target);
  }
}

std::unique_ptr<RingRecorder> recorder(const std::string& path, int channels, int rate) {
  if (path.empty()) {
    return nullptr;
  }
  return std::make_unique<RingRecorder>(path, channels, rate, kRecordingBufferSeconds);
}

// A rate of zero gives 0 seconds instead of a division by zero.
double seconds(std::int64_t frames, int rate) {
  return rate > 0 ? static_cast<double>(frames) / rate : 0.0;
}

}  // namespace

void stopRun() { stopRequested = 1; }

int runLive(const LiveOptions& options) {
  // Everything that can be checked without a server.
  std::unique_ptr<PluginHost> host = loadPlugin(options);
  std::optional<InputLoop> loop = loadInput(options);
  checkWritable(options.record);
  checkWritable(options.recordInput);

  // Declared before the session, so that on any way out the session stops
  // feeding them before they finish.
  std::unique_ptr<RingRecorder> outputRecording;
  std::unique_ptr<RingRecorder> inputRecording;
  LiveSession session(options.name);
  session.checkPorts(options);
  const int rate = session.sampleRate();
  // With a file input the input recording has one channel; otherwise one for each plug-in input.
  const int inputChannels = options.fileInput() ? 1 : host->numInputs();
  outputRecording = recorder(options.record, host->numOutputs(), rate);
  inputRecording = recorder(options.recordInput, inputChannels, rate);
  session.setUp(*host, options, loop ? &*loop : nullptr, outputRecording.get(),
                inputRecording.get());

  // Rate and block size come from the server; the options' parameters are set after start and
  // before switchOn.
  host->start(rate, session.blockSize());
  if (options.dynamics) {
    host->setParameter(kDynamicsParameter, *options.dynamics);
  }
  if (options.decay) {
    host->setParameter(kDecayParameter, *options.decay);
  }
  host->switchOn();
  // The recorders start before session.activate(), ahead of the first cycle.
  for (RingRecorder* r : {outputRecording.get(), inputRecording.get()}) {
    if (r) {
      r->start();
    }
  }
  session.activate();
  const std::vector<std::string> notes = session.connect(options);

  const bool terminal = !options.quiet && ::isatty(STDERR_FILENO);
  if (terminal) {
    for (const std::string& note : notes) {
      std::fprintf(stderr, "morvel-live: %s\n", note.c_str());
    }
  }
  // This notice is printed even with --quiet or when stderr is not a terminal.
  if (session.clientName() != options.name) {
    std::fprintf(stderr, "morvel-live: the name %s is taken; playing as %s\n", options.name.c_str(),
                 session.clientName().c_str());
  }

  // The main thread watches: signals, the server, the recordings, and the
  // status line.
  LiveSummary summary;
  double loadSum = 0.0;
  int loadCount = 0;
  bool drawn = false;
  const auto recordingFailed = [&] {
    return (outputRecording && outputRecording->failed()) ||
           (inputRecording && inputRecording->failed());
  };
  // poll starts at 1, so the first status comes on the fourth poll, about 200 ms in.
  for (int poll = 1; !stopRequested && !session.serverGone() && !recordingFailed(); ++poll) {
    std::this_thread::sleep_for(kPollInterval);
    if (poll % kPollsPerStatus != 0) {
      continue;
    }
    // Meters are taken, not read, so each status shows the peak since the previous one.
    const LiveMeters meters = session.takeMeters();
    LiveStatus status;
    status.inputPeak = meters.inputPeak;
    status.outputPeak = meters.outputPeak;
    status.notesHeld = meters.notesHeld;
    status.dspLoad = session.dspLoad();
    status.xruns = session.xruns();
    if (outputRecording) {
      status.recordedSeconds = seconds(outputRecording->framesWritten(), rate);
    }
    summary.outputPeak = std::max(summary.outputPeak, meters.outputPeak);
    summary.maxLoad = std::max(summary.maxLoad, status.dspLoad);
    loadSum += status.dspLoad;
    ++loadCount;
    if (terminal) {
      // \r returns to the start of the line and \033[K erases whatever a longer previous line
      // left.
      std::fprintf(stderr, "\r%s\033[K", statusLine(status).c_str());
      std::fflush(stderr);
      drawn = true;
    }
  }
  if (drawn) {
    std::fprintf(stderr, "\r\033[K");
  }

  // The end, in order: the client stopped and closed (no callback reaches
  // the plug-in after that), the plug-in off and closed, the recordings
  // complete.
  const bool serverGone = session.serverGone();
  const std::string reason = session.shutdownReason();
  session.close();
  // The peak of the last stretch after the final status is folded in once the client has stopped.
  summary.outputPeak = std::max(summary.outputPeak, session.takeMeters().outputPeak);
  summary.seconds = seconds(session.framesPlayed(), session.sampleRate());
  summary.sampleRate = session.sampleRate();
  summary.period = session.blockSize();
  summary.xruns = session.xruns();
  // The mean covers the sampled statuses only; a run shorter than one status interval leaves it at
  // 0.
  summary.meanLoad = loadCount > 0 ? static_cast<float>(loadSum / loadCount) : 0.0f;
  host->switchOff();
  host.reset();

  int status = serverGone ? kExitNoServer : kExitOk;
  if (serverGone) {
    std::fprintf(stderr, "morvel-live: the JACK server went away%s%s\n", reason.empty() ? "" : ": ",
                 reason.c_str());
  }
  for (RingRecorder* r : {outputRecording.get(), inputRecording.get()}) {
    if (!r) {
      continue;
    }
    try {
      // Each recorder is finished even when the other one failed.
      r->finish();
    } catch (const RenderError& error) {
      std::fprintf(stderr, "morvel-live: %s\n", error.what());
      // A failed recording only turns an otherwise clean exit into kExitBadFile; kExitNoServer is
      // kept.
      if (status == kExitOk) {
        status = kExitBadFile;
      }
    }
  }
  if (session.rateChangedWhileRecording()) {
    std::fprintf(stderr,
                 "morvel-live: warning: the server changed its sample rate while recording; "
                 "the recordings keep the rate of their start\n");
  }
  if (outputRecording) {
    summary.recording = outputRecording->path();
    summary.recordedSeconds = seconds(outputRecording->framesWritten(), rate);
    summary.droppedFrames = outputRecording->framesDropped();
  }
  if (inputRecording) {
    summary.inputRecording = inputRecording->path();
    summary.inputRecordedSeconds = seconds(inputRecording->framesWritten(), rate);
    summary.inputDroppedFrames = inputRecording->framesDropped();
  }
  if (!options.quiet) {
    std::printf("morvel-live: %s\n", summaryLine(summary).c_str());
  }
  return status;
}

}  // namespace morvel
