// SPDX-License-Identifier: ISC
#include "programs/live/live_run.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "instrument/cycle_synth.h"
#include "programs/common/render_error.h"
#include "programs/live/input_loop.h"
#include "programs/live/live_session.h"
#include "programs/live/live_status.h"
#include "programs/live/note_pattern.h"
#include "programs/live/ring_recorder.h"
#include "programs/live/terminal_keys.h"
#include "programs/media/audio_io.h"
#include "programs/media/demo.h"
#include "programs/media/output_file.h"
#include "programs/media/table_file.h"
#include "programs/plugin_hosting/render_plugin.h"

namespace morvel {
namespace {

// The program's name as passed to openRenderPlugin.
constexpr char kProduct[] = "morvel-live";
// The watch loop sleeps this long per poll. Keys and recordings are checked on every poll; with
// kPollsPerStatus at 4, the status line is redrawn every 200 ms.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// The status line is redrawn (and the load sampled) every this many polls.
constexpr int kPollsPerStatus = 4;

// Written by stopRun and read by the watch loop. A volatile std::sig_atomic_t is the type a signal
// handler may write with defined behaviour.
volatile std::sig_atomic_t stopRequested = 0;

// The plug-in loaded and checked against what morvel-live can play.
std::unique_ptr<RenderPlugin> loadPlugin(const LiveOptions& options) {
  std::unique_ptr<RenderPlugin> host = openRenderPlugin(options.plugin, false, kProduct);
  // Both counts are checked against kMaxLiveChannels (8), the most buffers LiveCycle handles. A
  // plug-in with 9 outputs fails with kExitBadPlugin before any server is contacted.
  for (const auto& [what, count] :
       {std::pair{"inputs", host->numInputs()}, std::pair{"outputs", host->numOutputs()}}) {
    if (count > kMaxLiveChannels) {
      throw RenderError(kExitBadPlugin,
                        options.plugin + ": the plug-in has " + std::to_string(count) + " " + what +
                            "; morvel-live plays at most " + std::to_string(kMaxLiveChannels));
    }
  }
  // Either call is enough: the adding call is used on cleared buffers when replacing is missing.
  if (!host->canReplacing() && !host->hasAddingCall()) {
    throw RenderError(kExitBadPlugin, options.plugin + ": the plug-in has no process call");
  }
  // A parameter index must be below numParams, so a one-parameter plug-in refuses --decay and --cc
  // N=decay. These are usage errors, not plug-in errors, because the option asks for more than the
  // plug-in has.
  const auto needParameter = [&](const std::string& option, int index) {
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
  if (options.holdAfterSeconds && host->controlInput(kHoldControl) == nullptr) {
    throw RenderError(kExitUsage, "--hold-after: the plug-in " + options.plugin +
                                      " has no hold (Morvel's LV2 build has it)");
  }
  for (const auto& [option, file] :
       {std::pair{"--table", &options.table}, std::pair{"--save-table", &options.saveTable}}) {
    if (!file->empty() && !host->keepsState()) {
      throw RenderError(kExitUsage, std::string(option) + ": the plug-in " + options.plugin +
                                        " keeps no wavetable (Morvel's LV2 build has it)");
    }
  }
  // --record-input counts only for a live input. With a file or the demo voice, the recording
  // takes the loop's single channel, so a plug-in with no audio input may still record it.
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

// The demo voice is tested first, though parseLiveCommand has already refused it together with
// --input-file. nullopt means the input is live.
std::optional<InputLoop> loadInput(const LiveOptions& options) {
  if (options.demoVoice) {
    return InputLoop(makeDemo(kDemoVoiceRate).input, kDemoVoiceRate);
  }
  if (options.inputFile.empty()) {
    return std::nullopt;
  }
  // Read before the server is opened, so an unreadable file fails with its own status and no JACK
  // client is left behind.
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
  const OutputTarget target = recordingTarget(path);
  // Called for its check of the extension; its result is not kept.
  recordingFormat(target);
  // Only a plain file is created to probe it. The probe is closed again at the end of this block,
  // when it goes out of scope.
  if (target.kind == OutputKind::kFile) {
    OutputFile probe(target);
  }
}

// nullptr stands for "no recording", and every later use of the two recorders tests for it.
std::unique_ptr<RingRecorder> recorder(const std::string& path, int channels, int rate,
                                       double seconds) {
  if (path.empty()) {
    return nullptr;
  }
  return std::make_unique<RingRecorder>(path, channels, rate, seconds);
}

// Guards against a zero rate: 96000 frames at 48000 Hz give 2.0 seconds.
double seconds(std::int64_t frames, int rate) {
  return rate > 0 ? static_cast<double>(frames) / rate : 0.0;
}

// Refuses recordings that would write over the input file or over each
// other under another name (./voice.wav and voice.wav, a link): the files
// are compared by device and inode, not by name.
void checkDistinctFiles(const LiveOptions& options) {
  for (const std::string* out : {&options.record, &options.recordInput}) {
    if (sameDestination(*out, options.inputFile)) {
      throw RenderError(kExitUsage,
                        options.inputFile + " would be overwritten by the recording " + *out);
    }
  }
  if (sameDestination(options.record, options.recordInput)) {
    throw RenderError(kExitUsage, "--record " + options.record + " and --record-input " +
                                      options.recordInput + " name the same file");
  }
}

// The files of a finished take, for the summary.
std::vector<TakeFile> takeFiles(const RingRecorder& recorder) {
  // An abandoned recorder reports no files, since its writer thread may still be changing them.
  std::vector<TakeFile> files;
  if (recorder.abandoned()) {
    return files;  // its writer may still touch them
  }
  for (const RingRecorder::File& f : recorder.files()) {
    files.push_back({f.path, seconds(f.frames, f.sampleRate), f.sampleRate});
  }
  return files;
}

// What the main thread has told about one recording so far.
struct RecordingWatch {
  // failureTold makes a failure be told once. lossTold makes losses be told as the growth since
  // the last message: drop counts of 100 and then 250 are told as 100 and then 150.
  RingRecorder* recorder = nullptr;
  bool failureTold = false;
  std::int64_t lossTold = 0;
};

// Writes the plug-in's wavetable to --save-table's file; answers what to
// tell, and sets `failed` when it could not.
std::string saveTable(RenderPlugin& host, const std::string& path, bool& failed) {
  // failed is set first so that every early return reports failure; it is cleared only after
  // writeTableFile returns without throwing.
  const std::vector<float> table = host.table();
  failed = true;
  if (table.empty()) {
    return "--save-table: the plug-in gave no wavetable to save";
  }
  try {
    writeTableFile(path, table.data());
  } catch (const RenderError& error) {
    return std::string("--save-table: ") + error.what();
  }
  failed = false;
  return "wavetable saved to " + path;
}

}  // namespace

// Only raises the flag; the watch loop sees it at its next poll, within about 50 ms.
void stopRun() { stopRequested = 1; }

bool stopRunRequested() { return stopRequested != 0; }

// Unblocks the stop signals on the calling thread only. runLive calls it after session.activate(),
// so threads started before then keep the mask the caller had.
void unblockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    sigaddset(&signals, s);
  }
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

// Steps in order: every check that needs no server; the session and its ports; the plug-in started
// at the server's rate with its settings; switchOn; the recorders started; activate; connect; the
// watch loop; then the shutdown steps in their own order.
int runLive(const LiveOptions& options) {
  // Everything that can be checked without a server.
  checkDistinctFiles(options);
  std::unique_ptr<RenderPlugin> host = loadPlugin(options);
  std::optional<InputLoop> loop = loadInput(options);
  checkWritable(options.record);
  checkWritable(options.recordInput);
  std::vector<float> startTable;
  if (!options.table.empty()) {
    startTable = readTableFile(options.table);
  }
  if (!options.saveTable.empty()) {
    // The --save-table path is examined now, so that a bad path fails before playing instead of at
    // the end.
    examineOutput(options.saveTable);
  }

  // Declared before the session, so that on any way out (an exception after
  // activate() included) the session stops feeding them before they finish
  // or are destroyed.
  std::unique_ptr<RingRecorder> outputRecording;
  std::unique_ptr<RingRecorder> inputRecording;
  std::optional<NotePattern> pattern;
  LiveSession session(options.name);
  session.checkPorts(options);
  const int rate = session.sampleRate();
  // A file or the demo voice feeds a single channel, whatever the plug-in's input count, and the
  // input recording is sized to match.
  const int inputChannels = options.fileInput() ? 1 : host->numInputs();
  outputRecording = recorder(options.record, host->numOutputs(), rate, options.recordBufferSeconds);
  inputRecording = recorder(options.recordInput, inputChannels, rate, options.recordBufferSeconds);
  if (options.demoNotes) {
    pattern.emplace();
  }
  session.setUp(*host, options, loop ? &*loop : nullptr, outputRecording.get(),
                inputRecording.get(), pattern ? &*pattern : nullptr);

  // The plug-in is started with the server's rate and largest block before any parameter or
  // control is applied. All of them are applied before switchOn.
  host->start(rate, session.largestBlock());
  if (options.dynamics) {
    host->setParameter(kDynamicsParameter, *options.dynamics);
  }
  if (options.decay) {
    host->setParameter(kDecayParameter, *options.decay);
  }
  // applyTimbreControls reports which timbre controls the plug-in has. The messages below speak
  // only of settings that were asked for and are missing.
  const TimbreControls timbre =
      applyTimbreControls(*host, {options.steadyDrift, options.gateDecibels, options.pitchCapture,
                                  options.followMilliseconds});
  // A note, not a warning: steadyDrift is true by default, so it appears even when the user asked
  // for nothing.
  if (timbre.morvel && !timbre.steady && options.steadyDrift) {
    std::fprintf(stderr, "morvel-live: note: %s %s\n", options.plugin.c_str(), kVstTimbreNote);
  }
  if (!timbre.gate && options.gateGiven) {
    std::fprintf(stderr, "morvel-live: warning: --gate: %s has no gate; the setting is ignored\n",
                 options.plugin.c_str());
  }
  if (!timbre.capture && options.captureGiven) {
    std::fprintf(stderr,
                 "morvel-live: warning: --capture, --follow: %s captures at the peaks only; the "
                 "setting is ignored\n",
                 options.plugin.c_str());
  }
  for (const std::string& option :
       applyVoiceControls(*host, options.attackMilliseconds, options.bendRange)) {
    std::fprintf(stderr,
                 "morvel-live: warning: %s: %s has no such control; the setting is ignored\n",
                 option.c_str(), options.plugin.c_str());
  }
  session.watchCapture(host->controlOutput(kPitchOutput), host->controlOutput(kGatedOutput),
                       host->controlOutput(kTooLowOutput));
  // The start table goes in before switchOn. A refusal counts as a plug-in fault, since
  // readTableFile already read the file.
  if (!startTable.empty() && !host->setTable(startTable)) {
    throw RenderError(kExitBadPlugin,
                      options.plugin + ": the plug-in refused the wavetable of " + options.table);
  }
  // -1 means no timed hold. For example, --hold-after 2.5 at 48000 Hz gives llround(120000.0),
  // that is 120000 frames.
  session.controlHold(
      host->controlInput(kHoldControl),
      options.holdAfterSeconds ? std::llround(*options.holdAfterSeconds * rate) : -1);
  // The plug-in is on and the recorders are running before activate(), so the first audio callback
  // finds everything ready.
  host->switchOn();
  for (RingRecorder* r : {outputRecording.get(), inputRecording.get()}) {
    if (r) {
      r->start();
    }
  }
  session.activate();
  unblockStopSignals();
  // Connections are made once the client is active; the hints it returns are printed below.
  const std::vector<std::string> notes = session.connect(options);

  // The status line is drawn only when not quiet and stderr is a terminal. The one-off messages
  // are printed either way.
  const bool terminal = !options.quiet && ::isatty(STDERR_FILENO);
  // Hints on the connections are printed wherever stderr goes: in a log, a
  // run that plays nothing for want of a MIDI source says why.
  for (const std::string& note : notes) {
    std::fprintf(stderr, "morvel-live: %s\n", note.c_str());
  }
  if (session.clientName() != options.name) {
    std::fprintf(stderr, "morvel-live: the name %s is taken; playing as %s\n", options.name.c_str(),
                 session.clientName().c_str());
  }

  // The main thread watches: signals, the server, the recordings, and the
  // status line. A recording that fails stops alone; playing goes on.
  LiveSummary summary;
  double loadSum = 0.0;
  int loadCount = 0;
  bool drawn = false;
  std::vector<RecordingWatch> watches;
  for (RingRecorder* r : {outputRecording.get(), inputRecording.get()}) {
    if (r) {
      watches.push_back({r});
    }
  }
  // Messages while playing go on a line of their own, above the status line.
  const auto tell = [&](const std::string& text) {
    // When the status line is on screen, "\r\033[K" erases it first, so the message gets a line of
    // its own and the next redraw appears below it.
    std::fprintf(stderr, "%smorvel-live: %s\n", drawn ? "\r\033[K" : "", text.c_str());
    std::fflush(stderr);
  };
  // Keys: H holds the timbre or lets it go, S saves the wavetable.
  TerminalKeys keys;
  // poll starts at 1, so the first status line comes on poll 4, after about 200 ms.
  for (int poll = 1; !stopRequested && !session.serverGone(); ++poll) {
    std::this_thread::sleep_for(kPollInterval);
    for (int key = keys.next(); key >= 0; key = keys.next()) {
      // H does nothing for a plug-in without a hold control. S without --save-table prints a hint
      // instead of saving.
      if ((key == 'h' || key == 'H') && host->controlInput(kHoldControl) != nullptr) {
        const bool on = !session.holding();
        session.requestHold(on);
        tell(on ? "hold: the timbre is held" : "hold off: the timbre follows the input");
      } else if ((key == 's' || key == 'S') && !options.saveTable.empty()) {
        bool failed = false;
        // A failed save during play is only told: playing goes on, and failed is not kept.
        tell(saveTable(*host, options.saveTable, failed));
      } else if (key == 's' || key == 'S') {
        tell("S saves the wavetable where --save-table FILE names");
      }
    }
    for (RecordingWatch& w : watches) {
      w.recorder->watch();
      if (w.recorder->failed() && !w.failureTold) {
        w.failureTold = true;
        tell("the recording " + w.recorder->path() + " stopped: " + w.recorder->error() +
             "; playing on");
      }
      const std::int64_t lost = w.recorder->framesDropped();
      // Losses are not told once the recording has failed, since the failure message already
      // covers it.
      if (lost > w.lossTold && !w.recorder->failed()) {
        tell("the recording " + w.recorder->path() + " lost " + std::to_string(lost - w.lossTold) +
             " frames: the disk did not keep up; silence stands in for them");
        w.lossTold = lost;
      }
    }
    if (poll % kPollsPerStatus != 0) {
      continue;
    }
    const LiveMeters meters = session.takeMeters();
    LiveStatus status;
    status.inputPeak = meters.inputPeak;
    status.outputPeak = meters.outputPeak;
    status.notesHeld = meters.notesHeld;
    status.pitch = meters.pitch;
    status.gated = meters.gated;
    status.tooLow = meters.tooLow;
    status.held = session.holding();
    status.lowestPitch = static_cast<float>(session.sampleRate()) / (kCaptureSlots - 1);
    status.dspLoad = session.dspLoad();
    status.xruns = session.xruns();
    if (outputRecording) {
      status.recordedSeconds = outputRecording->secondsWritten();
    }
    for (const RecordingWatch& w : watches) {
      status.recordingFailed = status.recordingFailed || w.recorder->failed();
    }
    // The summary keeps the largest peak and the largest load seen at any status poll; the mean
    // load is taken from loadSum and loadCount.
    summary.outputPeak = std::max(summary.outputPeak, meters.outputPeak);
    summary.maxLoad = std::max(summary.maxLoad, status.dspLoad);
    loadSum += status.dspLoad;
    ++loadCount;
    if (terminal) {
      std::fprintf(stderr, "\r%s\033[K", statusLine(status, statusWidth(STDERR_FILENO)).c_str());
      std::fflush(stderr);
      drawn = true;
    }
  }
  // Erases the last status line so that the summary starts on a clean line.
  if (drawn) {
    std::fprintf(stderr, "\r\033[K");
  }

  // The end, in order: the client stopped and closed (no callback reaches
  // the plug-in after that), the plug-in off and closed, the recordings
  // complete.
  const bool serverGone = session.serverGone();
  const std::string reason = session.shutdownReason();
  session.close();
  // The meters taken after close cover the cycles since the last status poll, so the summary's
  // peak misses none of them.
  summary.outputPeak = std::max(summary.outputPeak, session.takeMeters().outputPeak);
  summary.seconds = session.secondsPlayed();
  summary.sampleRate = session.sampleRate();
  summary.period = session.blockSize();
  summary.xruns = session.xruns();
  summary.meanLoad = loadCount > 0 ? static_cast<float>(loadSum / loadCount) : 0.0f;
  // switchOff comes after close, so no callback runs in the plug-in while it switches off. The
  // table is saved after that, from the plug-in's final state, and host.reset() comes before the
  // recordings are finished.
  host->switchOff();
  bool tableFailed = false;
  if (!options.saveTable.empty()) {
    const std::string told = saveTable(*host, options.saveTable, tableFailed);
    // A failed save is printed even with --quiet; a successful one only without it.
    if (tableFailed || !options.quiet) {
      std::fprintf(stderr, "morvel-live: %s\n", told.c_str());
    }
  }
  host.reset();

  // A vanished server outranks a table failure, which outranks success. The recording failures
  // below only turn success into kExitBadFile.
  int status = serverGone ? kExitNoServer : tableFailed ? kExitBadFile : kExitOk;
  if (serverGone) {
    std::fprintf(stderr, "morvel-live: the JACK server went away%s%s\n", reason.empty() ? "" : ": ",
                 reason.c_str());
  }
  for (std::unique_ptr<RingRecorder>* r : {&outputRecording, &inputRecording}) {
    if (!*r) {
      continue;
    }
    try {
      (*r)->finish();
    } catch (const RenderError& error) {
      std::fprintf(stderr, "morvel-live: the recording %s failed: %s\n", (*r)->path().c_str(),
                   error.what());
      if (status == kExitOk) {
        status = kExitBadFile;
      }
    }
    // Prints the total of lost frames, even after the running messages have told them piece by
    // piece.
    if ((*r)->framesDropped() > 0) {
      std::fprintf(stderr,
                   "morvel-live: the recording %s lost %lld frames in all (silence in their "
                   "place)\n",
                   (*r)->path().c_str(), static_cast<long long>((*r)->framesDropped()));
    }
  }
  if (outputRecording) {
    summary.recording = outputRecording->path();
    summary.recordedSeconds = outputRecording->secondsWritten();
    summary.recordingFiles = takeFiles(*outputRecording);
    summary.droppedFrames = outputRecording->framesDropped();
    summary.recordingFailed = outputRecording->failed();
  }
  if (inputRecording) {
    summary.inputRecording = inputRecording->path();
    summary.inputRecordedSeconds = inputRecording->secondsWritten();
    summary.inputRecordingFiles = takeFiles(*inputRecording);
    summary.inputDroppedFrames = inputRecording->framesDropped();
    summary.inputRecordingFailed = inputRecording->failed();
  }
  if (!options.quiet) {
    std::printf("morvel-live: %s\n", summaryLine(summary).c_str());
  }
  // A writer blocked for good (a FIFO nobody reads) still uses its
  // recorder: it is left alone, and ends with the program.
  for (std::unique_ptr<RingRecorder>* r : {&outputRecording, &inputRecording}) {
    // An abandoned recorder is released, not destroyed, so its blocked writer keeps a live object
    // until the program ends.
    if (*r && (*r)->abandoned()) {
      static_cast<void>(r->release());
    }
  }
  return status;
}

}  // namespace morvel
