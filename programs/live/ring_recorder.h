// SPDX-License-Identifier: ISC
// Audio recorded while playing: the audio thread pushes its buffers into a
// lock-free single-producer/single-consumer ring, and a writer thread of
// the recorder's own takes them out and writes the file.
#pragma once

#include <jack/ringbuffer.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "programs/media/audio_io.h"

namespace morvel {

// The libsndfile format of a recording to `target`: the type from its
// extension, each type's own encoding, 32-bit float WAV without one.
// Throws RenderError (kExitUsage) for an extension of no known type.
int recordingFormat(const OutputTarget& target);

// Where a recording goes: as examineOutput finds it, with a regular file
// written under its visible `.part` name until it is complete.
OutputTarget recordingTarget(const std::string& path);

class RingRecorder {
public:
  // A writer blocked this long in one call on a device or a FIFO (whose
  // reader stopped reading, say) fails the recording.
  static constexpr double kStalledSeconds = 2.0;
  // How often the header of a file is brought up to date while recording.
  static constexpr double kHeaderSeconds = 1.0;

  // Creates `path` as morvel-render creates its output, the type from the
  // name's extension (WAV of 32-bit floats without one), with a ring that
  // holds `seconds` of audio. A regular file is written as `path`.part and
  // renamed when complete. Throws RenderError naming the file: kExitBadFile
  // when it cannot be written, kExitUsage for an extension of no known
  // type. A device or a FIFO is opened by the writer thread (a FIFO waits
  // for its reader there), and a failure there fails the recording alone.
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

  // Audio thread: appends one buffer per channel. When the ring cannot take
  // the whole buffer it is lost and counted, and the file gets as many
  // frames of silence in its place, so that recordings stay in step. After
  // a failure it does nothing. Real-time safe: copies only.
  void push(const float* const* channels, int frames);

  // The rate of what is pushed from now on; JACK's notification thread,
  // while the audio thread is held. A regular file is closed at the first
  // frame of the new rate (renamed into place) and the take goes on in a
  // new numbered file at the new rate: take.wav, take-2.wav, take-3.wav...
  // A device or a FIFO, which cannot change its rate, stops there (the
  // recording fails).
  void setRate(int sampleRate) { rate_.store(sampleRate, std::memory_order_relaxed); }

  // One file of a take: its name, length and rate.
  struct File {
    std::string path;
    std::int64_t frames = 0;
    int sampleRate = 0;
  };
  // The files written, in order; after finish().
  const std::vector<File>& files() const { return files_; }
  // Seconds in the files so far, at their own rates.
  double secondsWritten() const { return seconds_.load(std::memory_order_relaxed); }

  // Main thread, while playing: fails the recording when the writer has
  // been blocked in one call on a device or a FIFO for kStalledSeconds.
  void watch();

  // Stops the writer once it has written everything pushed (and silence
  // for what the ring lost at the end), then closes the file and renames it
  // into place. Throws RenderError (kExitBadFile) if the file could not be
  // written; what was written up to then stays. A writer that stays
  // blocked (a FIFO nobody reads) is abandoned after kStalledSeconds: see
  // abandoned().
  void finish();
  // True when finish() left the writer thread blocked for good: the
  // recorder must then never be destroyed (the thread still uses it).
  bool abandoned() const { return abandoned_; }

  const std::string& path() const { return path_; }
  int sampleRate() const { return sampleRate_; }
  // Frames in the file: pushed ones and the silence for lost ones.
  std::int64_t framesWritten() const { return written_.load(std::memory_order_relaxed); }
  // Frames the ring could not take.
  std::int64_t framesDropped() const { return dropped_.load(std::memory_order_relaxed); }
  // True once the writer met an error (the file stays as it was up to it).
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // What failed, once failed().
  std::string error() const;

private:
  // Each push goes into the ring as one record: this header, then the
  // interleaved frames.
  struct Record {
    std::uint32_t silenceBefore;  // frames lost just before these
    std::uint32_t frames;
    std::uint32_t rate;  // the frames' sample rate
  };

  void writerLoop();
  // Writes one record from the ring; false when nothing was there.
  bool drain();
  void writeFrames(const float* interleaved, std::int64_t frames);
  void writeSilence(std::int64_t frames);
  // Closes the file and goes on in the next numbered one at `rate`.
  void changeRate(int rate);
  void fail(const std::string& error);
  // Runs `call` on the writer, marking the time it is blocked in it.
  template <typename Call>
  void timed(Call call);

  std::string path_;
  OutputTarget target_;  // the writer thread's once it runs (a rate change moves it on)
  bool direct_;          // a device or a FIFO, not a regular file
  int channels_;
  int sampleRate_;
  std::size_t frameBytes_;
  std::unique_ptr<AudioWriter> writer_;
  jack_ringbuffer_t* ring_ = nullptr;
  std::vector<float> record_;   // the audio thread's: a Record and its frames
  std::vector<float> chunk_;    // the writer thread's
  std::vector<float> silence_;  // the writer thread's
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> done_{false};  // the writer thread has ended
  std::atomic<bool> failed_{false};
  std::atomic<std::int64_t> written_{0};
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<std::int64_t> unwritten_{0};  // lost since the last record
  std::atomic<int> rate_;                   // of the frames pushed now
  std::atomic<double> seconds_{0.0};
  std::vector<File> files_;  // the writer thread's until it ends
  // Steady-clock nanoseconds since the writer entered its current call, 0
  // when it is in none.
  std::atomic<std::int64_t> blockedSince_{0};
  mutable std::mutex errorLock_;  // the writer and the main thread; never the audio thread
  std::string error_;
  bool finished_ = false;
  bool abandoned_ = false;
};

}  // namespace morvel
