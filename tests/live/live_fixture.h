// SPDX-License-Identifier: ISC
// Helpers for the tests that play against a running JACK server: the
// morvel-live program as a child process, and a small JACK client of the
// tests' own that sends audio and MIDI at known frames and keeps what comes
// back, indexed by the server's frame time.
#pragma once

#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "render_fixture.h"

namespace live {

using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

inline void sleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A name no other test run uses at the same time.
inline std::string uniqueName(const std::string& stem) {
  return stem + "-" + std::to_string(::getpid());
}

// morvel-live running as a child, its output captured in `dir`; with
// `keyboard`, its standard input is a terminal that type() writes to.
class LiveProcess {
public:
  LiveProcess(const Args& args, const fixture::ScratchDir& dir, const Args& environment = {},
              bool keyboard = false)
      : out_(dir / ".live.out"), err_(dir / ".live.err") {
    std::string terminalName;
    if (keyboard) {
      terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (terminal_ >= 0 && ::grantpt(terminal_) == 0 && ::unlockpt(terminal_) == 0) {
        terminalName = ::ptsname(terminal_);
      }
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (!terminalName.empty()) {
        ::dup2(::open(terminalName.c_str(), O_RDWR | O_NOCTTY), STDIN_FILENO);
      }
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      if (::chdir(dir.path().c_str()) != 0) {
        ::_exit(126);
      }
      for (const std::string& setting : environment) {
        const auto eq = setting.find('=');
        ::setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
      }
      std::vector<std::string> copies = args;
      std::string program = MORVEL_LIVE_PROGRAM;
      std::vector<char*> argv{program.data()};
      for (std::string& a : copies) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~LiveProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      wait(10.0);
    }
    if (terminal_ >= 0) {
      ::close(terminal_);
    }
  }
  // Keys pressed on the child's terminal.
  void type(const std::string& keys) {
    if (terminal_ >= 0) {
      static_cast<void>(::write(terminal_, keys.data(), keys.size()));
    }
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;

  bool running() {
    if (status_ >= 0) {
      return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  void signal(int number) { ::kill(pid_, number); }
  // The exit status, or -1 if it still runs after `seconds`.
  int wait(double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (running() && Clock::now() < deadline) {
      sleepSeconds(0.01);
    }
    return status_;
  }
  std::string out() const { return fixture::slurp(out_); }
  std::string err() const { return fixture::slurp(err_); }

private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  int status_ = -1;
  int terminal_ = -1;
};

// One MIDI message at a frame counted from the start of a take.
struct TimedMessage {
  std::int64_t frame = 0;
  std::uint8_t size = 3;
  std::uint8_t bytes[3] = {0, 0, 0};
};

inline TimedMessage message(std::int64_t frame, std::uint8_t status, std::uint8_t a,
                            std::uint8_t b) {
  return TimedMessage{frame, 3, {status, a, b}};
}

// What came back during a take: `received[c][i]` is receive port c at frame
// `startFrame + i` of the server, where `startFrame` is the frame time of
// the cycle that sent the take's first sample.
struct Take {
  jack_nframes_t startFrame = 0;
  std::vector<std::vector<float>> received;
  std::vector<std::uint8_t> covered;  // 1 where the receiver ran a cycle
  bool complete = false;
};

// One JACK client of the tests: sends audio ("send") and MIDI ("notes"), or
// keeps what arrives on its audio inputs ("receive_1".."receive_N"), over
// a take of a given number of frames from its first cycle after start().
class TestClient {
public:
  TestClient(const std::string& name, bool sends, int receivePorts) {
    jack_status_t status{};
    client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (!client_) {
      return;
    }
    if (sends) {
      send_ = jack_port_register(client_, "send", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
      notes_ = jack_port_register(client_, "notes", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    }
    for (int i = 0; i < receivePorts; ++i) {
      const std::string port = "receive_" + std::to_string(i + 1);
      receive_.push_back(
          jack_port_register(client_, port.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
    }
    jack_set_process_callback(client_, &TestClient::process, this);
    jack_set_xrun_callback(
        client_,
        [](void* self) {
          static_cast<TestClient*>(self)->xruns_.fetch_add(1);
          return 0;
        },
        this);
    jack_activate(client_);
  }
  ~TestClient() {
    if (client_) {
      jack_client_close(client_);
    }
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool ok() const { return client_ != nullptr; }
  jack_client_t* client() const { return client_; }
  std::string port(const std::string& shortName) const {
    return std::string(jack_get_client_name(client_)) + ":" + shortName;
  }
  std::size_t receivePorts() const { return receive_.size(); }
  jack_port_t* receivePort(std::size_t i) const { return receive_[i]; }
  std::uint64_t xruns() const { return xruns_.load(); }

  // From the next cycle on, sends `signal` and `messages` (a sender) or
  // keeps what arrives (a receiver), for `frames` frames.
  void start(const std::vector<float>& signal, const std::vector<TimedMessage>& messages,
             std::int64_t frames) {
    signal_ = signal;
    messages_ = messages;
    take_ = Take{};
    take_.received.assign(receive_.size(), std::vector<float>(static_cast<std::size_t>(frames)));
    take_.covered.assign(static_cast<std::size_t>(frames), 0);
    nextMessage_ = 0;
    position_.store(0);
    started_.store(false);
    done_.store(false);
    armed_.store(true);
  }
  // The take, once all its frames have passed or after `seconds`.
  Take finish(double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done_.load() && Clock::now() < deadline) {
      sleepSeconds(0.01);
    }
    armed_.store(false);
    sleepSeconds(0.05);
    take_.complete = done_.load();
    return take_;
  }
  // Frames of the take so far.
  std::int64_t position() const { return position_.load(); }

private:
  static int process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<TestClient*>(arg);
    float* send =
        self->send_ ? static_cast<float*>(jack_port_get_buffer(self->send_, frames)) : nullptr;
    void* notes = self->notes_ ? jack_port_get_buffer(self->notes_, frames) : nullptr;
    if (notes) {
      jack_midi_clear_buffer(notes);
    }
    if (!self->armed_.load() || self->done_.load()) {
      if (send) {
        std::memset(send, 0, frames * sizeof(float));
      }
      return 0;
    }
    const jack_nframes_t now = jack_last_frame_time(self->client_);
    if (!self->started_.load()) {
      self->take_.startFrame = now;
      self->started_.store(true);
    }
    const auto at = static_cast<std::int64_t>(now - self->take_.startFrame);
    const auto length = static_cast<std::int64_t>(self->take_.covered.size());
    if (send) {
      for (jack_nframes_t i = 0; i < frames; ++i) {
        const std::int64_t t = at + i;
        send[i] = t < static_cast<std::int64_t>(self->signal_.size())
                      ? self->signal_[static_cast<std::size_t>(t)]
                      : 0.0f;
      }
      auto& m = self->messages_;
      while (self->nextMessage_ < m.size() && m[self->nextMessage_].frame < at + frames) {
        const TimedMessage& e = m[self->nextMessage_++];
        if (e.frame >= at) {
          jack_midi_event_write(notes, static_cast<jack_nframes_t>(e.frame - at), e.bytes, e.size);
        }
      }
    }
    for (jack_nframes_t i = 0; i < frames && at + i < length; ++i) {
      self->take_.covered[static_cast<std::size_t>(at + i)] = 1;
    }
    for (std::size_t c = 0; c < self->receive_.size(); ++c) {
      const auto* in = static_cast<const float*>(jack_port_get_buffer(self->receive_[c], frames));
      std::vector<float>& keep = self->take_.received[c];
      for (jack_nframes_t i = 0; i < frames && at + i < length; ++i) {
        keep[static_cast<std::size_t>(at + i)] = in[i];
      }
    }
    self->position_.store(at + frames);
    if (at + frames >= length) {
      self->done_.store(true);
    }
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* send_ = nullptr;
  jack_port_t* notes_ = nullptr;
  std::vector<jack_port_t*> receive_;
  std::vector<float> signal_;
  std::vector<TimedMessage> messages_;
  std::size_t nextMessage_ = 0;
  Take take_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> done_{false};
  std::atomic<std::int64_t> position_{0};
  std::atomic<std::uint64_t> xruns_{0};
};

// The tests' two clients around morvel-live: a sender feeding its input and
// MIDI port and a receiver fed by its outputs. A chain, not a loop: all
// three run in each cycle in that order, and a loop of clients costs xruns
// on a busy machine.
class TestRig {
public:
  TestRig(const std::string& name, int receivePorts)
      : sender_(name + "-send", true, 0), receiver_(name + "-receive", false, receivePorts) {}

  bool ok() const { return sender_.ok() && receiver_.ok(); }
  jack_client_t* client() const { return sender_.client(); }
  std::string senderPort(const std::string& shortName) const { return sender_.port(shortName); }
  std::string receiverPort(const std::string& shortName) const { return receiver_.port(shortName); }
  // The options that connect morvel-live to the rig.
  Args liveConnections() const {
    Args args = {"--input", sender_.port("send"), "--midi", sender_.port("notes")};
    for (std::size_t i = 0; i < receiver_.receivePorts(); ++i) {
      args.insert(args.end(), {"--output", receiver_.port("receive_" + std::to_string(i + 1))});
    }
    return args;
  }
  // Xruns the server reported to the rig.
  std::uint64_t xruns() const { return sender_.xruns(); }

  // True once `liveName`'s first output feeds the receiver: morvel-live is
  // active and connected. Waits up to `seconds`.
  bool waitForConnection(const std::string& liveName, double seconds) const {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    const std::string from = liveName + ":" + (receiver_.receivePorts() > 1 ? "out_1" : "out");
    while (Clock::now() < deadline) {
      if (jack_port_by_name(receiver_.client(), from.c_str()) &&
          jack_port_connected_to(receiver_.receivePort(0), from.c_str())) {
        return true;
      }
      sleepSeconds(0.02);
    }
    return false;
  }

  void start(const std::vector<float>& signal, const std::vector<TimedMessage>& messages,
             std::int64_t frames) {
    frames_ = frames;
    // The receiver first: it starts on the sender's cycle or before it.
    receiver_.start({}, {}, frames + kLeadIn);
    sender_.start(signal, messages, frames);
  }
  // What the receiver kept, re-indexed from the frame times of the two
  // clients' first cycles so that frame i is the frame at which the sender
  // sent sample i.
  Take finish(double seconds) {
    const Take sent = sender_.finish(seconds);
    Take kept = receiver_.finish(seconds);
    Take take;
    take.startFrame = sent.startFrame;
    const auto shift = static_cast<std::int64_t>(sent.startFrame - kept.startFrame);
    take.complete = sent.complete && kept.complete && shift >= 0 && shift <= kLeadIn;
    if (!take.complete) {
      return take;
    }
    const auto from = static_cast<std::ptrdiff_t>(shift);
    for (const std::vector<float>& port : kept.received) {
      take.received.emplace_back(port.begin() + from, port.begin() + from + frames_);
    }
    take.covered.assign(kept.covered.begin() + from, kept.covered.begin() + from + frames_);
    return take;
  }
  Take play(const std::vector<float>& signal, const std::vector<TimedMessage>& messages,
            std::int64_t frames, double seconds) {
    start(signal, messages, frames);
    return finish(seconds);
  }
  std::int64_t position() const { return sender_.position(); }

private:
  // Frames the receiver may start before the sender.
  static constexpr std::int64_t kLeadIn = 16384;
  TestClient sender_;
  TestClient receiver_;
  std::int64_t frames_ = 0;
};

// Index of the first sample that is not zero, or -1.
inline std::int64_t firstSound(const std::vector<float>& x) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != 0.0f) {
      return static_cast<std::int64_t>(i);
    }
  }
  return -1;
}

// Frames where `a[i]` and `b[offset + i]` differ in their bits, over a's
// length, with the first one; -1 when they agree.
struct Difference {
  std::int64_t count = 0;
  std::int64_t first = -1;
};
inline Difference compareBits(const std::vector<float>& a, const std::vector<float>& b,
                              std::int64_t offset) {
  Difference d;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::int64_t j = offset + static_cast<std::int64_t>(i);
    const bool inside = j >= 0 && j < static_cast<std::int64_t>(b.size());
    if (!inside || std::memcmp(&a[i], &b[static_cast<std::size_t>(j)], sizeof(float)) != 0) {
      if (d.count++ == 0) {
        d.first = static_cast<std::int64_t>(i);
      }
    }
  }
  return d;
}

// A real-time thread of the test's own that sleeps to the next period,
// over and over, and counts the wake-ups that come more than half a period
// late: a machine that keeps real-time threads waiting that long (a busy
// virtual machine) makes xruns that no client can avoid.
class WakeProbe {
public:
  explicit WakeProbe(double periodSeconds)
      : period_(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(periodSeconds))),
        thread_([this] { run(); }) {
    sched_param priority{};
    priority.sched_priority = kPriority;
    realTime_ = pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &priority) == 0;
  }
  ~WakeProbe() {
    running_ = false;
    thread_.join();
  }
  long late() const { return late_.load(); }
  double worstMilliseconds() const { return static_cast<double>(worst_.load()) / 1e6; }
  bool realTime() const { return realTime_; }

private:
  // The priority JACK gives its clients' threads by default.
  static constexpr int kPriority = 5;
  void run() {
    auto next = std::chrono::steady_clock::now();
    while (running_) {
      next += period_;
      std::this_thread::sleep_until(next);
      const long long lateness = (std::chrono::steady_clock::now() - next).count();
      if (lateness > period_.count() / 2) {
        late_ += 1;
      }
      if (lateness > worst_.load()) {
        worst_ = lateness;
      }
    }
  }
  std::chrono::nanoseconds period_;
  std::atomic<bool> running_{true};
  std::atomic<long> late_{0};
  std::atomic<long long> worst_{0};
  bool realTime_ = false;
  std::thread thread_;
};

}  // namespace live
