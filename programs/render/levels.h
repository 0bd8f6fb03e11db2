// SPDX-License-Identifier: ISC
// Sample levels as the renderer reports and draws them.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace morvel {

// Below this magnitude (-100 dBFS) a sample counts as silent.
constexpr float kSilenceLevel = 1e-5f;
// A signal whose peak stays below this (-120 dBFS) is called silent, not
// given a level.
constexpr float kSilentPeak = 1e-6f;

inline double decibels(double magnitude) { return 20.0 * std::log10(magnitude); }
inline double magnitudeOf(double decibels) { return std::pow(10.0, decibels / 20.0); }

// "-7.7 dBFS", "+4.7 dBFS" or "silent".
inline std::string describePeak(float peak) {
  if (!(peak >= kSilentPeak)) {
    return "silent";
  }
  char text[32];
  const double db = decibels(peak);
  std::snprintf(text, sizeof text, "%+.1f dBFS", std::fabs(db) < 0.05 ? 0.0 : db);
  return text;
}

}  // namespace morvel
