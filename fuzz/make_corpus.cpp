// SPDX-License-Identifier: ISC
// Writes the small seed corpora of the fuzzers into fuzz/corpus/<target>/:
// a few valid MIDI files of each kind the reader takes, and a few byte
// strings in fuzz_plugin's byte language (plugin_bytes.h): notes and blocks,
// hostile rates, loud input, opcodes, a long event list. Run by hand after changing it; the files
// are committed.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/plugin_bytes.h"
#include "programs/media/smf_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool write(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

Bytes type0() {
  morvel::SmfWriter w(0, 96);
  w.beginTrack();
  w.tempo(0, 600000);
  w.noteOn(0, 0, 60, 100);
  w.message(48, {0x80, 60, 0});
  w.message(0, {0xB0, 123, 0});
  w.message(0, {0xC0, 5});
  w.endTrack(10);
  return w.bytes();
}

Bytes type1RunningStatus() {
  morvel::SmfWriter w(1, 480);
  w.beginTrack();
  w.tempo(0, 500000);
  w.tempo(960, 250000);
  w.endTrack();
  w.beginTrack();
  w.noteOn(0, 9, 36, 90);
  w.message(240, {0x89, 36, 0});
  w.message(0, {0x89, 38, 0}, true);
  w.message(10, {0xE0, 0, 64});
  w.endTrack();
  return w.bytes();
}

Bytes smpte() {
  morvel::SmfWriter w(0, static_cast<std::uint16_t>((0x100 - 25) << 8 | 40));
  w.beginTrack();
  w.noteOn(0, 0, 64, 80);
  w.message(100, {0x90, 64, 0});
  w.endTrack();
  return w.bytes();
}

using fuzz::Writer;

// One event: MIDI type, offset (a u8 of 1 and a u16 of offset + 4), bytes.
Writer& event(Writer& w, int offset, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
  return w.u8(1).u8(1).u16(static_cast<std::uint16_t>(offset + 4)).u8(status).u8(data1).u8(data2);
}

// A block of a listed length (index into kListedLengths), replacing.
Writer& sineBlock(Writer& w, std::uint8_t listedLength) {
  return w.u8(fuzz::kBlock).u8(listedLength).u8(fuzz::kSine).u8(0);
}

Bytes notesAndBlocks() {
  Writer w;
  w.u8(fuzz::kEvents).u16(3);
  event(w, 0, 0x90, 60, 100);
  event(w, 17, 0x90, 64, 90);
  event(w, 40, 0x80, 60, 0);
  sineBlock(w, 4);                                // 64
  w.u8(fuzz::kSetParameter).u8(2).u8(0).u8(128);  // Decay 0.5
  w.u8(fuzz::kBlock).u8(5).u8(fuzz::kRawFloats).u8(3).f32(0.5f).f32(-0.25f).f32(1.0f).u8(1);
  w.u8(fuzz::kGetParameter).u8(2);
  return w.bytes();
}

Bytes hostileRates() {
  Writer w;
  w.u8(fuzz::kSetSampleRate).u8(255).f32(std::numeric_limits<float>::quiet_NaN());
  sineBlock(w, 3);
  w.u8(fuzz::kSetSampleRate).u8(10);  // 1e-45
  w.u8(fuzz::kEvents).u16(1);
  event(w, 0, 0x90, 127, 127);
  sineBlock(w, 6);
  w.u8(fuzz::kSetBlockSizeAndRate).u32(0xFFFFFFFF).u8(7);  // -1, 0 Hz
  w.u8(fuzz::kSetSampleRate).u8(9);                        // 1e9
  w.u8(fuzz::kSetParameter).u8(2).u8(1).f32(-1.0f);
  sineBlock(w, 7);  // -1
  sineBlock(w, 8);  // INT32_MIN
  return w.bytes();
}

// Dynamics 1, eight notes at full velocity, a square wave of the largest
// float: the captured cycles keep the input's level.
Bytes loudInput() {
  Writer w;
  w.u8(fuzz::kSetParameter).u8(1).u8(0).u8(255);
  w.u8(fuzz::kEvents).u16(8);
  for (std::uint8_t note = 60; note < 68; ++note) {
    event(w, 0, 0x90, note, 127);
  }
  for (int b = 0; b < 6; ++b) {
    w.u8(fuzz::kBlock)
        .u8(6)
        .u8(fuzz::kSquare)
        .f32(std::numeric_limits<float>::max())
        .u16(98)
        .u8(b % 2);
  }
  return w.bytes();
}

Bytes opcodes() {
  Writer w;
  for (int opcode : {5, 6, 8, 10, 13, 24, 30, 44, 46, 48, 52, 58, 70}) {
    w.u8(fuzz::kAnyOpcode)
        .u8(static_cast<std::uint8_t>(opcode))
        .u32(1)
        .u32(0)
        .u8(1)
        .f32(1.0f)
        .u8(9);
    for (char c : std::string("Default!!")) {
      w.u8(static_cast<std::uint8_t>(c));
    }
  }
  w.u8(fuzz::kSwitch).u8(0).u8(fuzz::kSwitch).u8(1);
  sineBlock(w, 4);
  return w.bytes();
}

Bytes manyEvents() {
  Writer w;
  w.u8(fuzz::kEvents).u16(300);
  for (int i = 0; i < 300; ++i) {
    event(w, (i * 37) % 600 - 50, static_cast<std::uint8_t>(i % 7 == 0 ? 0xB0 : 0x90 + i % 16),
          static_cast<std::uint8_t>(i % 140), static_cast<std::uint8_t>(i % 128));
  }
  sineBlock(w, 5);
  return w.bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus CORPUS_DIR (holding fuzz_smf/ and fuzz_plugin/)\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = write(dir + "/fuzz_smf/type0", type0()) &&
            write(dir + "/fuzz_smf/type1_running_status", type1RunningStatus()) &&
            write(dir + "/fuzz_smf/smpte", smpte());
  const struct {
    const char* name;
    Bytes bytes;
  } plugin[] = {{"notes_and_blocks", notesAndBlocks()},
                {"hostile_rates", hostileRates()},
                {"loud_input", loudInput()},
                {"opcodes", opcodes()},
                {"many_events", manyEvents()}};
  for (const auto& seed : plugin) {
    ok = ok && write(dir + "/fuzz_plugin/" + seed.name, seed.bytes);
  }
  return ok ? 0 : 1;
}
