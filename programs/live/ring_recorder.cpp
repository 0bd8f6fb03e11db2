// SPDX-License-Identifier: ISC
#include "programs/live/ring_recorder.h"

#include <jack/ringbuffer.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <limits>

#include "programs/common/render_error.h"
#include "programs/media/audio_format.h"

namespace morvel {

int recordingFormat(const OutputTarget& target) {
  return chooseOutputFormat(target, "", Encoding::kDefault, false);
}

OutputTarget recordingTarget(const std::string& path) {
  OutputTarget target = examineOutput(path);
  target.visiblePart = target.kind == OutputKind::kFile;
  return target;
}

namespace {

// How long the writer sleeps when the ring is empty; the ring holds
// seconds, so it cannot fill while the writer sleeps.
constexpr auto kWriterNap = std::chrono::milliseconds(20);
// How often finish() looks whether the writer has ended.
constexpr auto kFinishPoll = std::chrono::milliseconds(10);
// Frames the writer writes at a time.
constexpr std::size_t kChunkFrames = 16384;
// Floats that hold a record's header at the start of a record.
constexpr std::size_t kHeaderFloats = 3;

std::int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<AudioWriter> openWriter(const OutputTarget& target, int channels, int rate) {
  return std::make_unique<AudioWriter>(target, recordingFormat(target), channels, rate, false);
}

}  // namespace

RingRecorder::RingRecorder(const std::string& path, int channels, int sampleRate, double seconds)
    : path_(path),
      target_(recordingTarget(path)),
      direct_(target_.kind != OutputKind::kFile),
      channels_(channels),
      sampleRate_(sampleRate),
      frameBytes_(static_cast<std::size_t>(channels) * sizeof(float)),
      rate_(sampleRate) {
  files_.push_back({path, 0, sampleRate});
  static_assert(sizeof(Record) == kHeaderFloats * sizeof(float));
  if (target_.kind == OutputKind::kFile) {
    writer_ = openWriter(target_, channels, sampleRate);
  } else {
    recordingFormat(target_);  // an unknown extension is refused now
  }
  // The frames, and a record header for every 32 of them (the shortest
  // period servers offer).
  const auto frames = static_cast<std::size_t>(std::ceil(seconds * sampleRate));
  const std::size_t bytes = frames * frameBytes_ + (frames / 32 + 1) * sizeof(Record);
  ring_ = jack_ringbuffer_create(bytes);
  if (!ring_) {
    throw RenderError(kExitBadFile, path + ": no memory for the recording buffer");
  }
  // Every page of the ring written once now and locked where the system
  // allows (jack_ringbuffer_mlock does nothing in some builds of JACK), so
  // that the audio thread never waits for a page on its way round.
  std::memset(ring_->buf, 0, ring_->size);
  ::mlock(ring_->buf, ring_->size);
  chunk_.resize(kChunkFrames * static_cast<std::size_t>(channels));
  silence_.assign(kChunkFrames * static_cast<std::size_t>(channels), 0.0f);
}

RingRecorder::~RingRecorder() {
  if (!finished_ && thread_.joinable()) {
    try {
      finish();
    } catch (const RenderError&) {
      // The error was the caller's to hear through finish(); the file stays.
    }
  }
  if (abandoned_) {
    // The writer still uses all of it: nothing is freed.
    static_cast<void>(writer_.release());
    thread_.detach();
    return;
  }
  if (ring_) {
    jack_ringbuffer_free(ring_);
  }
}

void RingRecorder::reserve(int frames) {
  record_.resize(kHeaderFloats +
                 static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_));
}

void RingRecorder::start() {
  running_.store(true, std::memory_order_release);
  thread_ = std::thread([this] { writerLoop(); });
}

void RingRecorder::push(const float* const* channels, int frames) {
  if (frames <= 0 || failed_.load(std::memory_order_relaxed)) {
    return;
  }
  const std::size_t bytes = sizeof(Record) + static_cast<std::size_t>(frames) * frameBytes_;
  if (kHeaderFloats + static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_) >
          record_.size() ||
      jack_ringbuffer_write_space(ring_) < bytes) {
    dropped_.fetch_add(frames, std::memory_order_relaxed);
    unwritten_.fetch_add(frames, std::memory_order_relaxed);
    return;
  }
  const std::int64_t lost = unwritten_.exchange(0, std::memory_order_relaxed);
  const Record header{static_cast<std::uint32_t>(
                          std::min<std::int64_t>(lost, std::numeric_limits<std::uint32_t>::max())),
                      static_cast<std::uint32_t>(frames),
                      static_cast<std::uint32_t>(rate_.load(std::memory_order_relaxed))};
  std::memcpy(record_.data(), &header, sizeof header);
  float* out = record_.data() + kHeaderFloats;
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels_; ++c) {
      *out++ = channels[c][i];
    }
  }
  // One write: the reader sees the whole record or none of it.
  jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(record_.data()), bytes);
}

std::string RingRecorder::error() const {
  const std::lock_guard<std::mutex> lock(errorLock_);
  return error_;
}

void RingRecorder::fail(const std::string& error) {
  {
    const std::lock_guard<std::mutex> lock(errorLock_);
    if (failed()) {
      return;
    }
    error_ = error;
  }
  failed_.store(true, std::memory_order_release);
}

template <typename Call>
void RingRecorder::timed(Call call) {
  blockedSince_.store(nowNanoseconds(), std::memory_order_relaxed);
  try {
    call();
  } catch (const RenderError& error) {
    fail(error.what());
  }
  blockedSince_.store(0, std::memory_order_relaxed);
}

