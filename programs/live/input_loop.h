// SPDX-License-Identifier: ISC
// A recording played round and round into the live plug-in's input, at the
// server's sample rate.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace morvel {

class InputLoop {
public:
  // `samples` (one channel) at `sampleRate`; not empty.
  InputLoop(std::vector<float> samples, int sampleRate);
  ~InputLoop();
  InputLoop(InputLoop&& other) noexcept;
  InputLoop& operator=(InputLoop&&) = delete;
  InputLoop(const InputLoop&) = delete;
  InputLoop& operator=(const InputLoop&) = delete;

  // Makes the loop ready for a server running at `rate`: resampled with a
  // very-high-quality resampler, or the samples as they are at their own
  // rate. The position moves to the same moment. Allocates: not for the
  // audio thread.
  void prepare(int rate);
  // The same for a server that changed its rate while the loop plays, done
  // by a thread of its own so that the caller (the server's notification
  // thread, with audio held) is not kept waiting on a long file: read()
  // goes on with the samples it has and switches to the new ones at the same
  // moment once they are ready. Not during read().
  void prepareLater(int rate);
  // The rate the samples read() gives are at.
  int rate() const { return playedRate_; }

  // Audio thread: the next `frames` samples into `out`, from the start
  // again after the end. Real-time safe: a switch to samples made by
  // prepareLater exchanges two buffers and frees nothing.
  void read(float* out, int frames);

  std::size_t length() const { return played_.size(); }

private:
  // Moves the position to the same moment in samples at `rate` of `length`.
  void keepMoment(int rate, std::size_t length);
  void joinWorker();

  std::vector<float> source_;
  int sourceRate_;
  std::vector<float> played_;
  int playedRate_ = 0;
  std::size_t position_ = 0;
  // prepareLater's result: written by the worker, then handed over through
  // `ready_` to the audio thread, which swaps it in.
  std::thread worker_;
  std::vector<float> next_;
  int nextRate_ = 0;
  std::atomic<bool> ready_{false};
};

}  // namespace morvel
