// SPDX-License-Identifier: ISC
// Fuzzes the plug-in through its effect record, as a host would drive it: the
// bytes choose sample rates (any float), block lengths (negative ones too),
// parameter values (any float), event lists (any offsets and bytes, up to 300
// events), audio input (any float), adding or replacing, switching on and
// off, and every dispatcher opcode. After each audio call the output must be
// finite and free of subnormals, and nothing outside the block may change:
// not the guard zones around each buffer, not the second channel, not the
// input. Built with AddressSanitizer and UndefinedBehaviorSanitizer, which
// catch the rest.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/plugin_bytes.h"
#include "host/aeffect.h"
#include "instrument/cycle_synth.h"

namespace {

using fuzz::Reader;
constexpr int32 kLongest = fuzz::kLongest;
constexpr std::size_t kGuard = 32;
constexpr int kMaxOperations = 64;
constexpr std::uint32_t kSentinelBits = 0x7FC0BEEFU;

intptr hostCallback(AEffect*, int32 opcode, int32, intptr, void*, float) {
  return opcode == audioMasterVersion ? 2400 : 0;
}

[[noreturn]] void fail(const char* what, long at) {
  std::fprintf(stderr, "fuzz_plugin: %s at %ld\n", what, at);
  std::abort();
}

// Two channels each way, every buffer between guard zones.
struct Buffers {
  std::vector<float> storage[4];
  std::vector<float> before[4];
  float* ins[2];
  float* outs[2];

  Buffers() {
    for (int b = 0; b < 4; ++b) {
      storage[b].assign(kLongest + 2 * kGuard, std::bit_cast<float>(kSentinelBits));
    }
    for (int c = 0; c < 2; ++c) {
      ins[c] = storage[c].data() + kGuard;
      outs[c] = storage[2 + c].data() + kGuard;
    }
  }
  void snapshot() {
    for (int b = 0; b < 4; ++b) {
      before[b] = storage[b];
    }
  }
  // Only the block of output 0 may change.
  void check(int32 frames) const {
    const std::size_t written = frames > 0 ? static_cast<std::size_t>(frames) : 0;
    for (int b = 0; b < 4; ++b) {
      for (std::size_t i = 0; i < storage[b].size(); ++i) {
        const bool block = b == 2 && i >= kGuard && i < kGuard + written;
        if (!block && std::bit_cast<std::uint32_t>(storage[b][i]) !=
                          std::bit_cast<std::uint32_t>(before[b][i])) {
          fail("a sample outside the block changed", b * 100000L + static_cast<long>(i));
        }
      }
    }
    for (std::size_t i = 0; i < written; ++i) {
      const float x = outs[0][i];
      if (!std::isfinite(x) || std::fpclassify(x) == FP_SUBNORMAL) {
        fail("output sample not finite or subnormal", static_cast<long>(i));
      }
    }
  }
};

float sampleRate(Reader& in) {
  const std::uint8_t k = in.u8();
  return k < std::size(fuzz::kListedRates) ? fuzz::kListedRates[k] : in.f32();
}

int32 blockLength(Reader& in) {
  const std::uint8_t k = in.u8();
  return k < std::size(fuzz::kListedLengths) ? fuzz::kListedLengths[k]
                                             : static_cast<int32>(in.u16() % (kLongest + 1));
}

int32 offset(Reader& in) {
  return in.u8() == 0 ? in.i32() : static_cast<int32>(in.u16() % (kLongest + 9)) - 4;
}

int32 parameterIndex(Reader& in) { return static_cast<int32>(in.u8() % 4) - 1; }

float parameterValue(Reader& in) {
  return in.u8() % 2 == 1 ? in.f32() : static_cast<float>(in.u8()) / 255.0f;
}

void sendEvents(AEffect* e, Reader& in) {
  const std::size_t count = in.u16() % 301;
  std::vector<VstMidiEvent> records(count);
  std::vector<std::max_align_t> storage(
      (sizeof(VstEvents) + count * sizeof(VstEvent*)) / sizeof(std::max_align_t) + 1);
  auto* list = reinterpret_cast<VstEvents*>(storage.data());
  list->numEvents = static_cast<int32>(count);
  VstEvent** entries = list->events;  // count of them, past the declared two
  for (std::size_t i = 0; i < count; ++i) {
    VstMidiEvent& r = records[i];
    r = VstMidiEvent{};
    r.type = in.u8() == 0 ? in.i32() : kVstMidiType;
    r.byteSize = sizeof(VstMidiEvent);
    r.deltaFrames = offset(in);
    r.midiData[0] = in.u8();
    r.midiData[1] = in.u8();
    r.midiData[2] = in.u8();
    entries[i] = reinterpret_cast<VstEvent*>(&r);
  }
  e->dispatcher(e, effProcessEvents, 0, 0, list, 0.0f);
}

void sine(float* in, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    in[i] = static_cast<float>(0.5 * std::sin(0.06283185307 * static_cast<double>(i)));
  }
}

