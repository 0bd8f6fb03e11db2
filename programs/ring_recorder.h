// Audio recorded while playing: the audio thread pushes its buffers into a
// lock-free single-producer/single-consumer ring, and a writer thread of
// the recorder's own takes them out and writes the file.
#pragma once

#include <jack/ringbuffer.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "programs/audio_io.h"

namespace morvel {

// The libsndfile format of a recording to `target`: the type from its
// extension, each type's own encoding, 32-bit float WAV without one.
// Throws RenderError (kExitUsage) for an extension of no known type.
int recordingFormat(const OutputTarget& target);

class RingRecorder {
public:
  // Creates `path` as morvel-render creates its output (a regular file
  // under a temporary name; the type from the name's extension, WAV of
  // 32-bit floats without one) with a ring that holds `seconds` of audio.
  // Throws RenderError naming the file: kExitBadFile when it cannot be
  // written, kExitUsage for an extension of no known type.
  RingRecorder(const std::string& path, int channels, int sampleRate, double seconds);
  // Finishes the file if finish() was not called after start(); a recorder
  // that never started leaves nothing behind.
  ~RingRecorder();
  RingRecorder(const RingRecorder&) = delete;
  RingRecorder& operator=(const RingRecorder&) = delete;

  // Room to interleave `frames` frames per push. Allocates: call before the
  // audio thread runs or while it is held.
  void reserve(int frames);
  // Starts the writer thread.
  void start();

  // Audio thread: appends one buffer per channel; when the ring is full the
  // frames are dropped and counted. Real-time safe: copies only.
  void push(const float* const* channels, int frames);

  // Stops the writer once it has written everything pushed, then closes the
  // file and renames it into place. Throws RenderError (kExitBadFile) if the
  // file could not be written; what was written up to then stays.
  void finish();

  const std::string& path() const { return path_; }
  int sampleRate() const { return sampleRate_; }
  std::int64_t framesWritten() const { return written_.load(std::memory_order_relaxed); }
  std::int64_t framesDropped() const { return dropped_.load(std::memory_order_relaxed); }
  // True once the writer met an error (the file stays as it was up to it).
  bool failed() const { return failed_.load(std::memory_order_acquire); }

private:
  void writerLoop();
  // Writes what the ring holds; false when nothing was there.
  bool drain();

  std::string path_;
  int channels_;
  int sampleRate_;
  std::size_t frameBytes_;
  std::unique_ptr<AudioWriter> writer_;
  jack_ringbuffer_t* ring_ = nullptr;
  std::vector<float> interleaved_;  // the audio thread's
  std::vector<float> chunk_;        // the writer thread's
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::int64_t> written_{0};
  std::atomic<std::int64_t> dropped_{0};
  std::string error_;  // written by the writer thread before failed_ is set
  bool finished_ = false;
};

}  // namespace morvel
