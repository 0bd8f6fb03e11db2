// SPDX-License-Identifier: ISC
#include "programs/live/live_session.h"

#include <jack/midiport.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "programs/common/render_error.h"

namespace morvel {
namespace {

// The audio thread writes peaks and frame counts into these atomics, so they must never fall back
// on a hidden lock; the asserts make that a compile-time rule.
static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// After a rate change the output fades in over this long: the held notes
// start again at the new rate, and the stream was cut anyway.
constexpr double kReplayFadeSeconds = 0.005;

// libjack's own messages: silent while the client opens (the failure is
// told in our words), on stderr afterwards.
std::atomic<bool> quietJack{true};

// Installed as libjack's error function by the constructor. It prints only once quietJack is
// cleared after jack_client_open, so a failed open is reported only through the RenderError the
// constructor throws.
void jackError(const char* message) {
  if (!quietJack.load(std::memory_order_relaxed)) {
    std::fprintf(stderr, "JACK: %s\n", message);
  }
}
// libjack's informational messages are dropped at all times.
void jackInfo(const char*) {}

// The server name for the "cannot reach" message: JACK_DEFAULT_SERVER when it is set and
// non-empty, otherwise "default".
std::string serverName() {
  const char* name = std::getenv("JACK_DEFAULT_SERVER");
  return name && *name ? name : "default";
}

// Raises `peak` to `value` if that is higher; the main thread takes the
// peak with an exchange.
void raise(std::atomic<float>& peak, float value) {
  // A lock-free maximum. compare_exchange_weak reloads `seen` when it fails, so the loop ends once
  // the stored peak is already at least `value`, or once the store succeeds. takeMeters() resets
  // the peak to zero.
  float seen = peak.load(std::memory_order_relaxed);
  while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// The largest absolute sample of one channel's block; 0 when `frames` is zero.
float peakOf(const float* samples, jack_nframes_t frames) {
  float peak = 0.0f;
  for (jack_nframes_t i = 0; i < frames; ++i) {
    peak = std::max(peak, std::fabs(samples[i]));
  }
  return peak;
}

// A single port keeps the bare stem ("out"); several are numbered from 1, so index 0 of 2 gives
// "out_1".
std::string portName(const char* stem, int index, int count) {
  return count == 1 ? stem : std::string(stem) + "_" + std::to_string(index + 1);
}

[[noreturn]] void portError(const std::string& option, const std::string& port,
                            const std::string& what) {
  // Every port error is a usage error, worded "<option> <port>: <what>".
  throw RenderError(kExitUsage, option + " " + port + ": " + what);
}

// The names from jack_get_ports, freed with jack_free.
std::vector<std::string> portsOf(jack_client_t* client, const char* type, unsigned long flags) {
  std::vector<std::string> names;
  // A null name pattern matches every name, so only the type and the flags filter. A null answer
  // means no match and yields an empty list.
  const char** ports = jack_get_ports(client, nullptr, type, flags);
  if (!ports) {
    return names;
  }
  for (const char** p = ports; *p; ++p) {
    names.emplace_back(*p);
  }
  // The names are copied into the vector before the array goes back to libjack.
  jack_free(static_cast<void*>(ports));
  return names;
}

}  // namespace

LiveSession::LiveSession(const std::string& name) {
  // The size counts the terminating zero.
  const auto longest = static_cast<std::size_t>(jack_client_name_size() - 1);
  // The length is checked before opening, so an overlong name gets its own usage message instead
  // of a vague refusal. If jack_client_name_size() answered 64, the longest allowed name would be
  // 63 characters.
  if (name.size() > longest) {
    throw RenderError(kExitUsage, "--name: '" + name + "' is longer than JACK's " +
                                      std::to_string(longest) + " characters");
  }
  // The handlers are set before the open, so that the open's own messages are already silenced.
  jack_set_error_function(jackError);
  jack_set_info_function(jackInfo);
  quietJack.store(true);
  jack_status_t status{};
  client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
  quietJack.store(false);
  if (!client_) {
    // A refused or duplicate name is for the user to change, so it is a usage error; any other
    // failed open is reported as no server.
    if (status & (JackInvalidOption | JackNameNotUnique)) {
      throw RenderError(kExitUsage, "--name " + name + ": the JACK server refuses this name");
    }
    throw RenderError(
        kExitNoServer,
        "cannot reach the JACK server '" + serverName() +
            "': start one first (for example `jackd -d alsa`, or `jackd -d dummy` to try "
            "without a sound card), or run under PipeWire with `pw-jack morvel-live ...`");
  }
  // The rate and period at open; later changes arrive through onSampleRate() and onBufferSize().
  sampleRate_ = static_cast<int>(jack_get_sample_rate(client_));
  blockSize_ = static_cast<int>(jack_get_buffer_size(client_));
  // The plug-in's block is at least kLargestPeriod. With a 256-frame period it is 8192; a server
  // already at 16384 frames gives 16384.
  largestBlock_ = std::max(kLargestPeriod, blockSize_.load());
}

LiveSession::~LiveSession() { close(); }

void LiveSession::close() {
  // A null client_ makes close() a no-op, so the destructor may run after an explicit close().
  if (!client_) {
    return;
  }
  // The cycles end before the client is closed, so no callback touches a closed client.
  stop();
  jack_client_close(client_);
  client_ = nullptr;
}

std::string LiveSession::clientName() const {
  return client_ ? jack_get_client_name(client_) : std::string();
}

void LiveSession::setUp(RenderPlugin& host, const LiveOptions& options, InputLoop* loop,
                        RingRecorder* output, RingRecorder* input, NotePattern* pattern) {
  // Only pointers are kept: the host, loop, recorders and pattern must outlive the session.
  host_ = &host;
  loop_ = loop;
  pattern_ = pattern;
  outputRecorder_ = output;
  inputRecorder_ = input;
  cycle_.emplace(host, options.controllers, !host.canReplacing());
  // Even a plug-in without inputs is handed one input buffer; process() points it at silence_.
  pluginInputs_ = std::max(1, host.numInputs());
  pluginOutputs_ = host.numOutputs();
  // Sized once here, so the audio thread only fills slots and never grows the vector.
  events_.resize(kMaxCycleEvents);

  // When a loop feeds the plug-in, no audio input port is registered; process() hands the loop's
  // one buffer to every plug-in input.
  const int liveInputs = loop ? 0 : host.numInputs();
  for (int i = 0; i < liveInputs; ++i) {
    const std::string name = portName("in", i, liveInputs);
    jack_port_t* port =
        jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (!port) {
      throw RenderError(kExitNoServer, "the JACK server refused the port " + name);
    }
    inputPorts_.push_back(port);
  }
  for (int i = 0; i < pluginOutputs_; ++i) {
    const std::string name = portName("out", i, pluginOutputs_);
    jack_port_t* port =
        jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (!port) {
      throw RenderError(kExitNoServer, "the JACK server refused the port " + name);
    }
    outputPorts_.push_back(port);
  }
  midiPort_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  if (!midiPort_) {
    throw RenderError(kExitNoServer, "the JACK server refused the port midi_in");
  }

  if (loop_) {
    loop_->prepare(sampleRate_);
  }
  // preparePattern() reads loop_->length(), so the loop must be prepared first.
  preparePattern();
  // The buffers are sized to largestBlock_, the limit process() checks each cycle.
  reserve(largestBlock_);
  jack_set_buffer_size_callback(client_, &LiveSession::onBufferSize, this);
  jack_set_sample_rate_callback(client_, &LiveSession::onSampleRate, this);
  jack_set_xrun_callback(client_, &LiveSession::onXrun, this);
  // The info variant hands onShutdown() the server's reason text.
  jack_on_info_shutdown(client_, &LiveSession::onShutdown, this);
}

void LiveSession::checkPorts(const LiveOptions& options) const {
  struct Check {
    const char* option;
    const std::vector<std::string>* ports;
    const char* type;
    unsigned long direction;
    const char* need;
  };
  // Directions are seen from the other client: an --input or --midi source must be an output port,
  // an --output destination must be an input port.
  const Check checks[] = {
      {"--input", &options.inputPorts, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput,
       "is not an audio source (an output port of another client, or a capture port)"},
      {"--midi", &options.midiPorts, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput,
       "is not a MIDI source (a MIDI output port of another client, or a MIDI capture port)"},
      {"--output", &options.outputPorts, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput,
       "is not an audio destination (an input port of another client, or a playback port)"},
  };
  for (const Check& check : checks) {
    for (const std::string& name : *check.ports) {
      jack_port_t* port = jack_port_by_name(client_, name.c_str());
      if (!port) {
        portError(check.option, name, "no such JACK port (jack_lsp lists them)");
      }
      const char* type = jack_port_type(port);
      // Both the type string and the direction must match. A MIDI port named with --input fails
      // the type comparison, and a playback port named with --input fails the direction test.
      if (!type || std::strcmp(type, check.type) != 0 ||
          (jack_port_flags(port) & static_cast<int>(check.direction)) == 0) {
        portError(check.option, name, check.need);
      }
    }
  }
}

void LiveSession::activate(JackProcessCallback process) {
  // `this` travels as the callback argument, which processCallback() casts back to the session.
  jack_set_process_callback(client_, process, this);
  if (jack_activate(client_) != 0) {
    throw RenderError(kExitNoServer, "the JACK server did not start the client");
  }
  // active_ lets stop() skip deactivating a client that was never activated.
  active_ = true;
}

std::vector<std::string> LiveSession::connect(const LiveOptions& options) {
  std::vector<std::string> notes;
  const auto link = [&](const std::string& from, const std::string& to, const char* option) {
    const int result = jack_connect(client_, from.c_str(), to.c_str());
    // EEXIST means the link is already there and is accepted, so naming the same port twice is
    // harmless.
    if (result != 0 && result != EEXIST) {
      throw RenderError(kExitUsage, std::string(option) + ": the JACK server refuses to connect " +
                                        from + " to " + to);
    }
  };
  const auto ownName = [](jack_port_t* port) { return std::string(jack_port_name(port)); };
  const int outputs = static_cast<int>(outputPorts_.size());
  const int inputs = static_cast<int>(inputPorts_.size());

  if (options.connect) {
    const auto capture =
        portsOf(client_, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsOutput);
    const auto playback =
        portsOf(client_, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    const auto keyboards =
        portsOf(client_, JACK_DEFAULT_MIDI_TYPE, JackPortIsPhysical | JackPortIsOutput);
    if (inputs > 0 && capture.empty()) {
      notes.push_back("--connect: no physical capture port");
    }
    // Capture ports pair with inputs in order, and any extras on either side stay unconnected.
    // With 2 inputs and 4 capture ports, capture 0 goes to in_1 and capture 1 to in_2.
    for (int i = 0; i < inputs && i < static_cast<int>(capture.size()); ++i) {
      link(capture[static_cast<std::size_t>(i)], ownName(inputPorts_[static_cast<std::size_t>(i)]),
           "--connect");
    }
    if (playback.empty()) {
      notes.push_back("--connect: no physical playback port");
    }
    // Every playback port gets an output, cycling over the outputs. With out_1, out_2 and 3
    // playback ports, out_1 feeds playback 0 and 2, and out_2 feeds playback 1.
    for (std::size_t p = 0; p < playback.size(); ++p) {
      link(ownName(outputPorts_[p % static_cast<std::size_t>(outputs)]), playback[p], "--connect");
    }
    // With the demo's notes playing, no keyboard is needed.
    if (keyboards.empty() && !options.demoNotes) {
      notes.push_back("--connect: no physical MIDI source");
    }
    // Every physical MIDI source is linked to midi_in.
    for (const std::string& keyboard : keyboards) {
      link(keyboard, ownName(midiPort_), "--connect");
    }
  }
  // Named sources cycle over the inputs in the same way: 3 --input ports land on in_1, in_2, in_1.
  for (std::size_t i = 0; i < options.inputPorts.size(); ++i) {
    link(options.inputPorts[i], ownName(inputPorts_[i % static_cast<std::size_t>(inputs)]),
         "--input");
  }
  for (const std::string& port : options.midiPorts) {
    link(port, ownName(midiPort_), "--midi");
  }
  for (std::size_t i = 0; i < options.outputPorts.size(); ++i) {
    link(ownName(outputPorts_[i % static_cast<std::size_t>(outputs)]), options.outputPorts[i],
         "--output");
  }
  // An empty list means that every connection asked for was made.
  return notes;
}

void LiveSession::stop() {
  // After the server has gone, the client is not deactivated, but hold() still waits out any cycle
  // in flight.
  if (active_ && !serverGone()) {
    jack_deactivate(client_);
  }
  active_ = false;
  // held_ stays set afterwards, so any later cycle plays only silence.
  hold();
}

void LiveSession::preparePattern() {
  if (!pattern_) {
    return;
  }
  // With the demo voice looping, the melody loops with it, in step; else at
  // its own length.
  pattern_->prepare(sampleRate_, loop_ ? loop_->length() : 0);
}

void LiveSession::hold() {
  // This pairs with process(), which sets busy_ before it reads held_. With sequentially
  // consistent order, either the cycle sees held_ and plays silence, or hold() sees busy_ and
  // waits until that cycle ends.
  held_.store(true, std::memory_order_seq_cst);
  while (busy_.load(std::memory_order_seq_cst)) {
    std::this_thread::yield();
  }
}

void LiveSession::release() { held_.store(false, std::memory_order_seq_cst); }

void LiveSession::reserve(int frames) {
  const auto size = static_cast<std::size_t>(frames);
  // assign allocates and zero-fills. It runs only before activation or with the audio thread held,
  // and silence_ must stay all zeros because the plug-in reads it as input.
  loopBuffer_.assign(loop_ ? size : 0, 0.0f);
  silence_.assign(host_ && host_->numInputs() < 1 ? size : 0, 0.0f);
  if (outputRecorder_) {
    outputRecorder_->reserve(frames);
  }
  if (inputRecorder_) {
    inputRecorder_->reserve(frames);
  }
}

LiveMeters LiveSession::takeMeters() {
  LiveMeters meters;
  // The exchanges reset the peaks, so each call reports the loudest sample since the previous
  // call. The other meters are the latest values.
  meters.inputPeak = inputPeak_.exchange(0.0f, std::memory_order_relaxed);
  meters.outputPeak = outputPeak_.exchange(0.0f, std::memory_order_relaxed);
  meters.notesHeld = notesHeld_.load(std::memory_order_relaxed);
  meters.pitch = pitch_.load(std::memory_order_relaxed);
  meters.gated = gated_.load(std::memory_order_relaxed);
  meters.tooLow = tooLow_.load(std::memory_order_relaxed);
  return meters;
}

int LiveSession::sampleRate() const {
  // onSampleRate() writes sampleRate_ under this mutex on the notification thread.
  const std::lock_guard<std::mutex> lock(rateMutex_);
  return sampleRate_;
}

double LiveSession::secondsPlayed() const {
  const std::int64_t frames = frames_.load(std::memory_order_relaxed);
  const std::lock_guard<std::mutex> lock(rateMutex_);
  // Example: 48000 frames at 48 kHz, then a switch to 44.1 kHz sets secondsBefore_ to 1 and
  // framesBefore_ to 48000. At 92100 frames this gives 1 + 44100/44100 = 2 seconds.
  return secondsBefore_ +
         static_cast<double>(frames - framesBefore_) / static_cast<double>(sampleRate_);
}

void LiveSession::controlHold(float* hold, std::int64_t holdAtFrame) {
  holdPort_ = hold;
  holdAt_ = holdAtFrame;
  // holding() is right at once, before the first cycle has read the port.
  holding_.store(hold != nullptr && *hold > 0.5f, std::memory_order_relaxed);
}

void LiveSession::requestHold(bool on) {
  // process() exchanges the request back to -1, so each request is applied exactly once.
  holdRequest_.store(on ? 1 : 0, std::memory_order_relaxed);
}

void LiveSession::watchCapture(const float* pitch, const float* gated, const float* tooLow) {
  pitchPort_ = pitch;
  gatedPort_ = gated;
  tooLowPort_ = tooLow;
}

float LiveSession::dspLoad() const {
  // JACK is not asked for its load once the server is gone or the client is closed.
  return serverGone() || !client_ ? 0.0f : jack_cpu_load(client_);
}

std::string LiveSession::shutdownReason() const {
  // The acquire in serverGone() pairs with the release store in onShutdown(), so the copied reason
  // is complete when it is read.
  return serverGone() ? std::string(reason_) : std::string();
}

void LiveSession::silenceOutputs(jack_nframes_t frames) {
  for (jack_port_t* port : outputPorts_) {
    auto* out = static_cast<float*>(jack_port_get_buffer(port, frames));
    std::fill_n(out, frames, 0.0f);
  }
}

int LiveSession::processCallback(jack_nframes_t frames, void* session) {
  return static_cast<LiveSession*>(session)->process(frames);
}

int LiveSession::process(jack_nframes_t frames) {
  // busy_ is set before held_ is read; see hold().
  busy_.store(true, std::memory_order_seq_cst);
  // A period longer than the buffers, before onBufferSize() has resized them, plays silence rather
  // than overrun loopBuffer_ or the plug-in's block.
  if (held_.load(std::memory_order_seq_cst) || static_cast<int>(frames) > largestBlock_) {
    silenceOutputs(frames);
    busy_.store(false, std::memory_order_seq_cst);
    return 0;
  }
  float* inputs[kMaxLiveChannels];
  float* outputs[kMaxLiveChannels];
  // sources drives the input meter and the input recording. The loop counts as one source however
  // many inputs share it, and silence counts as none.
  int sources = 0;  // distinct input signals
  if (loop_) {
    loop_->read(loopBuffer_.data(), static_cast<int>(frames));
    for (int c = 0; c < pluginInputs_; ++c) {
      inputs[c] = loopBuffer_.data();
    }
    sources = 1;
  } else if (inputPorts_.empty()) {
    // This branch is reached only for a plug-in with no inputs, where pluginInputs_ is 1, so one
    // pointer suffices.
    inputs[0] = silence_.data();
  } else {
    for (std::size_t c = 0; c < inputPorts_.size(); ++c) {
      inputs[c] = static_cast<float*>(jack_port_get_buffer(inputPorts_[c], frames));
    }
    sources = static_cast<int>(inputPorts_.size());
  }
  for (std::size_t c = 0; c < outputPorts_.size(); ++c) {
    outputs[c] = static_cast<float*>(jack_port_get_buffer(outputPorts_[c], frames));
  }

  void* midi = jack_port_get_buffer(midiPort_, frames);
  const std::uint32_t available = jack_midi_get_event_count(midi);
  int count = 0;
  // Events beyond kMaxCycleEvents are dropped. Events of zero or more than three bytes, such as
  // SysEx, are skipped, because a CycleEvent holds three bytes.
  for (std::uint32_t i = 0; i < available && count < kMaxCycleEvents; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, midi, i) != 0 || event.size < 1 || event.size > 3) {
      continue;
    }
    CycleEvent& e = events_[static_cast<std::size_t>(count++)];
    e.frame = event.time;
    e.size = static_cast<std::uint8_t>(event.size);
    // Shorter messages are zero-padded to three bytes.
    for (std::size_t b = 0; b < 3; ++b) {
      e.bytes[b] = b < event.size ? event.buffer[b] : 0;
    }
  }

