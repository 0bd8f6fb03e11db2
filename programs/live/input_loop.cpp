// SPDX-License-Identifier: ISC
#include "programs/live/input_loop.h"

#include "programs/media/resample.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace morvel {

InputLoop::InputLoop(std::vector<float> samples, int sampleRate)
    : source_(std::move(samples)), sourceRate_(sampleRate) {}

InputLoop::InputLoop(InputLoop&& other) noexcept
    : source_(std::move(other.source_)),
      sourceRate_(other.sourceRate_),
      played_(std::move(other.played_)),
      playedRate_(other.playedRate_),
      position_(other.position_) {
  // Moved only before it plays, with no resampling under way.
}

InputLoop::~InputLoop() { joinWorker(); }

void InputLoop::joinWorker() {
  if (worker_.joinable()) {
    worker_.join();
  }
}

void InputLoop::keepMoment(int rate, std::size_t length) {
  // playedRate_ must still be the old rate here, which is why callers run this before assigning
  // the new rate; 22050 at 44100 is 0.5 s, which becomes 24000 at 48000, wrapped by the new
  // length.
  const double moment = playedRate_ > 0 ? static_cast<double>(position_) / playedRate_ : 0.0;
  position_ = static_cast<std::size_t>(moment * rate) % length;
}

void InputLoop::prepare(int rate) {
  // Joining first means no worker is still writing next_, and clearing ready_ discards a finished
  // result made for an earlier rate.
  joinWorker();
  ready_.store(false, std::memory_order_relaxed);
  if (rate == playedRate_) {
    return;
  }
  std::vector<float> samples = resample(source_, sourceRate_, rate);
  keepMoment(rate, samples.size());
  played_ = std::move(samples);
  playedRate_ = rate;
}

void InputLoop::prepareLater(int rate) {
  // A result not taken yet is for an older rate: dropped.
  joinWorker();
  ready_.store(false, std::memory_order_relaxed);
  if (rate == playedRate_) {
    return;
  }
  // The worker writes next_ and nextRate_ before the release store, so the acquire load in read
  // sees both complete; if resampling throws, ready_ stays false.
  worker_ = std::thread([this, rate] {
    try {
      next_ = resample(source_, sourceRate_, rate);
    } catch (const std::exception&) {
      return;  // the loop plays on at the samples it has
    }
    nextRate_ = rate;
    ready_.store(true, std::memory_order_release);
  });
}

void InputLoop::read(float* out, int frames) {
  if (ready_.load(std::memory_order_acquire)) {
    keepMoment(nextRate_, next_.size());
    // After the swap next_ holds the old samples; they are released off the audio thread when a
    // later worker assigns next_.
    played_.swap(next_);
    playedRate_ = nextRate_;
    ready_.store(false, std::memory_order_relaxed);
  }
  auto left = static_cast<std::size_t>(frames);
  while (left > 0) {
    // Copies in runs up to the end of the buffer: with 1000 samples at position 900, 256 frames
    // are copied as 100, then 156 from the start.
    const std::size_t run = std::min(left, played_.size() - position_);
    std::copy_n(played_.data() + position_, run, out);
    out += run;
    left -= run;
    position_ += run;
    if (position_ == played_.size()) {
      position_ = 0;
    }
  }
}

}  // namespace morvel
