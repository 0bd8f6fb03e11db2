// SPDX-License-Identifier: ISC
// The built-in demo: an input tone whose timbre changes (soft sine, bright
// saw, hollow square-like wave, then silence in which the captured timbre
// drifts back to the default) and a melody played across it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace morvel {

struct DemoMaterial {
  std::vector<float> input;
  std::vector<std::uint8_t> midi;                              // a Standard MIDI File image
  std::vector<std::pair<std::int64_t, std::string>> sections;  // start sample, name
};

DemoMaterial makeDemo(int sampleRate);

}  // namespace morvel
