// SPDX-License-Identifier: ISC
// A strict test host for the torture tests. It drives an instrument only
// through its effect record, as a real host does, and checks every audio call:
// the output must be finite and free of subnormals, the samples outside the
// block, the second channel and the input buffers must come back untouched,
// and guard zones around each buffer must survive.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/aeffect.h"
#include "instrument/cycle_synth.h"
#include "tests/event_list.h"

namespace torture {

// Answers what a plain host answers: a version, and yes to MIDI.
inline intptr hostCallback(AEffect*, int32 opcode, int32, intptr, void*, float) {
  switch (opcode) {
  case audioMasterVersion:
    return 2400;
  case audioMasterWantMidi:
    return 1;
  default:
    return 0;
  }
}

// Heavy loops run in full natively; MORVEL_TORTURE_QUICK=1 (for emulated and
// sanitized builds) divides their counts by `divisor`.
inline int scaled(int count, int divisor = 10) {
  const char* quick = std::getenv("MORVEL_TORTURE_QUICK");
  if (quick != nullptr && quick[0] != '\0' && quick[0] != '0') {
    return std::max(1, count / divisor);
  }
  return count;
}

// A small generator with the same sequence on every platform (splitmix64).
class Rng {
public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint32_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }
  // Uniform in [lo, hi), from 24 random bits.
  float uniform(float lo, float hi) {
    const float unit = static_cast<float>(next() >> 8) * (1.0f / 16777216.0f);
    return lo + (hi - lo) * unit;
  }

private:
  std::uint64_t state_;
};

inline bool isSubnormal(float x) { return std::fpclassify(x) == FP_SUBNORMAL; }

// Finite and not subnormal: what a strict host accepts in an output buffer.
inline bool isClean(float x) { return std::isfinite(x) && !isSubnormal(x); }

using Message = Midi;
using Events = EventList;
using ::bitsOf;

inline Message noteOn(int32 at, int note, int velocity = 100) {
  return {at, 0x90, static_cast<unsigned char>(note), static_cast<unsigned char>(velocity)};
}
inline Message noteOff(int32 at, int note) {
  return {at, 0x80, static_cast<unsigned char>(note), 0};
}

enum class Mode { kReplacing, kAdding };

inline const char* modeName(Mode mode) { return mode == Mode::kReplacing ? "replacing" : "adding"; }

// Two input and two output channels, each between guard zones. The plug-in
// declares one channel each way; hosts often pass more.
class Buffers {
public:
  static constexpr int kChannels = 2;
  static constexpr std::size_t kGuard = 64;

  explicit Buffers(std::size_t capacity) : capacity_(capacity) {
    for (auto& b : storage_) {
      b.assign(capacity + 2 * kGuard, 0.0f);
    }
    for (int c = 0; c < 2 * kChannels; ++c) {
      fillGuards(c);
    }
  }
  std::size_t capacity() const { return capacity_; }
  float* input(int c) { return storage_[c].data() + kGuard; }
  float* output(int c) { return storage_[kChannels + c].data() + kGuard; }
  float** inputs() {
    for (int c = 0; c < kChannels; ++c) {
      inPtrs_[c] = input(c);
    }
    return inPtrs_;
  }
  float** outputs() {
    for (int c = 0; c < kChannels; ++c) {
      outPtrs_[c] = output(c);
    }
    return outPtrs_;
  }

  void snapshot() { before_ = storage_; }

  // Everything but the first `frames` samples of output 0 must be as it was
  // at the snapshot, bit for bit. Answers the first difference, or "".
  std::string untouchedExceptBlock(int32 frames) const {
    const std::size_t written = frames > 0 ? static_cast<std::size_t>(frames) : 0;
    static const char* const kNames[] = {"input 0", "input 1", "output 0", "output 1"};
    for (int b = 0; b < 2 * kChannels; ++b) {
      for (std::size_t i = 0; i < storage_[b].size(); ++i) {
        const bool block = b == kChannels && i >= kGuard && i < kGuard + written;
        if (!block && std::bit_cast<std::uint32_t>(storage_[b][i]) !=
                          std::bit_cast<std::uint32_t>(before_[b][i])) {
          const auto at = static_cast<long long>(i) - static_cast<long long>(kGuard);
          return std::string(kNames[b]) + " changed at index " + std::to_string(at);
        }
      }
    }
    return "";
  }

private:
  // Guards hold a quiet NaN with a recognisable payload: read by mistake it
  // would also poison the output.
  void fillGuards(int b) {
    const float sentinel = std::bit_cast<float>(0x7FC0DEADU + static_cast<std::uint32_t>(b));
    std::fill(storage_[b].begin(), storage_[b].begin() + kGuard, sentinel);
    std::fill(storage_[b].end() - kGuard, storage_[b].end(), sentinel);
  }

