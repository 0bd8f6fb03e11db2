// SPDX-License-Identifier: ISC
// Constants shared by the variants of the audio path.
#pragma once

#include <cstdint>

#include "instrument/audio_path.h"

namespace {

// Blend weights of a capture and of a drift step, as float constants.
constexpr double kCaptureKeep = 0.95f;
constexpr double kCaptureTake = 0.05f;
constexpr double kDriftKeep = 0.9f;
constexpr double kDriftTake = 0.1f;

// 16.16 phase: bits 16-25 index the table, bits 0-15 are the fraction.
constexpr int kIndexShift = 16;
constexpr std::uint32_t kIndexMask = kTablePeriod - 1;
constexpr std::uint32_t kFractionMask = 0xFFFF;
constexpr std::int32_t kFractionOne = 0x10000;
// The read (1 - frac)·w0 + frac·w1 is formed as ((2^16 - f)·w0 + f·w1) · 2^-16
// with f the fraction bits: both products are exact in double, scaling by a
// power of two commutes with rounding, and the factor 2^-16 is folded into the
// level, (s · 2^-16) · level = s · (level · 2^-16), both exact.
constexpr double kFractionUnit = 1.0 / 65536.0;

}  // namespace
