// SPDX-License-Identifier: ISC
// morvel-live's JACK client: its ports, the process callback that runs the
// plug-in once per cycle, and the callbacks through which the server tells
// it of a new period or rate, an xrun, or its own end.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "programs/live/input_loop.h"
#include "programs/live/live_cycle.h"
#include "programs/live/live_options.h"
#include "programs/live/note_pattern.h"
#include "programs/live/ring_recorder.h"
#include "programs/plugin_hosting/render_plugin.h"

namespace morvel {

// The largest period JACK servers offer (jackd's and PipeWire's limit): the
// plug-in gets it as its block size once, at the start.
constexpr int kLargestPeriod = 8192;

// Peaks and held notes since the main thread last asked.
struct LiveMeters {
  float inputPeak = 0.0f;
  float outputPeak = 0.0f;
  int notesHeld = 0;
  float pitch = -1.0f;  // as LiveStatus::pitch
  bool gated = false;
  bool tooLow = false;  // as LiveStatus::tooLow
};

class LiveSession {
public:
  // Opens a JACK client named `name`, never starting a server. Throws
  // RenderError: kExitNoServer, saying how to start one, when no server
  // answers; kExitUsage when the server refuses the name.
  explicit LiveSession(const std::string& name);
  // Stops processing and closes the client.
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  std::string clientName() const;
  // The server's rate now (the notification thread may change it). Not on
  // the audio thread: it locks.
  int sampleRate() const;
  // The server's period now.
  int blockSize() const { return blockSize_.load(std::memory_order_relaxed); }
  // The block size the plug-in is given: the largest period the server may
  // choose (kLargestPeriod, or the server's period if that is larger), so
  // that a period change only changes the length of the process calls and
  // the plug-in plays on undisturbed.
  int largestBlock() const { return largestBlock_; }
  jack_client_t* client() const { return client_; }

  // Registers the ports (one audio input per plug-in input unless `loop`
  // feeds it, one audio output per output, one MIDI input) and the
  // callbacks, and prepares the plug-in, the loop and the recorders for the
  // server's rate and for cycles of up to largestBlock() frames. The plug-in
  // must be started at that rate with that block size before activate().
  // Main thread, before activate().
  void setUp(RenderPlugin& host, const LiveOptions& options, InputLoop* loop, RingRecorder* output,
             RingRecorder* input, NotePattern* pattern = nullptr);
  // The plug-in's outputs of the captured pitch and of the gate (null where
  // it has none), read after each cycle for the meters. Before activate().
  void watchCapture(const float* pitch, const float* gated, const float* tooLow);
  // The plug-in's hold control (null where it has none), which the audio
  // thread sets: on from the cycle that reaches `holdAtFrame` of playing
  // (none when negative), and as the main thread asks. Before activate().
  void controlHold(float* hold, std::int64_t holdAtFrame);
  // Main thread: asks the audio thread to switch hold on or off at its next
  // cycle; whether the plug-in holds now.
  void requestHold(bool on);
  bool holding() const { return holding_.load(std::memory_order_relaxed); }

  // Checks that every port that `options` names exists, as a source or a
  // destination of the right kind. Throws RenderError (kExitUsage) naming
  // the first that does not.
  void checkPorts(const LiveOptions& options) const;

  // Starts the cycles. `process` is the process callback; a test may wrap
  // processCallback to watch it.
  void activate(JackProcessCallback process = &LiveSession::processCallback);

  // Makes the connections that `options` ask for; answers a note for each
  // that --connect could not make (no such physical port). Throws
  // RenderError (kExitUsage) if the server refuses one.
  std::vector<std::string> connect(const LiveOptions& options);

  // Ends the cycles: deactivates the client (if the server is still there)
  // and returns once no cycle runs. Main thread.
  void stop();
  // Stops and closes the client: no callback comes after this. Main thread.
  void close();

  // Main thread: the meters since the last call, and the server's figures.
  LiveMeters takeMeters();
  float dspLoad() const;
  std::uint64_t xruns() const { return xruns_.load(std::memory_order_relaxed); }
  std::int64_t framesPlayed() const { return frames_.load(std::memory_order_relaxed); }
  // Seconds played, each stretch at the rate it was played at. Not on the
  // audio thread: it locks.
  double secondsPlayed() const;
  bool serverGone() const { return serverGone_.load(std::memory_order_acquire); }
  std::string shutdownReason() const;

