// SPDX-License-Identifier: ISC
#include "instrument/table_transfer.h"

#include <bit>
#include <cmath>

// Each entry's IEEE-754 bits go out lowest byte first, four bytes per entry, so `bytes` must have
// room for kSavedTableBytes.
void encodeTable(const float* table, std::uint8_t* bytes) {
  for (int32 j = 0; j < kTableSize; ++j) {
    const auto bits = std::bit_cast<std::uint32_t>(table[j]);
    for (std::size_t b = 0; b < kTableEntryBytes; ++b) {
      *bytes++ = static_cast<std::uint8_t>(bits >> (8 * b));
    }
  }
}

void decodeTable(const std::uint8_t* bytes, float* table) {
  for (int32 j = 0; j < kTableSize; ++j) {
    std::uint32_t bits = 0;
    // Shifting each byte into place rebuilds the bits in little-endian order whatever the host's
    // own byte order is.
    for (std::size_t b = 0; b < kTableEntryBytes; ++b) {
      bits |= static_cast<std::uint32_t>(*bytes++) << (8 * b);
    }
    table[j] = std::bit_cast<float>(bits);
  }
}

std::string cycleProblem(const float* samples, std::int64_t count) {
  if (count <= 0) {
    return "it holds no samples";
  }
  // The checks run in this order, so the loop below reads exactly `count` samples, and only once
  // that length is known to be a single cycle's.
  if (count < kShortestCycleFile || count > kLongestCycleFile) {
    return std::to_string(count) + " samples are not a single cycle (one has " +
           std::to_string(kShortestCycleFile) + " to " + std::to_string(kLongestCycleFile) +
           " samples)";
  }
  for (std::int64_t i = 0; i < count; ++i) {
    if (!std::isfinite(samples[i])) {
      return "sample " + std::to_string(i) + " is not a finite number";
    }
  }
  return {};
}

bool tableIsFinite(const float* table) {
  for (int32 j = 0; j < kTableSize; ++j) {
    if (!std::isfinite(table[j])) {
      return false;
    }
  }
  return true;
}

void cycleToTable(const float* samples, std::int64_t count, float* table) {
  for (std::int64_t j = 0; j < kTableSize; ++j) {
    // For count 256 and j 5, scaled is 1280, so i is 1 and f is 0.25; for j 1024, i equals count,
    // which wraps to sample 0 with f 0.
    const std::int64_t scaled = j * count;  // p · 1024
    const std::int64_t i = scaled / kTablePeriod;
    const double f = static_cast<double>(scaled % kTablePeriod) / kTablePeriod;
    const double here = samples[i % count];
    // The modulus joins the last sample back to the first, closing the period.
    const double next = samples[(i + 1) % count];
    table[j] = static_cast<float>(here + f * (next - here));
  }
}
