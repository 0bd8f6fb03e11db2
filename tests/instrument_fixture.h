// SPDX-License-Identifier: ISC
// Helpers for driving one instrument directly: bit views of floats, MIDI
// event lists and blocks with guard zones around the output.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "event_list.h"
#include "instrument/cycle_synth.h"

inline intptr versionHost(AEffect*, int32 opcode, int32, intptr, void*, float) {
  return opcode == audioMasterVersion ? 2400 : 0;
}

// An instrument on the heap, as the entry point makes it.
struct Instrument {
  std::unique_ptr<CycleSynthEffect> synth = std::make_unique<CycleSynthEffect>(versionHost);
  CycleSynthEffect* operator->() { return synth.get(); }

  void events(const std::vector<Midi>& messages) {
    EventList list(messages);
    synth->processEvents(list.get());
  }

  // Runs one block with `guard` sentinel samples on each side of the output
  // and checks that the sentinels survive. `out` holds the block on entry
  // (for adding) and on return.
  void block(const std::vector<float>& in, std::vector<float>& out, bool replace) {
    constexpr std::size_t kGuard = 16;
    constexpr float kSentinel = 12345.0f;
    std::vector<float> input(in);
    std::vector<float> padded(out.size() + 2 * kGuard, kSentinel);
    std::copy(out.begin(), out.end(), padded.begin() + kGuard);
    float* ins[] = {input.data()};
    float* outs[] = {padded.data() + kGuard};
    const auto frames = static_cast<int32>(in.size());
    if (replace) {
      synth->processReplacing(ins, outs, frames);
    } else {
      synth->process(ins, outs, frames);
    }
    for (std::size_t i = 0; i < kGuard; ++i) {
      ASSERT_EQ(bitsOf(padded[i]), bitsOf(kSentinel)) << "wrote before the block at " << i;
      ASSERT_EQ(bitsOf(padded[kGuard + out.size() + i]), bitsOf(kSentinel))
          << "wrote after the block at " << i;
    }
    std::copy(padded.begin() + kGuard, padded.end() - kGuard, out.begin());
  }
};

// The interpolated table read a voice makes at a phase, before rounding.
inline double tableReadExact(const float* table, std::uint32_t phase) {
  const std::uint32_t index = (phase >> 16) & 1023;
  const double frac = (phase & 0xFFFF) / 65536.0;
  return (1.0 - frac) * table[index] + frac * table[index + 1];
}

inline float tableRead(const float* table, std::uint32_t phase) {
  return static_cast<float>(tableReadExact(table, phase));
}
