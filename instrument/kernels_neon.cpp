// SPDX-License-Identifier: ISC
// The variant of the audio path for 64-bit ARM: Advanced SIMD (NEON), four
// floats per step as the SSE2 variant, their arithmetic in pairs of doubles.
// Fused multiply-adds appear only where the product is exact in double, so
// they round as the separate operations would.
#include <arm_neon.h>

#include "instrument/audio_path.h"
#include "instrument/kernel_constants.h"
#include "instrument/track_loop.h"

namespace {

// a·b + c rounded once; the tracker's products are exact in double.
double mulAdd(double a, double b, double c) { return __builtin_fma(a, b, c); }

int32 track(TrackerState& state, float* captureBuffer, const float* in, int32 begin, int32 end) {
  return trackLoop<false>(state, captureBuffer, in, begin, end, mulAdd);
}

// keep·w + take·s for two floats widened to double, rounded to double once:
// both products are exact.
inline float64x2_t blend2(float64x2_t w, float64x2_t s, float64x2_t keep, float64x2_t take) {
  return vfmaq_f64(vmulq_f64(w, keep), s, take);
}

// The same for four floats, each rounded to float once.
inline float32x4_t blend4(float32x4_t w, float32x4_t s, float64x2_t keep, float64x2_t take) {
  const float64x2_t lo =
      blend2(vcvt_f64_f32(vget_low_f32(w)), vcvt_f64_f32(vget_low_f32(s)), keep, take);
  const float64x2_t hi = blend2(vcvt_high_f64_f32(w), vcvt_high_f64_f32(s), keep, take);
  return vcvt_high_f32_f64(vcvt_f32_f64(lo), hi);
}

float blend1(float w, float s, double keep, double take) {
  return static_cast<float>(
      __builtin_fma(static_cast<double>(s), take, static_cast<double>(w) * keep));
}

// Four entries per step, their samples read before any of them is stored.
void capture(float* table, const float* samples, int32, const std::uint16_t* slots, float gain) {
  const float64x2_t keep = vdupq_n_f64(kCaptureKeep);
  const float64x2_t take = vdupq_n_f64(kCaptureTake);
  const float32x4_t gains = vdupq_n_f32(gain);
  int32 j = 0;
  for (; j + 4 <= kTableSize; j += 4) {
    const float read[4] = {samples[slots[j]], samples[slots[j + 1]], samples[slots[j + 2]],
                           samples[slots[j + 3]]};
    const float32x4_t s = vmulq_f32(vld1q_f32(read), gains);
    vst1q_f32(table + j, blend4(vld1q_f32(table + j), s, keep, take));
  }
  for (; j < kTableSize; ++j) {
    table[j] = blend1(table[j], samples[slots[j]] * gain, kCaptureKeep, kCaptureTake);
  }
}

void drift(float* table, const float* target) {
  const float64x2_t keep = vdupq_n_f64(kDriftKeep);
  const float64x2_t take = vdupq_n_f64(kDriftTake);
  int32 j = 0;
  for (; j + 4 <= kTableSize; j += 4) {
    vst1q_f32(table + j, blend4(vld1q_f32(table + j), vld1q_f32(target + j), keep, take));
  }
  for (; j < kTableSize; ++j) {
    table[j] = blend1(table[j], target[j], kDriftKeep, kDriftTake);
  }
}

// ((2^16 - f)·w0 + f·w1) · scale for two samples: both products of the sum
// are exact, the sum and the scaling rounded once each.
inline float64x2_t interpolate2(uint32x2_t frac, float32x2_t w0, float32x2_t w1,
                                float64x2_t scale) {
  const float64x2_t f = vcvtq_f64_u64(vmovl_u32(frac));
  const float64x2_t rest = vsubq_f64(vdupq_n_f64(static_cast<double>(kFractionOne)), f);
  return vmulq_f64(vfmaq_f64(vmulq_f64(rest, vcvt_f64_f32(w0)), f, vcvt_f64_f32(w1)), scale);
}

// The interpolation is formed in units of 2^-16, which the level then scales
// back, exactly (see kernel_constants.h). Four samples go through each step
// in two pairs of doubles; the last few go alone. A released voice's level is
// multiplied down as it goes, sample after sample, as the baseline does.
template <bool add, bool released>
void play(VoiceRun& voice, float* out, int32 count) {
  const float* table = voice.table;
  std::uint32_t p = voice.phase;
  const std::uint32_t step = voice.increment;
  float level = voice.level;
  const float decay = voice.decay;
  const float64x2_t unit = vdupq_n_f64(kFractionUnit);
  float64x2_t scaleLo = vdupq_n_f64(static_cast<double>(level) * kFractionUnit);
  float64x2_t scaleHi = scaleLo;
  const uint32x4_t steps = vmulq_n_u32(uint32x4_t{0, 1, 2, 3}, step);
  int32 i = 0;
  for (; i + 4 <= count; i += 4) {
    const uint32x4_t phases = vaddq_u32(vdupq_n_u32(p), steps);
    // Entries index and index + 1 of each sample, read together, then
    // sorted into the four first entries and the four second ones.
    const auto pair = [table, p, step](std::uint32_t k) {
      return vld1_f32(table + (((p + k * step) >> kIndexShift) & kIndexMask));
    };
    const float32x4_t a = vcombine_f32(pair(0), pair(1));
    const float32x4_t b = vcombine_f32(pair(2), pair(3));
    const float32x4_t w0 = vuzp1q_f32(a, b);
    const float32x4_t w1 = vuzp2q_f32(a, b);
    const uint32x4_t frac = vandq_u32(phases, vdupq_n_u32(kFractionMask));
    if constexpr (released) {
      const float l1 = decay * level;
      const float l2 = decay * l1;
      const float l3 = decay * l2;
      scaleLo = vmulq_f64(float64x2_t{static_cast<double>(level), static_cast<double>(l1)}, unit);
      scaleHi = vmulq_f64(float64x2_t{static_cast<double>(l2), static_cast<double>(l3)}, unit);
      level = decay * l3;
    }
    float64x2_t lo = interpolate2(vget_low_u32(frac), vget_low_f32(w0), vget_low_f32(w1), scaleLo);
    float64x2_t hi =
        interpolate2(vget_high_u32(frac), vget_high_f32(w0), vget_high_f32(w1), scaleHi);
    if constexpr (add) {
      const float32x4_t o = vld1q_f32(out + i);
      lo = vaddq_f64(lo, vcvt_f64_f32(vget_low_f32(o)));
      hi = vaddq_f64(hi, vcvt_high_f64_f32(o));
    }
    vst1q_f32(out + i, vcvt_high_f32_f64(vcvt_f32_f64(lo), hi));
    p += 4 * step;
  }
  for (; i < count; ++i) {
    const std::uint32_t index = (p >> kIndexShift) & kIndexMask;
    const auto frac = static_cast<std::int32_t>(p & kFractionMask);
    double y = (static_cast<double>(kFractionOne - frac) * table[index] +
                static_cast<double>(frac) * table[index + 1]) *
               (static_cast<double>(level) * kFractionUnit);
    if constexpr (add) {
      y += static_cast<double>(out[i]);
    }
    out[i] = static_cast<float>(y);
    if constexpr (released) {
      level = decay * level;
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

extern const AudioKernels kNeonKernels = {
    InstructionSet::neon, false, track, nullptr, capture, drift, render};
