#include "programs/ring_recorder.h"

#include <jack/ringbuffer.h>
#include <sys/mman.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "programs/audio_format.h"
#include "programs/render_error.h"

namespace morvel {

int recordingFormat(const OutputTarget& target) {
  return chooseOutputFormat(target, "", Encoding::kDefault);
}

namespace {

// How long the writer sleeps when the ring is empty; the ring holds
// seconds, so it cannot fill while the writer sleeps.
constexpr auto kWriterNap = std::chrono::milliseconds(20);
// Frames the writer takes out of the ring at a time.
constexpr std::size_t kChunkFrames = 16384;

std::unique_ptr<AudioWriter> openWriter(const OutputTarget& target, int channels, int rate) {
  return std::make_unique<AudioWriter>(target, recordingFormat(target), channels, rate);
}

}  // namespace

RingRecorder::RingRecorder(const std::string& path, int channels, int sampleRate, double seconds)
    : path_(path),
      channels_(channels),
      sampleRate_(sampleRate),
      frameBytes_(static_cast<std::size_t>(channels) * sizeof(float)),
      writer_(openWriter(examineOutput(path), channels, sampleRate)) {
  const auto bytes = static_cast<std::size_t>(std::ceil(seconds * sampleRate)) * frameBytes_;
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
}

RingRecorder::~RingRecorder() {
  if (!finished_ && thread_.joinable()) {
    try {
      finish();
    } catch (const RenderError&) {
      // The error was the caller's to hear through finish(); the file stays.
    }
  }
  if (ring_) {
    jack_ringbuffer_free(ring_);
  }
}

void RingRecorder::reserve(int frames) {
  interleaved_.resize(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels_));
}

void RingRecorder::start() {
  running_.store(true, std::memory_order_release);
  thread_ = std::thread([this] { writerLoop(); });
}

void RingRecorder::push(const float* const* channels, int frames) {
  const std::size_t space = jack_ringbuffer_write_space(ring_) / frameBytes_;
  std::size_t count = std::min(static_cast<std::size_t>(frames), space);
  count = std::min(count, interleaved_.size() / static_cast<std::size_t>(channels_));
  if (count < static_cast<std::size_t>(frames)) {
    dropped_.fetch_add(static_cast<std::int64_t>(frames) - static_cast<std::int64_t>(count),
                       std::memory_order_relaxed);
  }
  if (count == 0) {
    return;
  }
  float* out = interleaved_.data();
  for (std::size_t i = 0; i < count; ++i) {
    for (int c = 0; c < channels_; ++c) {
      *out++ = channels[c][i];
    }
  }
  jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(interleaved_.data()),
                        count * frameBytes_);
}

bool RingRecorder::drain() {
  const std::size_t frames =
      std::min(jack_ringbuffer_read_space(ring_) / frameBytes_, kChunkFrames);
  if (frames == 0) {
    return false;
  }
  jack_ringbuffer_read(ring_, reinterpret_cast<char*>(chunk_.data()), frames * frameBytes_);
  if (failed()) {
    return true;  // taken out and let go, so the ring keeps moving
  }
  try {
    writer_->write(chunk_.data(), static_cast<std::int64_t>(frames));
    written_.fetch_add(static_cast<std::int64_t>(frames), std::memory_order_relaxed);
  } catch (const RenderError& error) {
    error_ = error.what();
    failed_.store(true, std::memory_order_release);
  }
  return true;
}

void RingRecorder::writerLoop() {
  while (running_.load(std::memory_order_acquire)) {
    if (!drain()) {
      std::this_thread::sleep_for(kWriterNap);
    }
  }
  while (drain()) {
  }
}

void RingRecorder::finish() {
  if (finished_) {
    return;
  }
  finished_ = true;
  if (thread_.joinable()) {
    running_.store(false, std::memory_order_release);
    thread_.join();
  } else {
    while (drain()) {
    }
  }
  writer_->commit();
  if (failed()) {
    throw RenderError(kExitBadFile, error_);
  }
}

}  // namespace morvel
