// Fuzzes the plug-in through its effect record, as a host would drive it: the
// bytes choose sample rates (any float), block lengths (negative ones too),
// parameter values (any float), event lists (any offsets and bytes, up to 300
// events), audio input (any float), adding or replacing, switching on and
// off, and every dispatcher opcode. After each audio call the output must be
// finite and free of subnormals, and nothing outside the block may change:
// not the guard zones around each buffer, not the second channel, not the
// input. Built with AddressSanitizer and UndefinedBehaviorSanitizer, which
// catch the rest.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/aeffect.h"
#include "instrument/cyclesynth.h"

namespace {

constexpr int32 kLongest = 4096;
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

float anyFloat(FuzzedDataProvider& data) {
  return std::bit_cast<float>(data.ConsumeIntegral<std::uint32_t>());
}

float sampleRate(FuzzedDataProvider& data) {
  static const float kRates[] = {8000.0f,   22050.0f,  44100.0f, 48000.0f,  96000.0f,
                                 192000.0f, 768000.0f, 0.0f,     -44100.0f, NAN,
                                 INFINITY,  1e9f,      1e-45f};
  if (data.ConsumeBool()) {
    return kRates[data.ConsumeIntegralInRange<std::size_t>(0, std::size(kRates) - 1)];
  }
  return anyFloat(data);
}

int32 blockLength(FuzzedDataProvider& data) {
  static const int32 kLengths[] = {0, 1, 2, 17, 64, 511, 4096, -1, INT32_MIN};
  if (data.ConsumeBool()) {
    return kLengths[data.ConsumeIntegralInRange<std::size_t>(0, std::size(kLengths) - 1)];
  }
  return data.ConsumeIntegralInRange<int32>(0, kLongest);
}

int32 offset(FuzzedDataProvider& data) {
  if (data.ConsumeIntegralInRange<int>(0, 7) == 0) {
    return data.ConsumeIntegral<int32>();
  }
  return data.ConsumeIntegralInRange<int32>(-4, kLongest + 4);
}

void sendEvents(AEffect* e, FuzzedDataProvider& data) {
  const auto count = data.ConsumeIntegralInRange<std::size_t>(0, 300);
  std::vector<VstMidiEvent> records(count);
  std::vector<std::max_align_t> storage(
      (sizeof(VstEvents) + count * sizeof(VstEvent*)) / sizeof(std::max_align_t) + 1);
  auto* list = reinterpret_cast<VstEvents*>(storage.data());
  list->numEvents = static_cast<int32>(count);
  VstEvent** entries = list->events;  // count of them, past the declared two
  for (std::size_t i = 0; i < count; ++i) {
    VstMidiEvent& r = records[i];
    r = VstMidiEvent{};
    r.type = data.ConsumeIntegralInRange<int>(0, 15) == 0 ? data.ConsumeIntegral<int32>() : 1;
    r.byteSize = sizeof(VstMidiEvent);
    r.deltaFrames = offset(data);
    // Mostly notes and the two controllers that end them, any bytes at times.
    static const unsigned char kStatus[] = {0x90, 0x80, 0x9F, 0xB0, 0xE0, 0xC0};
    r.midiData[0] =
        data.ConsumeBool()
            ? kStatus[data.ConsumeIntegralInRange<std::size_t>(0, std::size(kStatus) - 1)]
            : data.ConsumeIntegral<unsigned char>();
    r.midiData[1] = data.ConsumeIntegral<unsigned char>();
    r.midiData[2] = data.ConsumeIntegral<unsigned char>();
    entries[i] = reinterpret_cast<VstEvent*>(&r);
  }
  e->dispatcher(e, effProcessEvents, 0, 0, list, 0.0f);
}

void runBlock(AEffect* e, Buffers& buffers, FuzzedDataProvider& data) {
  const int32 frames = blockLength(data);
  const auto n = static_cast<std::size_t>(frames > 0 ? frames : 0);
  switch (data.ConsumeIntegralInRange<int>(0, 3)) {
  case 0:  // any floats from the input bytes, repeated
    for (std::size_t i = 0; i < n; ++i) {
      buffers.ins[0][i] = i < 64 ? anyFloat(data) : buffers.ins[0][i % 64];
    }
    break;
  case 1: {  // a square wave of any level and period
    const float level = anyFloat(data);
    const auto period = data.ConsumeIntegralInRange<std::size_t>(2, 1300);
    for (std::size_t i = 0; i < n; ++i) {
      buffers.ins[0][i] = i % period < period / 2 ? level : -level;
    }
    break;
  }
  case 2:  // silence
    std::fill(buffers.ins[0], buffers.ins[0] + n, 0.0f);
    break;
  default:  // a sine with a period of 100 samples
    for (std::size_t i = 0; i < n; ++i) {
      buffers.ins[0][i] =
          static_cast<float>(0.5 * std::sin(0.06283185307 * static_cast<double>(i)));
    }
    break;
  }
  // Noise in the outputs, as a strict host leaves before every call.
  for (std::size_t i = 0; i < static_cast<std::size_t>(kLongest); ++i) {
    buffers.outs[0][i] = static_cast<float>(i % 17) / 8.0f - 1.0f;
    buffers.outs[1][i] = static_cast<float>(i % 13) / 6.0f - 1.0f;
  }
  buffers.snapshot();
  if (data.ConsumeBool()) {
    e->processReplacing(e, buffers.ins, buffers.outs, frames);
  } else {
    e->process(e, buffers.ins, buffers.outs, frames);
  }
  buffers.check(frames);
}

void anyOpcode(AEffect* e, FuzzedDataProvider& data) {
  int32 opcode = data.ConsumeIntegralInRange<int32>(-1, 70);
  if (opcode == effClose || opcode == effProcessEvents) {
    opcode = effIdentify;
  }
  // Text opcodes get a buffer larger than any text; others a null pointer
  // or the same zeroed buffer, which the framework passes on unread.
  char text[256] = {};
  const std::string given = data.ConsumeRandomLengthString(80);
  std::memcpy(text, given.data(), given.size());
  void* ptr = data.ConsumeBool() ? nullptr : text;
  e->dispatcher(e, opcode, data.ConsumeIntegral<int32>(), data.ConsumeIntegral<int32>(), ptr,
                anyFloat(data));
  if (std::memchr(text, 0, sizeof text) == nullptr) {
    fail("a text overran its buffer", opcode);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  AEffect* e = (new CycleSynthEffect(hostCallback))->getAeffect();
  e->dispatcher(e, effOpen, 0, 0, nullptr, 0.0f);
  e->dispatcher(e, effMainsChanged, 0, 1, nullptr, 0.0f);
  Buffers buffers;
  for (int op = 0; op < kMaxOperations && data.remaining_bytes() > 0; ++op) {
    switch (data.ConsumeIntegralInRange<int>(0, 8)) {
    case 0:
      e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, sampleRate(data));
      break;
    case 1:
      e->dispatcher(e, effSetBlockSizeAndSampleRate, 0, data.ConsumeIntegral<int32>(), nullptr,
                    sampleRate(data));
      break;
    case 2:
      e->setParameter(
          e, data.ConsumeIntegralInRange<int32>(-1, 2),
          data.ConsumeBool() ? anyFloat(data) : data.ConsumeFloatingPointInRange(0.0f, 1.0f));
      break;
    case 3: {
      const float value = e->getParameter(e, data.ConsumeIntegralInRange<int32>(-1, 2));
      if (!(value >= 0.0f && value <= 1.0f)) {
        fail("a parameter reads outside 0..1", 0);
      }
      break;
    }
    case 4:
      sendEvents(e, data);
      break;
    case 5:
      e->dispatcher(e, effMainsChanged, 0, data.ConsumeBool() ? 1 : 0, nullptr, 0.0f);
      break;
    case 6:
      anyOpcode(e, data);
      break;
    default:
      runBlock(e, buffers, data);
      break;
    }
  }
  // However it was treated, the instance still plays: a note over a sine
  // gives clean output.
  e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, 44100.0f);
  VstMidiEvent note{};
  note.type = 1;
  note.byteSize = sizeof note;
  note.midiData[0] = 0x90;
  note.midiData[1] = 69;
  note.midiData[2] = 100;
  VstEvents list{};
  list.numEvents = 1;
  list.events[0] = reinterpret_cast<VstEvent*>(&note);
  e->dispatcher(e, effProcessEvents, 0, 0, &list, 0.0f);
  for (std::size_t i = 0; i < 512; ++i) {
    buffers.ins[0][i] = static_cast<float>(0.5 * std::sin(0.06283185307 * static_cast<double>(i)));
  }
  buffers.snapshot();
  e->processReplacing(e, buffers.ins, buffers.outs, 512);
  buffers.check(512);
  if (e->dispatcher(e, effClose, 0, 0, nullptr, 0.0f) != 1) {
    fail("close did not answer 1", 0);
  }
  return 0;
}