  std::size_t capacity_;
  std::array<std::vector<float>, 2 * kChannels> storage_;
  std::array<std::vector<float>, 2 * kChannels> before_;
  float* inPtrs_[kChannels] = {};
  float* outPtrs_[kChannels] = {};
};

// One plug-in instance seen through its record. Opens like a host: open,
// sample rate, block size, switched on. Closing goes through the close
// opcode, which destroys the instance.
class Plugin {
public:
  explicit Plugin(float rate = 44100.0f, int32 blockSize = 1024)
      : record_((new CycleSynthEffect(hostCallback))->getAeffect()) {
    dispatch(effOpen);
    setSampleRate(rate);
    dispatch(effSetBlockSize, 0, blockSize);
    dispatch(effMainsChanged, 0, 1);
  }
  // Takes over a record made elsewhere (the entry point of a loaded binary).
  explicit Plugin(AEffect* record) : record_(record) {}
  ~Plugin() { close(); }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  AEffect* record() { return record_; }
  // The instance behind the record, for tests that look at its state.
  CycleSynthEffect& state() { return *static_cast<CycleSynthEffect*>(record_->object); }

  intptr dispatch(int32 opcode, int32 index = 0, intptr value = 0, void* ptr = nullptr,
                  float opt = 0.0f) {
    return record_->dispatcher(record_, opcode, index, value, ptr, opt);
  }
  void setSampleRate(float rate) { dispatch(effSetSampleRate, 0, 0, nullptr, rate); }
  void setParameter(int32 index, float value) { record_->setParameter(record_, index, value); }
  float getParameter(int32 index) { return record_->getParameter(record_, index); }
  void events(const std::vector<Message>& messages) {
    Events list(messages);
    dispatch(effProcessEvents, 0, 0, list.get());
  }
  void close() {
    if (record_ != nullptr) {
      dispatch(effMainsChanged, 0, 0);
      EXPECT_EQ(dispatch(effClose), 1);
      record_ = nullptr;
    }
  }

  // Runs one audio call on `buffers` and checks it: nothing outside the
  // block changes, and every output sample of the block is clean.
  void run(Buffers& buffers, int32 frames, Mode mode) {
    buffers.snapshot();
    if (mode == Mode::kReplacing) {
      record_->processReplacing(record_, buffers.inputs(), buffers.outputs(), frames);
    } else {
      record_->process(record_, buffers.inputs(), buffers.outputs(), frames);
    }
    const std::string touched = buffers.untouchedExceptBlock(frames);
    EXPECT_EQ(touched, "") << modeName(mode) << " block of " << frames;
    const float* out = buffers.output(0);
    for (int32 i = 0; i < frames; ++i) {
      if (!isClean(out[i])) {
        ADD_FAILURE() << modeName(mode) << " block of " << frames << ": sample " << i << " is "
                      << out[i] << " (bits " << std::hex << std::bit_cast<std::uint32_t>(out[i])
                      << ")";
        break;
      }
    }
  }

private:
  AEffect* record_;
};

// Fills `out` with noise in [-1, 1), as a strict host does before every
// replacing call.
inline void fillNoise(float* out, std::size_t n, Rng& rng) {
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = rng.uniform(-1.0f, 1.0f);
  }
}

// A pitched input with a few harmonics whose cycles the instrument captures:
// `period` samples per cycle, continuous across calls.
class Tone {
public:
  explicit Tone(double period, float level = 0.5f) : period_(period), level_(level) {}
  void fill(float* in, std::size_t n) {
    constexpr double kTwoPi = 6.283185307179586;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = kTwoPi * phase_;
      in[i] = static_cast<float>(level_ *
                                 (std::sin(x) + 0.3 * std::sin(2 * x) + 0.2 * std::sin(3 * x)));
      phase_ += 1.0 / period_;
      if (phase_ >= 1.0) {
        phase_ -= 1.0;
      }
    }
  }

private:
  double period_;
  double level_;
  double phase_ = 0.0;
};

}  // namespace torture
