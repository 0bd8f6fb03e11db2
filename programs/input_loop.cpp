/*
 * Plays a single-channel recording in a loop at whatever rate the server runs. prepare resamples
 * the source from its own rate into played_, and read copies consecutive samples out of it,
 * wrapping back to the start.
 */
#include "programs/input_loop.h"

#include "programs/resample.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace morvel {

InputLoop::InputLoop(std::vector<float> samples, int sampleRate)
    : source_(std::move(samples)), sourceRate_(sampleRate) {}

void InputLoop::prepare(int rate) {
  if (rate == playedRate_) {
    return;
  }
  // The position is kept as a time: sample 22050 at 44100 is 0.5 s, which lands on 24000 at 48000.
  const double moment = playedRate_ > 0 ? static_cast<double>(position_) / playedRate_ : 0.0;
  played_ = resample(source_, sourceRate_, rate);
  playedRate_ = rate;
  position_ = static_cast<std::size_t>(moment * rate) % played_.size();
}

void InputLoop::read(float* out, int frames) {
  auto left = static_cast<std::size_t>(frames);
  while (left > 0) {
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
