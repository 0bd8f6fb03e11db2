// SPDX-License-Identifier: ISC
// Wavetable capture: each cycle the tracker finds is resampled onto the
// table and blended into it.
#include <bit>

#include "instrument/cycle_synth.h"

namespace {

constexpr float kCaptureSteps = 1025.0f;

// 2^e as a double, for the exponents of floats.
double powerOfTwo(int32 e) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(1023 + e) << 52);
}

// The slot each entry reads for a cycle of `length` samples: the integer part
// of pos_j, where pos_0 = 0 and pos_{j+1} = pos_j + step in float arithmetic.
//
// Adding step one entry after another is a chain of 1025 dependent float
// additions. Within one binade of pos, however, where its unit in the last
// place is u, each sum pos_j + step is rounded to a multiple of u, so while
// the exact sum stays below the binade's top and step / u is not exactly
// halfway between two integers, every addition adds the same multiple of u:
// round(step / u) · u. Those stretches are integer additions; only the
// additions that leave a binade, or that would be ties, are done in float.
void captureSlotsOfLength(std::uint16_t* slots, int32 length) {
  constexpr std::uint32_t kImplicitBit = 1u << 23;
  constexpr std::uint32_t kBinadeTop = 1u << 24;
  const float step = static_cast<float>(static_cast<double>(length - 1) / kCaptureSteps);
  float pos = 0.0f;
  slots[0] = 0;
  int32 j = 0;
  while (j + 1 < kTableSize) {
    const auto bits = std::bit_cast<std::uint32_t>(pos);
    const auto exponent = static_cast<int32>(bits >> 23);  // pos is positive: no sign bit
    // pos = units · u with u = 2^(exponent - 150); step / u exactly, in double.
    const double stepUnits = static_cast<double>(step) * powerOfTwo(150 - exponent);
    if (exponent > 0 && stepUnits < kBinadeTop) {
      std::uint32_t units = (bits & (kImplicitBit - 1)) | kImplicitBit;
      const auto whole = static_cast<std::uint32_t>(stepUnits);
      const double fraction = stepUnits - whole;
      if (fraction != 0.5) {
        const std::uint32_t advance = whole + (fraction > 0.5 ? 1 : 0);
        // The additions that stay in the binade: with stepUnits = advance + f,
        // |f| < 1/2, the sum before the n-th of them is units + n · advance + f,
        // below 2^24 while units + n · advance is at most 2^24 - 1, or 2^24
        // when f is negative.
        const std::uint32_t last = stepUnits < advance ? kBinadeTop : kBinadeTop - 1;
        std::uint32_t count = advance > 0 && last >= units + advance ? (last - units) / advance : 0;
        if (count > static_cast<std::uint32_t>(kTableSize - 1 - j)) {
          count = static_cast<std::uint32_t>(kTableSize - 1 - j);
        }
        // units · u has its integer part from bit 150 - exponent up; below 1
        // (shift 24 and more, units at most 2^24) it is 0, or 1 at the top.
        const int32 shift = 150 - exponent;
        if (shift <= 24) {
          for (std::uint32_t n = 1; n <= count; ++n) {
            slots[j + static_cast<int32>(n)] =
                static_cast<std::uint16_t>((units + n * advance) >> shift);
          }
        } else {
          for (std::uint32_t n = 1; n <= count; ++n) {
            slots[j + static_cast<int32>(n)] = 0;
          }
        }
        units += count * advance;
        j += static_cast<int32>(count);
        pos = static_cast<float>(static_cast<double>(units) * powerOfTwo(exponent - 150));
        if (j + 1 >= kTableSize) {
          break;
        }
      }
    }
    pos += step;
    ++j;
    slots[j] = static_cast<std::uint16_t>(static_cast<int32>(pos));
  }
}

}  // namespace

// Resamples slots 0 .. length-2 onto the table without interpolation:
//   table[j] ← 0.95 table[j] + 0.05 gain × samples[⌊pos_j⌋],  pos_{j+1} = pos_j + (length-1)/1025
// with the position accumulated in single precision.
void CycleSynthEffect::captureCycle(const float* samples, int32 length, float gain) {
  kernels_->capture(wavetable, samples, length, captureSlotsFor(length), gain);
}

const std::uint16_t* CycleSynthEffect::captureSlotsFor(int32 length) {
  ++useClock_;
  int32 oldest = 0;
  for (int32 k = 0; k < kCachedLengths; ++k) {
    if (cachedLength_[k] == length) {
      lastUse_[k] = useClock_;
      return captureSlots_[k];
    }
    if (lastUse_[k] < lastUse_[oldest]) {
      oldest = k;
    }
  }
  std::uint16_t* slots = captureSlots_[oldest];
  captureSlotsOfLength(slots, length);
  cachedLength_[oldest] = length;
  lastUse_[oldest] = useClock_;
  return slots;
}
