// The baseline variant of the audio path: plain C++, which every x86 target
// compiles to SSE2 scalar arithmetic, and which also serves any other
// processor.
#include "instrument/audiopath.h"
#include "instrument/kernelconstants.h"
#include "instrument/trackloop.h"

namespace {

double mulAdd(double a, double b, double c) { return a * b + c; }

int32 track(TrackerState& state, float* captureBuffer, const float* in, int32 begin, int32 end) {
#ifdef __SSE2__
  return trackLoopSse2(state, captureBuffer, in, begin, end, [] {});
#else
  return trackLoop<false>(state, captureBuffer, in, begin, end, mulAdd);
#endif
}

void capture(float* table, const float* samples, int32, const std::uint16_t* slots, float gain) {
  for (int32 j = 0; j < kTableSize; ++j) {
    const float s = samples[slots[j]] * gain;
    table[j] = static_cast<float>(static_cast<double>(table[j]) * kCaptureKeep +
                                  static_cast<double>(s) * kCaptureTake);
  }
}

void drift(float* table, const float* target) {
  for (int32 j = 0; j < kTableSize; ++j) {
    table[j] = static_cast<float>(static_cast<double>(table[j]) * kDriftKeep +
                                  static_cast<double>(target[j]) * kDriftTake);
  }
}

// One sample per step; the interpolation is formed in units of 2^-16, which
// the level then scales back, exactly (see kernelconstants.h). A released
// voice's level is multiplied down as it goes, which costs no more than the
// rest of the step.
template <bool add, bool released>
void play(VoiceRun& voice, float* out, int32 count) {
  const float* table = voice.table;
  std::uint32_t p = voice.phase;
  const std::uint32_t step = voice.increment;
  float level = voice.level;
  const float decay = voice.decay;
  double scale = static_cast<double>(level) * kFractionUnit;
  for (int32 i = 0; i < count; ++i) {
    const std::uint32_t index = (p >> kIndexShift) & kIndexMask;
    const auto frac = static_cast<std::int32_t>(p & kFractionMask);
    double y = (static_cast<double>(kFractionOne - frac) * table[index] +
                static_cast<double>(frac) * table[index + 1]) *
               scale;
    if constexpr (add) {
      y += static_cast<double>(out[i]);
    }
    out[i] = static_cast<float>(y);
    if constexpr (released) {
      level = decay * level;
      scale = static_cast<double>(level) * kFractionUnit;
    }
    p += step;
  }
  voice.phase = p;
  voice.level = level;
}

void render(VoiceRun& voice, float* out, int32 count, bool add) {
  if (add) {
    voice.released ? play<true, true>(voice, out, count) : play<true, false>(voice, out, count);
  } else {
    voice.released ? play<false, true>(voice, out, count) : play<false, false>(voice, out, count);
  }
}

}  // namespace

int32 trackExactly(TrackerState& state, float* captureBuffer, const float* in, int32 begin,
                   int32 end) {
  return trackLoop<true>(state, captureBuffer, in, begin, end, mulAdd);
}

extern const AudioKernels kSse2Kernels = {
    InstructionSet::sse2, false, track, nullptr, capture, drift, render};
