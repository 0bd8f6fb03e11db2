#include "programs/input_loop.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace morvel {

std::vector<float> resample(const std::vector<float>& source, int fromRate, int toRate) {
  if (fromRate == toRate) {
    return source;
  }
  const double ratio = static_cast<double>(toRate) / fromRate;
  std::vector<float> out(
      static_cast<std::size_t>(std::ceil(static_cast<double>(source.size()) * ratio)));
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_error_t error =
      soxr_oneshot(fromRate, toRate, 1, source.data(), source.size(), nullptr, out.data(),
                   out.size(), &done, &io, &quality, nullptr);
  if (error) {
    throw std::runtime_error(std::string("resampling failed: ") + error);
  }
  out.resize(std::max<std::size_t>(1, done));
  return out;
}

InputLoop::InputLoop(std::vector<float> samples, int sampleRate)
    : source_(std::move(samples)), sourceRate_(sampleRate) {}

void InputLoop::prepare(int rate) {
  if (rate == playedRate_) {
    return;
  }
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
