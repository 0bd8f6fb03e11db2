// SPDX-License-Identifier: ISC
// The fixed session that the host checks play through each build of the
// plug-in: the input signal, the MIDI phrase, the block lengths and the
// parameter changes between blocks, and the hash of the output's bits.
//
// Everything is built with integer arithmetic only, so every target and
// every plug-in format receives exactly the same session, and equal hashes
// mean equal output bits.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace fixed_session {

constexpr std::int32_t kSampleRate = 44100;
constexpr std::int32_t kSessionLength = 3 * 16384;
constexpr std::int32_t kBlockLengths[] = {1, 17, 64, 256, 511};
constexpr std::int32_t kBlockPattern = sizeof kBlockLengths / sizeof kBlockLengths[0];
constexpr std::int32_t kMaxBlock = 511;
// Events in one block at most (the phrase never has more).
constexpr int kMaxEventsPerBlock = 32;

// Length of block number `block`, which starts at `position`.
inline std::int32_t blockLength(int block, std::int32_t position) {
  const std::int32_t length = kBlockLengths[block % kBlockPattern];
  return length < kSessionLength - position ? length : kSessionLength - position;
}

// Input: a sawtooth of about 220 Hz, then a square of about 330 Hz, at half
// scale; phase in 0.32 fixed point. Integer to float conversion and scaling
// by a power of two round the same way everywhere.
inline float inputSample(std::int32_t n) {
  constexpr std::uint32_t kSawStep = 21426299;     // 2^32 * 220 / 44100
  constexpr std::uint32_t kSquareStep = 32139448;  // 2^32 * 330 / 44100
  constexpr std::int32_t kSwitchAt = kSessionLength / 2;
  const auto un = static_cast<std::uint32_t>(n);
  if (n < kSwitchAt) {
    const auto phase = static_cast<std::int32_t>(un * kSawStep);
    return static_cast<float>(phase) * 0x1p-32f;
  }
  const std::uint32_t phase = (un - kSwitchAt) * kSquareStep;
  return phase < 0x80000000u ? 0.375f : -0.375f;
}

struct MidiNote {
  std::int32_t time;  // absolute sample
  unsigned char status;
  unsigned char data1;
  unsigned char data2;
};

// Twelve overlapping notes (more than the eight voices, so voices are stolen),
// note-offs in between (release), a note-on with velocity 0 and All Notes Off.
inline std::vector<MidiNote> midiPhrase() {
  std::vector<MidiNote> notes;
  for (int k = 0; k < 12; ++k) {
    const auto key = static_cast<unsigned char>(45 + 4 * k);
    const auto velocity = static_cast<unsigned char>(30 + 8 * k);
    notes.push_back({700 + 1499 * k, 0x90, key, velocity});
    if (k % 3 == 1) {
      notes.push_back({700 + 1499 * k + 6000, 0x80, key, 64});
    }
  }
  notes.push_back({26000, 0x90, 57, 0});    // velocity 0: note-off
  notes.push_back({30000, 0xB0, 123, 0});   // All Notes Off
  notes.push_back({33001, 0x90, 69, 127});  // after the square starts
  notes.push_back({33001, 0x91, 76, 90});   // same sample, other channel
  notes.push_back({40000, 0x80, 69, 0});
  notes.push_back({kSessionLength - 1, 0x90, 81, 100});  // last sample of the session
  return notes;
}

// The offset at which message `note` is handed over in the block that
// starts at `position`: its own, but a controller's is the block's first
// frame. The VST 2 plug-in acts on All Notes Off at the start of its block,
// whatever its offset, and Morvel's own front ends at the offset given:
// handed over at the start, it ends the notes at the same sample in every
// build. (The block holds no note before it, which the VST 2 plug-in would
// drop.)
inline std::int32_t deliveryOffset(const MidiNote& note, std::int32_t position) {
  constexpr unsigned char kControlChange = 0xB0;
  return (note.status & 0xF0) == kControlChange ? 0 : note.time - position;
}

// Parameter changes between blocks, as a VST host passes them (0..1): before
// block `block`, parameter `index` (0 Dynamics, 1 Decay) is set to `value`.
// The release coefficient is recomputed at each Decay change.
struct ParameterChange {
  int block;
  std::int32_t index;
  float value;
};
constexpr ParameterChange kParameterChanges[] = {{40, 1, 0.03f}, {90, 0, 0.8f}, {150, 1, 0.37f}};

// FNV-1a, 64 bits, over the little-endian bytes of each sample's bits.
struct Fnv1a {
  std::uint64_t h = 0xcbf29ce484222325u;
  void add(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int byte = 0; byte < 4; ++byte) {
      h ^= (bits >> (8 * byte)) & 0xffu;
      h *= 0x100000001b3u;
    }
  }
};

// What a session produced: the hash of every output sample, the peak level
// and whether every sample was finite.
struct Result {
  std::uint64_t hash = 0;
  float peak = 0.0f;
  bool finite = true;
};

// Adds one block of output to the hash and the level figures.
inline void account(Fnv1a& hash, Result& result, const float* samples, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    const float y = samples[i];
    hash.add(y);
    if (!(y - y == 0.0f)) {
      result.finite = false;
    }
    const float magnitude = y < 0.0f ? -y : y;
    if (magnitude > result.peak) {
      result.peak = magnitude;
    }
  }
}

}  // namespace fixed_session
