// SPDX-License-Identifier: ISC
// Sample-rate conversion of a whole mono recording, for inputs played at
// another rate than their own (the renderer's --rate, the live host's file
// loop on a server at another rate).
#pragma once

#include <vector>

namespace morvel {

// `source` at `fromRate` resampled to `toRate` with a very-high-quality
// resampler (at least one sample); the samples as they are when the rates
// are equal. Throws std::runtime_error if the resampler fails.
std::vector<float> resample(const std::vector<float>& source, int fromRate, int toRate);

}  // namespace morvel
