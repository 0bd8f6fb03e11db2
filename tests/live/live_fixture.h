// Helpers for the tests that play against a running JACK server: the
// morvel-live program as a child process, and a small JACK client of the
// tests' own that sends audio and MIDI at known frames and keeps what comes
// back, indexed by the server's frame time.
#pragma once

#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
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

// morvel-live running as a child, its output captured in `dir`.
class LiveProcess {
public:
  LiveProcess(const Args& args, const fixture::ScratchDir& dir, const Args& environment = {})
      : out_(dir / ".live.out"), err_(dir / ".live.err") {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
      for (const std::string& setting : environment) {
        const auto eq = setting.find('=');
        ::setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
      }
      std::vector<std::string> copies = args;
      std::string program = MORVEL_LIVE_PROGRAM;
      std::vector<char*> argv{program.data()};
      for (std::string& a : copies) argv.push_back(a.data());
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
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;

  bool running() {
    if (status_ >= 0) return false;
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
    while (running() && Clock::now() < deadline) sleepSeconds(0.01);
    return status_;
  }
  std::string out() const { return fixture::slurp(out_); }
  std::string err() const { return fixture::slurp(err_); }

private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  int status_ = -1;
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
  std::vector<std::uint8_t> covered;  // 1 where a cycle of the tester ran
  bool complete = false;
};

// The tests' JACK client: audio out "send", MIDI out "notes", audio in
// "receive_1".."receive_N".
class TestClient {
public:
  TestClient(const std::string& name, int receivePorts) {
    jack_status_t status{};
    client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (!client_) return;
    send_ = jack_port_register(client_, "send", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    notes_ = jack_port_register(client_, "notes", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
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
    if (client_) jack_client_close(client_);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool ok() const { return client_ != nullptr; }
  jack_client_t* client() const { return client_; }
  std::string port(const std::string& shortName) const {
    return std::string(jack_get_client_name(client_)) + ":" + shortName;
  }
  Args liveConnections() const {
    Args args = {"--input", port("send"), "--midi", port("notes")};
    for (std::size_t i = 0; i < receive_.size(); ++i) {
      args.insert(args.end(), {"--output", port("receive_" + std::to_string(i + 1))});
    }
    return args;
  }
  std::uint64_t xruns() const { return xruns_.load(); }

  // True once `liveName`'s output feeds our first receive port: morvel-live
  // is active and connected. Waits up to `seconds`.
  bool waitForConnection(const std::string& liveName, double seconds) const {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    const std::string from = liveName + ":" + (receive_.size() > 1 ? "out_1" : "out");
    while (Clock::now() < deadline) {
      if (!receive_.empty() && jack_port_by_name(client_, from.c_str()) &&
          jack_port_connected_to(receive_[0], from.c_str())) {
        return true;
      }
      sleepSeconds(0.02);
    }
    return false;
  }

  // Sends `signal` and `messages` from the next cycle on and keeps `frames`
  // frames of every receive port. Returns at once; finish() waits.
  void start(const std::vector<float>& signal, const std::vector<TimedMessage>& messages,
             std::int64_t frames) {
    signal_ = signal;
    messages_ = messages;
    take_ = Take{};
    take_.received.assign(receive_.size(), std::vector<float>(static_cast<std::size_t>(frames)));
    take_.covered.assign(static_cast<std::size_t>(frames), 0);
    nextMessage_ = 0;
    started_.store(false);
    done_.store(false);
    armed_.store(true);
  }
  // The take, once captured or after `seconds`.
  Take finish(double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done_.load() && Clock::now() < deadline) sleepSeconds(0.01);
    armed_.store(false);
    sleepSeconds(0.05);
    take_.complete = done_.load();
    return take_;
  }
  Take play(const std::vector<float>& signal, const std::vector<TimedMessage>& messages,
            std::int64_t frames, double seconds) {
    start(signal, messages, frames);
    return finish(seconds);
  }
  // Frames since the take started (0 before its first cycle).
  std::int64_t position() const { return position_.load(); }

private:
  static int process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<TestClient*>(arg);
    auto* send = static_cast<float*>(jack_port_get_buffer(self->send_, frames));
    void* notes = jack_port_get_buffer(self->notes_, frames);
    jack_midi_clear_buffer(notes);
    if (!self->armed_.load() || self->done_.load()) {
      std::memset(send, 0, frames * sizeof(float));
      return 0;
    }
    const jack_nframes_t now = jack_last_frame_time(self->client_);
    if (!self->started_.load()) {
      self->take_.startFrame = now;
      self->started_.store(true);
    }
    const auto at = static_cast<std::int64_t>(now - self->take_.startFrame);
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
    for (jack_nframes_t i = 0; i < frames; ++i) {
      const std::int64_t t = at + i;
      if (t < static_cast<std::int64_t>(self->take_.covered.size())) {
        self->take_.covered[static_cast<std::size_t>(t)] = 1;
      }
    }
    bool full = true;
    for (std::size_t c = 0; c < self->receive_.size(); ++c) {
      const auto* in = static_cast<const float*>(jack_port_get_buffer(self->receive_[c], frames));
      std::vector<float>& keep = self->take_.received[c];
      for (jack_nframes_t i = 0; i < frames; ++i) {
        const std::int64_t t = at + i;
        if (t < static_cast<std::int64_t>(keep.size())) keep[static_cast<std::size_t>(t)] = in[i];
      }
      full = full && at + frames >= static_cast<std::int64_t>(keep.size());
    }
    self->position_.store(at + frames);
    if (full) self->done_.store(true);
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

// Index of the first sample that is not zero, or -1.
inline std::int64_t firstSound(const std::vector<float>& x) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != 0.0f) return static_cast<std::int64_t>(i);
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
      if (d.count++ == 0) d.first = static_cast<std::int64_t>(i);
    }
  }
  return d;
}

}  // namespace live
