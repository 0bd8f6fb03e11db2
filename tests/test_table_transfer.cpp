// SPDX-License-Identifier: ISC
// The table on its way out and back in: the saved bytes (little-endian on
// every machine) and a single cycle of any length resampled onto the table,
// the same bits on every target.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "event_list.h"
#include "instrument/table_transfer.h"

namespace {

TEST(SavedTable, EntriesAreLittleEndianBits) {
  std::vector<float> table(kTableSize, 0.0f);
  table[0] = 1.0f;   // 0x3f800000
  table[1] = -2.5f;  // 0xc0200000
  table[kTableSize - 1] = std::bit_cast<float>(0x01020304u);
  std::vector<std::uint8_t> bytes(kSavedTableBytes);
  encodeTable(table.data(), bytes.data());
  const std::vector<std::uint8_t> start(bytes.begin(), bytes.begin() + 8);
  EXPECT_EQ(start, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0}));
  const std::vector<std::uint8_t> end(bytes.end() - 4, bytes.end());
  EXPECT_EQ(end, (std::vector<std::uint8_t>{0x04, 0x03, 0x02, 0x01}));
  std::vector<float> back(kTableSize);
  decodeTable(bytes.data(), back.data());
  for (int j = 0; j < kTableSize; ++j) {
    ASSERT_EQ(bitsOf(back[j]), bitsOf(table[j])) << "entry " << j;
  }
}

// FNV-1a over the entries' bits.
std::uint64_t hashOf(const std::vector<float>& table) {
  std::uint64_t h = 14695981039346656037ull;
  for (const float v : table) {
    for (int b = 0; b < 4; ++b) {
      h = (h ^ ((bitsOf(v) >> (8 * b)) & 0xff)) * 1099511628211ull;
    }
  }
  return h;
}

// A cycle of 1024 samples is the table's period exactly, its last entry
// the first sample; other lengths interpolate between neighbours, and the
// result is the same bits on every target (hashes from x86-64).
TEST(CycleToTable, ExactOnEveryTarget) {
  std::vector<float> period(kTablePeriod);
  for (int i = 0; i < kTablePeriod; ++i) {
    period[static_cast<std::size_t>(i)] = static_cast<float>((i * 37) % 301 - 150) / 151.0f;
  }
  std::vector<float> table(kTableSize);
  cycleToTable(period.data(), kTablePeriod, table.data());
  for (int j = 0; j < kTablePeriod; ++j) {
    ASSERT_EQ(bitsOf(table[static_cast<std::size_t>(j)]),
              bitsOf(period[static_cast<std::size_t>(j)]))
        << "entry " << j;
  }
  EXPECT_EQ(bitsOf(table[kTablePeriod]), bitsOf(period[0]));

  struct Case {
    std::int64_t length;
    std::uint64_t hash;
  };
  const Case cases[] = {{256, 0xce14c5d19055104eull},
                        {300, 0x27599c6c093910acull},
                        {2048, 0x5ddcd8d545ce89a2ull},
                        {4096, 0x83a0af4e4e4cee33ull}};
  for (const Case& c : cases) {
    std::vector<float> x(static_cast<std::size_t>(c.length));
    for (std::int64_t i = 0; i < c.length; ++i) {
      x[static_cast<std::size_t>(i)] = static_cast<float>((i * 97) % 1009 - 504) / 1013.0f;
    }
    cycleToTable(x.data(), c.length, table.data());
    EXPECT_EQ(hashOf(table), c.hash) << c.length << " samples";
  }
}

TEST(CycleToTable, ProblemsOfWhatIsNotACycle) {
  struct Case {
    std::vector<float> samples;
    const char* expected;  // empty: none
  };
  std::vector<float> nan(512, 0.1f);
  nan[300] = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {{}, "holds no samples"},
      {std::vector<float>(255, 0.1f), "255 samples are not a single cycle"},
      {std::vector<float>(256, 0.1f), ""},
      {std::vector<float>(4096, 0.1f), ""},
      {std::vector<float>(4097, 0.1f), "4097 samples are not a single cycle"},
      {nan, "sample 300 is not a finite number"},
  };
  for (const Case& c : cases) {
    const std::string problem =
        cycleProblem(c.samples.data(), static_cast<std::int64_t>(c.samples.size()));
    if (std::string(c.expected).empty()) {
      EXPECT_EQ(problem, "") << c.samples.size() << " samples";
    } else {
      EXPECT_NE(problem.find(c.expected), std::string::npos)
          << c.samples.size() << " samples: " << problem;
    }
  }
}

}  // namespace
