// SPDX-License-Identifier: ISC
// Builds Standard MIDI File images: the built-in demo's melody and the
// fixtures of the tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace morvel {

class SmfWriter {
public:
  // `division`: ticks per quarter note, or an SMPTE division word.
  SmfWriter(int format, std::uint16_t division) : format_(format), division_(division) {}

  void beginTrack() {
    tracks_.emplace_back();
    runningStatus_ = 0;
  }
  // A channel message after `delta` ticks; with `running` a repeated status
  // byte is left out.
  void message(std::uint32_t delta, std::initializer_list<std::uint8_t> bytes,
               bool running = false) {
    vlq(delta);
    auto it = bytes.begin();
    if (!(running && *it == runningStatus_)) {
      track().push_back(*it);
    }
    runningStatus_ = *it;
    for (++it; it != bytes.end(); ++it) {
      track().push_back(*it);
    }
  }
  void noteOn(std::uint32_t delta, int channel, int note, int velocity) {
    message(delta, {static_cast<std::uint8_t>(0x90 | channel), static_cast<std::uint8_t>(note),
                    static_cast<std::uint8_t>(velocity)});
  }
  void noteOff(std::uint32_t delta, int channel, int note) {
    message(delta, {static_cast<std::uint8_t>(0x80 | channel), static_cast<std::uint8_t>(note),
                    std::uint8_t{64}});
  }
  void tempo(std::uint32_t delta, std::uint32_t microsPerQuarter) {
    vlq(delta);
    raw({0xFF, 0x51, 0x03, static_cast<std::uint8_t>(microsPerQuarter >> 16),
         static_cast<std::uint8_t>(microsPerQuarter >> 8),
         static_cast<std::uint8_t>(microsPerQuarter)});
    runningStatus_ = 0;
  }
  void endTrack(std::uint32_t delta = 0) {
    vlq(delta);
    raw({0xFF, 0x2F, 0x00});
    runningStatus_ = 0;
  }
  // Raw bytes appended to the current track.
  void raw(std::initializer_list<std::uint8_t> bytes) {
    // Byte by byte: GCC 12 warns falsely on inserting a short range.
    for (std::uint8_t b : bytes) {
      track().push_back(b);
    }
  }

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    word(out, static_cast<std::uint32_t>(format_), 2);
    word(out, static_cast<std::uint32_t>(tracks_.size()), 2);
    word(out, division_, 2);
    for (const auto& t : tracks_) {
      for (char c : {'M', 'T', 'r', 'k'}) {
        out.push_back(static_cast<std::uint8_t>(c));
      }
      word(out, static_cast<std::uint32_t>(t.size()), 4);
      for (std::uint8_t b : t) {
        out.push_back(b);
      }
    }
    return out;
  }

private:
  std::vector<std::uint8_t>& track() { return tracks_.back(); }
  void vlq(std::uint32_t value) {
    std::uint8_t groups[5];
    int n = 0;
    do {
      groups[n++] = static_cast<std::uint8_t>(value & 0x7F);
      value >>= 7;
    } while (value != 0);
    while (n > 0) {
      --n;
      track().push_back(static_cast<std::uint8_t>(groups[n] | (n > 0 ? 0x80 : 0)));
    }
  }
  static void word(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
      out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
  }

  int format_;
  std::uint16_t division_;
  std::vector<std::vector<std::uint8_t>> tracks_;
  std::uint8_t runningStatus_ = 0;
};

}  // namespace morvel