void runBlock(AEffect* e, Buffers& buffers, Reader& in) {
  const int32 frames = blockLength(in);
  const auto n = static_cast<std::size_t>(frames > 0 ? frames : 0);
  float* input = buffers.ins[0];
  switch (in.u8() % fuzz::kInputCount) {
  case fuzz::kRawFloats: {  // up to 64 floats of any bits, repeated
    const std::size_t distinct = in.u8() % 64 + 1;
    for (std::size_t i = 0; i < n; ++i) {
      input[i] = i < distinct ? in.f32() : input[i % distinct];
    }
    break;
  }
  case fuzz::kSquare: {  // any level, any period
    const float level = in.f32();
    const std::size_t period = in.u16() % 1299 + 2;
    for (std::size_t i = 0; i < n; ++i) {
      input[i] = i % period < period / 2 ? level : -level;
    }
    break;
  }
  case fuzz::kSilence:
    std::fill(input, input + n, 0.0f);
    break;
  default:
    sine(input, n);
    break;
  }
  // Noise in the outputs, as a strict host leaves before every call.
  for (std::size_t i = 0; i < static_cast<std::size_t>(kLongest); ++i) {
    buffers.outs[0][i] = static_cast<float>(i % 17) / 8.0f - 1.0f;
    buffers.outs[1][i] = static_cast<float>(i % 13) / 6.0f - 1.0f;
  }
  buffers.snapshot();
  if (in.u8() % 2 == 0) {
    e->processReplacing(e, buffers.ins, buffers.outs, frames);
  } else {
    e->process(e, buffers.ins, buffers.outs, frames);
  }
  buffers.check(frames);
}

void anyOpcode(AEffect* e, Reader& in) {
  auto opcode = static_cast<int32>(in.u8() % 72) - 1;
  if (opcode == effClose || opcode == effProcessEvents) {
    opcode = effIdentify;
  }
  const int32 index = in.i32();
  const int32 value = in.i32();
  const bool null = in.u8() % 2 == 0;
  const float opt = in.f32();
  // Text opcodes get a buffer larger than any text; other opcodes the same
  // buffer, which the framework passes on unread, or a null pointer.
  char text[256] = {};
  const std::size_t length = in.u8() % 81;
  for (std::size_t i = 0; i < length; ++i) {
    text[i] = static_cast<char>(in.u8());
  }
  e->dispatcher(e, opcode, index, value, null ? nullptr : text, opt);
  if (std::memchr(text, 0, sizeof text) == nullptr) {
    fail("a text overran its buffer", opcode);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  Reader in(bytes, size);
  AEffect* e = (new CycleSynthEffect(hostCallback))->getAeffect();
  e->dispatcher(e, effOpen, 0, 0, nullptr, 0.0f);
  e->dispatcher(e, effMainsChanged, 0, 1, nullptr, 0.0f);
  Buffers buffers;
  for (int op = 0; op < kMaxOperations && !in.empty(); ++op) {
    switch (in.u8() % fuzz::kOperationCount) {
    case fuzz::kSetSampleRate:
      e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, sampleRate(in));
      break;
    case fuzz::kSetBlockSizeAndRate: {
      const int32 blockSize = in.i32();
      e->dispatcher(e, effSetBlockSizeAndSampleRate, 0, blockSize, nullptr, sampleRate(in));
      break;
    }
    case fuzz::kSetParameter: {
      const int32 index = parameterIndex(in);
      e->setParameter(e, index, parameterValue(in));
      break;
    }
    case fuzz::kGetParameter: {
      const float value = e->getParameter(e, parameterIndex(in));
      if (!(value >= 0.0f && value <= 1.0f)) {
        fail("a parameter reads outside 0..1", 0);
      }
      break;
    }
    case fuzz::kEvents:
      sendEvents(e, in);
      break;
    case fuzz::kSwitch:
      e->dispatcher(e, effMainsChanged, 0, in.u8() % 2, nullptr, 0.0f);
      break;
    case fuzz::kAnyOpcode:
      anyOpcode(e, in);
      break;
    default:
      runBlock(e, buffers, in);
      break;
    }
  }
  // However it was treated, the instance still plays: a note over a sine
  // gives clean output.
  e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, 44100.0f);
  VstMidiEvent note{};
  note.type = kVstMidiType;
  note.byteSize = sizeof note;
  note.midiData[0] = 0x90;
  note.midiData[1] = 69;
  note.midiData[2] = 100;
  VstEvents list{};
  list.numEvents = 1;
  list.events[0] = reinterpret_cast<VstEvent*>(&note);
  e->dispatcher(e, effProcessEvents, 0, 0, &list, 0.0f);
  sine(buffers.ins[0], 512);
  buffers.snapshot();
  e->processReplacing(e, buffers.ins, buffers.outs, 512);
  buffers.check(512);
  if (e->dispatcher(e, effClose, 0, 0, nullptr, 0.0f) != 1) {
    fail("close did not answer 1", 0);
  }
  return 0;
}