void RingRecorder::writeFrames(const float* interleaved, std::int64_t frames) {
  if (failed() || frames <= 0) {
    return;  // taken out and let go, so the ring keeps moving
  }
  timed([&] { writer_->write(interleaved, frames); });
  if (!failed()) {
    written_.fetch_add(frames, std::memory_order_relaxed);
    File& file = files_.back();
    file.frames += frames;
    seconds_.store(
        seconds_.load(std::memory_order_relaxed) + static_cast<double>(frames) / file.sampleRate,
        std::memory_order_relaxed);
  }
}

namespace {

// take.wav, take-2.wav, take-3.wav...; a name without an extension gets the
// number at its end.
std::string numbered(const std::string& path, std::size_t number) {
  const std::filesystem::path p(path);
  const std::string stem = p.stem().string();
  const std::string name = (stem.empty() ? p.filename().string() : stem) + "-" +
                           std::to_string(number) + (stem.empty() ? "" : p.extension().string());
  return (p.parent_path() / name).string();
}

}  // namespace

void RingRecorder::changeRate(int rate) {
  if (failed()) {
    return;
  }
  if (target_.kind != OutputKind::kFile) {
    fail(displayName(target_.name, true) + ": the server changed its sample rate to " +
         std::to_string(rate) + " Hz; a device or a pipe keeps the rate it started with, so the " +
         "recording stops there");
    return;
  }
  timed([&] {
    writer_->commit();
    const std::string next = numbered(path_, files_.size() + 1);
    target_ = recordingTarget(next);
    writer_ = openWriter(target_, channels_, rate);
    files_.push_back({next, 0, rate});
  });
}

void RingRecorder::writeSilence(std::int64_t frames) {
  while (frames > 0 && !failed()) {
    const std::int64_t n = std::min<std::int64_t>(frames, kChunkFrames);
    writeFrames(silence_.data(), n);
    frames -= n;
  }
}

bool RingRecorder::drain() {
  if (jack_ringbuffer_read_space(ring_) < sizeof(Record)) {
    return false;
  }
  Record header{};
  jack_ringbuffer_read(ring_, reinterpret_cast<char*>(&header), sizeof header);
  if (static_cast<int>(header.rate) != files_.back().sampleRate && writer_) {
    changeRate(static_cast<int>(header.rate));
  }
  writeSilence(header.silenceBefore);
  std::int64_t remaining = header.frames;
  while (remaining > 0) {
    const std::int64_t n = std::min<std::int64_t>(remaining, kChunkFrames);
    jack_ringbuffer_read(ring_, reinterpret_cast<char*>(chunk_.data()),
                         static_cast<std::size_t>(n) * frameBytes_);
    writeFrames(chunk_.data(), n);
    remaining -= n;
  }
  return true;
}

void RingRecorder::writerLoop() {
  // Signals are the main thread's to handle. SIGPIPE in particular: a FIFO
  // whose reader went away fails this recording (the write answers EPIPE),
  // it does not end the program.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    sigaddset(&signals, s);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  if (!writer_) {
    // A device or a FIFO: opened here, where waiting for a reader holds up
    // nothing else.
    timed([&] { writer_ = openWriter(target_, channels_, sampleRate_); });
  }
  const bool updatesHeader = target_.kind == OutputKind::kFile;
  const auto headerEvery = std::chrono::duration<double>(kHeaderSeconds);
  auto lastHeader = std::chrono::steady_clock::now();
  while (running_.load(std::memory_order_acquire)) {
    if (!drain()) {
      std::this_thread::sleep_for(kWriterNap);
    }
    if (updatesHeader && !failed() &&
        std::chrono::steady_clock::now() - lastHeader >= headerEvery) {
      lastHeader = std::chrono::steady_clock::now();
      timed([&] { writer_->updateHeader(); });
    }
  }
  while (drain()) {
  }
  done_.store(true, std::memory_order_release);
}

void RingRecorder::watch() {
  if (!direct_ || failed()) {
    return;
  }
  const std::int64_t since = blockedSince_.load(std::memory_order_relaxed);
  if (since != 0 && static_cast<double>(nowNanoseconds() - since) / 1e9 >= kStalledSeconds) {
    fail(displayName(path_, true) + ": cannot write: nothing could be written for " +
         std::to_string(static_cast<int>(kStalledSeconds)) +
         " s (a FIFO or pipe whose reader stopped reading?)");
  }
}

void RingRecorder::finish() {
  if (finished_) {
    return;
  }
  finished_ = true;
  if (thread_.joinable()) {
    running_.store(false, std::memory_order_release);
    while (!done_.load(std::memory_order_acquire)) {
      watch();
      if (failed() && blockedSince_.load(std::memory_order_relaxed) != 0 && direct_) {
        // Blocked for good in a call that nothing will end: left behind.
        abandoned_ = true;
        throw RenderError(kExitBadFile, error());
      }
      std::this_thread::sleep_for(kFinishPoll);
    }
    thread_.join();
  } else {
    if (!writer_) {
      timed([&] { writer_ = openWriter(target_, channels_, sampleRate_); });
    }
    while (drain()) {
    }
  }
  // What the ring lost at the very end, so that recordings end together.
  writeSilence(unwritten_.exchange(0, std::memory_order_relaxed));
  if (writer_) {
    try {
      writer_->commit();
    } catch (const RenderError& error) {
      fail(error.what());
    }
  }
  if (failed()) {
    throw RenderError(kExitBadFile, error());
  }
}

}  // namespace morvel
