// SPDX-License-Identifier: ISC
// Float-to-integer conversion that is defined for every input.
#pragma once

#include <cmath>
#include <cstdint>

// Truncates toward zero and keeps the low 32 bits of the integer, as a 32-bit
// machine's wrapping conversion would; NaN and infinities give 0. Unlike a
// plain cast this has no undefined behaviour for values outside int32's range.
inline std::int32_t truncateToInt32(double x) {
  if (!std::isfinite(x)) {
    return 0;
  }
  constexpr double kTwo32 = 4294967296.0;
  double t = std::trunc(x);
  if (t >= -2147483648.0 && t < 2147483648.0) {
    return static_cast<std::int32_t>(t);
  }
  double low = std::fmod(t, kTwo32);  // exact, same sign as t
  if (low < 0.0) {
    low += kTwo32;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(low));
}