  // JACK's process callback: `session` is the LiveSession.
  static int processCallback(jack_nframes_t frames, void* session);
  // One cycle on the audio thread: the cycle's MIDI and one process call
  // over the ports' buffers, then the meters and the recordings. Real-time
  // safe: no allocation, no lock, no system call, no waiting.
  int process(jack_nframes_t frames);

  // A new period or rate from the server, on JACK's notification thread (a
  // test may stand in for the server). A period up to largestBlock() is
  // taken as it comes: the buffers already hold it and the plug-in, which
  // was told the largest block, plays on with its notes. A longer period, or
  // a new rate, holds the audio thread off, resizes the buffers (allocates)
  // and reconfigures the plug-in (RenderPlugin::reconfigure): a VST module is
  // switched off, given the value and switched on again; an LV2 instance is
  // made anew at a new rate, and left playing at the same rate, whatever the
  // period.
  static int onBufferSize(jack_nframes_t frames, void* session);
  static int onSampleRate(jack_nframes_t rate, void* session);

private:
  // An xrun, on the notification thread: counted.
  static int onXrun(void* session);
  // The server's end, on a thread of JACK's, as a signal handler would run:
  // copies the reason and sets a flag for the main thread.
  static void onShutdown(jack_status_t code, const char* reason, void* session);

  // Holds the audio thread off the plug-in (it plays silence meanwhile)
  // until release(): for changes outside the real-time path.
  void hold();
  void release();
  // Sizes the buffers for `frames` a cycle; with the audio thread held.
  void reserve(int frames);
  void silenceOutputs(jack_nframes_t frames);
  // Readies the note pattern for the rate (allocates); with the audio
  // thread held or before it runs.
  void preparePattern();

  jack_client_t* client_ = nullptr;
  // The rate, and the seconds and frames played at earlier rates (below):
  // written on the notification thread, read on the main thread.
  mutable std::mutex rateMutex_;
  int sampleRate_ = 0;
  std::atomic<int> blockSize_{0};
  int largestBlock_ = 0;  // the buffers' size, changed only while held
  bool active_ = false;

  RenderPlugin* host_ = nullptr;
  std::optional<LiveCycle> cycle_;
  InputLoop* loop_ = nullptr;
  NotePattern* pattern_ = nullptr;
  RingRecorder* outputRecorder_ = nullptr;
  RingRecorder* inputRecorder_ = nullptr;
  std::vector<jack_port_t*> inputPorts_;
  std::vector<jack_port_t*> outputPorts_;
  jack_port_t* midiPort_ = nullptr;
  int pluginInputs_ = 0;  // buffers handed to the plug-in (at least one)
  int pluginOutputs_ = 0;
  std::vector<float> loopBuffer_;  // the loop's samples of a cycle
  std::vector<float> silence_;     // for a plug-in without inputs
  std::vector<CycleEvent> events_;

  std::atomic<bool> busy_{false};  // the audio thread is in a cycle
  std::atomic<bool> held_{false};  // the main thread has the plug-in
  std::atomic<float> inputPeak_{0.0f};
  std::atomic<float> outputPeak_{0.0f};
  std::atomic<int> notesHeld_{0};
  // Seconds played at earlier rates, and the frames count where the current
  // rate began (kept by the rate callback while audio is held; rateMutex_).
  double secondsBefore_ = 0.0;
  std::int64_t framesBefore_ = 0;
  const float* pitchPort_ = nullptr;
  const float* gatedPort_ = nullptr;
  const float* tooLowPort_ = nullptr;
  std::atomic<float> pitch_{-1.0f};
  std::atomic<bool> gated_{false};
  std::atomic<bool> tooLow_{false};
  float* holdPort_ = nullptr;
  std::int64_t holdAt_ = -1;          // frames played when hold begins; -1: never by itself
  std::atomic<int> holdRequest_{-1};  // 0 or 1 from the main thread; -1: none
  std::atomic<bool> holding_{false};
  std::atomic<std::int64_t> frames_{0};
  std::atomic<std::uint64_t> xruns_{0};
  std::atomic<bool> serverGone_{false};
  static constexpr std::size_t kReasonSize = 256;
  char reason_[kReasonSize] = {};  // written before serverGone_ is set
};

}  // namespace morvel
