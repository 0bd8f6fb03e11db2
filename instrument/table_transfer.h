// SPDX-License-Identifier: ISC
// The wavetable on its way out of the instrument and back in: the bytes of a
// saved table (the LV2 state keeps them), and a single cycle of any length
// from 256 to 4096 samples (a table file) resampled onto the table.
//
// Both are exact on every target: the bytes are the entries' IEEE-754 bits
// in little-endian order, and the resampling uses only + - * / in double
// precision, each entry rounded once to single precision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "instrument/sizes.h"

// A saved table: kTableSize entries of 4 bytes, little-endian.
inline constexpr std::size_t kTableEntryBytes = 4;
inline constexpr std::size_t kSavedTableBytes = kTableSize * kTableEntryBytes;
void encodeTable(const float* table, std::uint8_t* bytes);
void decodeTable(const std::uint8_t* bytes, float* table);

// The single cycles a table is made from: kShortestCycleFile to
// kLongestCycleFile samples; a table is written out as its kTablePeriod
// entries (its last entry repeats the period's start when read back).
inline constexpr std::int64_t kShortestCycleFile = 256;
inline constexpr std::int64_t kLongestCycleFile = 4096;
inline constexpr std::int64_t kCycleFileLength = kTablePeriod;

// Why `count` samples cannot become a table (empty, too short or too long
// for a single cycle, a value that is not finite, with its index), or an
// empty string when they can.
std::string cycleProblem(const float* samples, std::int64_t count);
// Whether every entry of a table is finite.
bool tableIsFinite(const float* table);

// One period of `count` samples (kShortestCycleFile..kLongestCycleFile,
// finite) as the kTableSize entries of a table, by linear interpolation
// around the period:
//   p = j · count / 1024 (exact: count · j is an integer, 1024 a power of 2)
//   i = ⌊p⌋, f = p − i,  table[j] = x[i] + f · (x[(i + 1) mod count] − x[i])
// so that 1024 samples come back exactly, and entry 1024 is x[0].
void cycleToTable(const float* samples, std::int64_t count, float* table);
