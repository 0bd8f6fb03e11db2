// SPDX-License-Identifier: ISC
// The byte language of fuzz_plugin, read from the front: one operation byte,
// then that operation's arguments. Bytes past the end read as zero. The
// Writer produces the same language for the seed corpus (make_corpus.cpp).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

constexpr std::int32_t kLongest = 4096;

// Operations, taken modulo kOperationCount.
enum Operation : std::uint8_t {
  kSetSampleRate,        // rate
  kSetBlockSizeAndRate,  // i32 block size, rate
  kSetParameter,         // index, value
  kGetParameter,         // index
  kEvents,               // u16 count (mod 301), then per event: type, offset, 3 MIDI bytes
  kSwitch,               // u8: even switches off, odd on
  kAnyOpcode,            // u8 opcode, i32 index, i32 value, u8 null pointer?, opt, text
  kBlock,                // length, input, u8: even replacing, odd adding
  kOperationCount
};

// Input kinds of a block.
enum Input : std::uint8_t { kRawFloats, kSquare, kSilence, kSine, kInputCount };

// A rate: u8 k; below the table's size a listed rate, otherwise f32 bits.
constexpr float kListedRates[] = {8000.0f,   22050.0f, 44100.0f,  48000.0f, 96000.0f, 192000.0f,
                                  768000.0f, 0.0f,     -44100.0f, 1e9f,     1e-45f};
// A length: u8 k; below the table's size a listed length, otherwise u16
// modulo kLongest + 1.
constexpr std::int32_t kListedLengths[] = {0, 1, 2, 17, 64, 511, 4096, -1, INT32_MIN};
// An event offset: u8 k; 0 gives i32 bits, otherwise u16 modulo
// kLongest + 9, less 4.
// A parameter index: u8 modulo 4, less 1. A value: u8 k; odd gives f32 bits,
// even a u8 scaled to 0..1.

class Reader {
public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() {
    const std::uint16_t low = u8();
    return static_cast<std::uint16_t>(low | u8() << 8);
  }
  std::uint32_t u32() {
    const std::uint32_t low = u16();
    return low | static_cast<std::uint32_t>(u16()) << 16;
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  float f32() { return std::bit_cast<float>(u32()); }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

class Writer {
public:
  Writer& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Writer& u16(std::uint16_t v) {
    return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8));
  }
  Writer& u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16));
  }
  Writer& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace fuzz