  if (holdPort_ != nullptr) {
    // A key press overrides the scheduled start, which is why holdAt_ is cleared in both branches.
    const int request = holdRequest_.exchange(-1, std::memory_order_relaxed);
    if (request >= 0) {
      *holdPort_ = static_cast<float>(request);
      holdAt_ = -1;  // a key decides from now on
    } else if (holdAt_ >= 0 && frames_.load(std::memory_order_relaxed) >= holdAt_) {
      *holdPort_ = 1.0f;
      holdAt_ = -1;
    }
    // Refreshed every cycle from the port itself, whichever branch set it.
    holding_.store(*holdPort_ > 0.5f, std::memory_order_relaxed);
  }
  if (pattern_) {
    // The pattern gets the same event array, the count already filled from MIDI, and the array's
    // capacity.
    pattern_->take(static_cast<int>(frames), events_.data(), count, kMaxCycleEvents);
  }
  cycle_->run(inputs, outputs, static_cast<int>(frames), events_.data(), count);

  float inputPeak = 0.0f;
  // Only distinct signals are metered, so the loop's shared buffer is measured once.
  for (int c = 0; c < sources; ++c) {
    inputPeak = std::max(inputPeak, peakOf(inputs[c], frames));
  }
  float outputPeak = 0.0f;
  for (int c = 0; c < pluginOutputs_; ++c) {
    outputPeak = std::max(outputPeak, peakOf(outputs[c], frames));
  }
  raise(inputPeak_, inputPeak);
  raise(outputPeak_, outputPeak);
  notesHeld_.store(cycle_->notesHeld(), std::memory_order_relaxed);
  if (pitchPort_ != nullptr) {
    pitch_.store(*pitchPort_, std::memory_order_relaxed);
  }
  if (gatedPort_ != nullptr) {
    gated_.store(*gatedPort_ > 0.5f, std::memory_order_relaxed);
  }
  if (tooLowPort_ != nullptr) {
    tooLow_.store(*tooLowPort_ > 0.5f, std::memory_order_relaxed);
  }
  if (outputRecorder_) {
    outputRecorder_->push(outputs, static_cast<int>(frames));
  }
  // Input is recorded only when there is a real signal, never silence_.
  if (inputRecorder_ && sources > 0) {
    inputRecorder_->push(inputs, static_cast<int>(frames));
  }
  // Advanced after the cycle, so a holdAt_ reached in this cycle takes effect at the next one.
  // secondsPlayed() also counts from this.
  frames_.fetch_add(frames, std::memory_order_relaxed);
  busy_.store(false, std::memory_order_seq_cst);
  return 0;
}

int LiveSession::onBufferSize(jack_nframes_t frames, void* arg) {
  auto* session = static_cast<LiveSession*>(arg);
  const int size = static_cast<int>(frames);
  session->blockSize_.store(size, std::memory_order_relaxed);
  // Example: a period change from 256 to 1024 frames under a largest block of 8192 only updates
  // blockSize_. A change to 16384 takes the path below.
  if (size <= session->largestBlock_) {
    // The plug-in plays on: it takes process calls of any length up to the
    // block size it was given, and its held notes keep sounding.
    return 0;
  }
  // The audio thread is held before reserve(), because reserve() reallocates the buffers that
  // process() reads.
  session->hold();
  session->reserve(size);
  // largestBlock_ rises only while the audio thread is held, so process()'s size check never
  // allows more frames than the buffers hold.
  session->largestBlock_ = size;
  session->host_->reconfigure(session->sampleRate_, size);
  session->release();
  return 0;
}

int LiveSession::onSampleRate(jack_nframes_t rate, void* arg) {
  auto* session = static_cast<LiveSession*>(arg);
  const int newRate = static_cast<int>(rate);
  // An unchanged rate needs no hold and no reconfiguration.
  if (newRate == session->sampleRate_) {
    return 0;
  }
  session->hold();
  // Read while held, so no cycle adds frames between this read and the rate switch.
  const std::int64_t frames = session->frames_.load(std::memory_order_relaxed);
  {
    const std::lock_guard<std::mutex> lock(session->rateMutex_);
    // Example: 96000 frames since the last change at 48000 Hz adds 2 seconds.
    session->secondsBefore_ += static_cast<double>(frames - session->framesBefore_) /
                               static_cast<double>(session->sampleRate_);
    session->framesBefore_ = frames;
    session->sampleRate_ = newRate;
  }
  if (session->loop_ && session->pattern_) {
    // The demo notes keep in step with the loop: both at the new rate now
    // (the demo voice is short).
    session->loop_->prepare(newRate);
  } else if (session->loop_) {
    session->loop_->prepareLater(newRate);
  }
  session->preparePattern();
  // The recordings go on in new files at the new rate, from the first
  // frame pushed after this.
  for (RingRecorder* recorder : {session->outputRecorder_, session->inputRecorder_}) {
    if (recorder) {
      recorder->setRate(newRate);
    }
  }
  // The plug-in keeps the largest block; only the rate changes.
  session->host_->reconfigure(newRate, session->largestBlock_);
  // The plug-in was switched off or made anew: the keys still down sound
  // again, faded in over a few milliseconds.
  session->cycle_->replayHeldNotes(static_cast<int>(std::lround(newRate * kReplayFadeSeconds)));
  // Released last, so the first cycle at the new rate sees the replayed notes. The fade is 240
  // frames at 48000 Hz, and 221 at 44100 Hz (220.5 rounded).
  session->release();
  return 0;
}

int LiveSession::onXrun(void* arg) {
  static_cast<LiveSession*>(arg)->xruns_.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void LiveSession::onShutdown(jack_status_t, const char* reason, void* arg) {
  auto* session = static_cast<LiveSession*>(arg);
  if (reason) {
    // Reasons of 256 or more characters are cut to 255, and the terminator is always written.
    std::strncpy(session->reason_, reason, kReasonSize - 1);
    session->reason_[kReasonSize - 1] = '\0';
  }
  // Released only after the copy, so a main thread that sees the flag also sees the whole reason.
  session->serverGone_.store(true, std::memory_order_release);
}

}  // namespace morvel
