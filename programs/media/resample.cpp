// SPDX-License-Identifier: ISC
#include "programs/media/resample.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace morvel {

// Converts a whole mono float recording from one sample rate to another in a single call to
// libsoxr's one-shot resampler at its very-high-quality setting. The output buffer holds ceil(size
// × toRate / fromRate) samples, so 1000 samples from 44100 to 48000 Hz get room for ceil(1088.4) =
// 1089. The result is then cut to the count produced, but never below one sample.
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
  // soxr reports failure as a non-null error text, which is appended to the exception message.
  if (error) {
    throw std::runtime_error(std::string("resampling failed: ") + error);
  }
  out.resize(std::max<std::size_t>(1, done));
  return out;
}

}  // namespace morvel
