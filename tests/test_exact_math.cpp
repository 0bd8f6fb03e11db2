// SPDX-License-Identifier: ISC
// exactSin and exactPow001: correct rounding against independent references,
// and the instrument's built-in tables and release coefficients bit for bit. The expected bits come
// from 400-bit arithmetic (tests/golden/exact_math_golden.py), not from any C library, and must
// hold on every target: 64-bit and 32-bit Linux and Windows.
#include "instrument/exact_math.h"
#include "instrument/tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

namespace {

std::uint64_t bitsOf(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

std::uint32_t bitsOf(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// FNV-1a over the little-endian bytes of each float's bits.
template <std::size_t N>
std::uint64_t fnv1a(const std::array<float, N>& values) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (float v : values) {
    const std::uint32_t b = bitsOf(v);
    for (int byte = 0; byte < 4; ++byte) {
      h ^= (b >> (8 * byte)) & 0xffu;
      h *= 0x100000001b3u;
    }
  }
  return h;
}

using WavetableArray = std::array<float, kTableSize>;
using NoteArray = std::array<float, kNoteCount>;

WavetableArray defaultWavetable() {
  float table[kTableSize];
  buildDefaultWavetable(table);
  WavetableArray out{};
  std::copy(std::begin(table), std::end(table), out.begin());
  return out;
}

NoteArray noteTable() {
  float table[kNoteCount];
  buildNoteFrequencies(table);
  NoteArray out{};
  std::copy(std::begin(table), std::end(table), out.begin());
  return out;
}

// The coefficient that setting Decay to `value` gives after setSampleRate(rate).
float decayCoefficient(float value, float sampleRate) {
  const auto tableStepPerHz = static_cast<float>(1024.0 / sampleRate);
  const auto decaySeconds = static_cast<float>(5.0 * value);
  return decayCoefficientFor(decaySeconds, tableStepPerHz);
}

TEST(InstrumentTables, DefaultWavetableHasTheExactBits) {
  const WavetableArray table = defaultWavetable();
  struct Entry {
    int index;
    std::uint32_t bits;
  };
  // 146 and 878 are the peaks (+-0.0562760), 0, 512 and 1024 the near-zeros.
  constexpr Entry kEntries[] = {{0, 0x00000000},   {1, 0x3ab770e2},   {146, 0x3d6681a6},
                                {256, 0x3d4ccccc}, {512, 0x32406eb6}, {768, 0xbd4ccccd},
                                {878, 0xbd6681a6}, {1024, 0x332b4fd4}};
  for (const Entry& e : kEntries) {
    EXPECT_EQ(bitsOf(table[e.index]), e.bits) << "entry " << e.index << " is " << table[e.index];
  }
  EXPECT_EQ(fnv1a(table), 0x839674858d32f2c5u) << "some entry differs in its last bits";
}

TEST(InstrumentTables, NoteTableHasTheExactBits) {
  const NoteArray table = noteTable();
  struct Entry {
    int note;
    std::uint32_t bits;
  };
  constexpr Entry kEntries[] = {
      {0, 0x4102d013}, {57, 0x435c0000}, {60, 0x4382d013}, {69, 0x43dc0000}, {127, 0x4643ff6a}};
  for (const Entry& e : kEntries) {
    EXPECT_EQ(bitsOf(table[e.note]), e.bits) << "note " << e.note << " is " << table[e.note];
  }
  EXPECT_EQ(table[69], 440.0f);
  EXPECT_EQ(table[57], 220.0f);
  EXPECT_EQ(fnv1a(table), 0xda3bc5c52e2fba61u);
}

TEST(InstrumentTables, DecayCoefficientsHaveTheExactBits) {
  struct Case {
    float value;
    float sampleRate;
    std::uint32_t bits;
  };
  constexpr Case kCases[] = {
      {0.2f, 44100.0f, 0x3f7ff5bc},  // 1 s, the initial coefficient
      {1.0f, 44100.0f, 0x3f7ffdf2},  // 5 s
      {0.1f, 44100.0f, 0x3f7feb79},  // 0.5 s
      {0.0f, 44100.0f, 0x00000000},  // 0 s: exponent +infinity
      {0.2f, 48000.0f, 0x3f7ff692}, {0.001f, 44100.0f, 0x3f781abc}, {1.0f, 768000.0f, 0x3f7fffe2},
      {0.5f, 8000.0f, 0x3f7fe95e},  {0.37f, 96000.0f, 0x3f7ffd73},  {1e-6f, 22050.0f, 0x12430259},
  };
  for (const Case& c : kCases) {
    const float coefficient = decayCoefficient(c.value, c.sampleRate);
    EXPECT_EQ(bitsOf(coefficient), c.bits)
        << "Decay " << c.value << " at " << c.sampleRate << " Hz gives " << coefficient;
  }
}

// Arguments where a short argument reduction or a libm's last bit goes wrong:
// the doubles nearest to multiples of pi/2 (sin is tiny or +-1 there) and
// arguments of the wavetable.
TEST(ExactSin, HardArgumentsRoundCorrectly) {
  struct Case {
    double x;
    double expected;
  };
  constexpr Case kCases[] = {
      {0x1.921fb54442d18p+0, 0x1.0000000000000p+0},    // pi/2
      {0x1.921fb54442d18p+1, 0x1.1a62633145c07p-53},   // pi
      {0x1.2d97c7f3321d2p+2, -0x1.0000000000000p+0},   // 3pi/2
      {0x1.921fb54442d18p+2, -0x1.1a62633145c07p-52},  // 2pi
      {0x1.5fdbbe9bba775p+3, -0x1.0000000000000p+0},   // 7pi/2
      {0x1.f6a7a2955385ep+3, 0x1.60fafbfd97309p-51},   // 5pi
      {0x1.46b9c347764a4p+4, 0x1.0000000000000p+0},    // 13pi/2
      {0x1.f6a7a2955385ep+4, -0x1.60fafbfd97309p-50},  // 10pi
      {0x1.3a28c59d5433bp+5, 0x1.0000000000000p+0},    // 25pi/2
      {0x1.858eb79a20bb0p+5, -0x1.0000000000000p+0},   // 31pi/2
      {0x1.f6a7a2955385ep+5, -0x1.60fafbfd97309p-49},  // 20pi
      {0x1.921fb60000000p-8, 0x1.921f10a22c4dfp-8},    // entry 1
      {0x1.1eab9b8000000p+3, 0x1.cc66d35fb4c64p-2},    // entry 146, 10th harmonic
      {0x1.91bb2d0000000p+3, -0x1.921e7b8e3b81bp-7},   // entry 341, 6th harmonic
      {0x1.921fb60000000p+4, 0x1.777a5cf72ccb4p-21},   // entry 512, 8th harmonic
      {0x1.f629f98000000p+5, -0x1.f6539bef7cc14p-5},   // entry 1023, 10th harmonic
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(bitsOf(exactSin(c.x)), bitsOf(c.expected))
        << std::hexfloat << "sin(" << c.x << ") gave " << exactSin(c.x) << ", expected "
        << c.expected;
    EXPECT_EQ(bitsOf(exactSin(-c.x)), bitsOf(-c.expected))
        << std::hexfloat << "sin(-" << c.x << ")";
  }
}

TEST(ExactSin, SpecialArguments) {
  EXPECT_EQ(bitsOf(exactSin(0.0)), bitsOf(0.0));
  EXPECT_EQ(bitsOf(exactSin(-0.0)), bitsOf(-0.0));
  EXPECT_EQ(exactSin(0x1p-30), 0x1p-30);
  EXPECT_EQ(exactSin(DBL_TRUE_MIN), DBL_TRUE_MIN);
  EXPECT_TRUE(std::isnan(exactSin(std::numeric_limits<double>::infinity())));
  EXPECT_TRUE(std::isnan(exactSin(-std::numeric_limits<double>::infinity())));
  EXPECT_TRUE(std::isnan(exactSin(std::numeric_limits<double>::quiet_NaN())));
  for (double huge : {0x1p49, 0x1p50, 1e300, -DBL_MAX}) {
    const double s = exactSin(huge);
    EXPECT_TRUE(s >= -1.0 && s <= 1.0) << huge << " gave " << s;
  }
}

TEST(ExactPow001, SpecialExponents) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(exactPow001(0.0), 1.0);
  EXPECT_EQ(exactPow001(-0.0), 1.0);
  EXPECT_EQ(bitsOf(exactPow001(kInf)), bitsOf(0.0));
  EXPECT_EQ(exactPow001(-kInf), kInf);
  EXPECT_TRUE(std::isnan(exactPow001(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(exactPow001(1.0), 0.001);  // the base itself, exactly
  EXPECT_EQ(exactPow001(1e6), 0.0);    // decay time of a microsecond at 1 Hz
  EXPECT_EQ(exactPow001(-1e6), kInf);
  EXPECT_EQ(exactPow001(DBL_TRUE_MIN), 1.0);
}

TEST(ExactPow001, HardExponentsRoundCorrectly) {
  struct Case {
    double y;
    double expected;
  };
  constexpr Case kCases[] = {
      {0x1.0000000000000p+1, 0x1.0c6f7a0b5ed8dp-20},
      {0x1.0000000000000p-1, 0x1.030dc4ea03a72p-5},
      {0x1.5555555555555p-2, 0x1.999999999999bp-4},
      {-0x1.0000000000000p+0, 0x1.f400000000000p+9},
      {0x1.179ec9cbd821ep-22, 0x1.ffffc3a3a07d6p-1},  // 5 s at 768 kHz
      {0x1.12e0be826d695p-30, 0x1.ffffffc4a9af8p-1},
      {0x1.7c6f8c01561c9p-16, 0x1.ffeb787f6e018p-1},  // 1 s at 44100 Hz
      {0x1.8000000000000p+1, 0x1.12e0be826d695p-30},
      {0x1.9a00000000000p+6, 0x1.6bd3d7ae36eb0p-1022},   // smallest binade
      {-0x1.9a00000000000p+6, 0x1.68423588e3bd3p+1021},  // near overflow
      {0x1.af9999999999ap+6, 0.0},                       // below half the least subnormal
      {0x1.af33333333333p+6, 0x0.0000000000001p-1022},   // the least subnormal
      {0x1.999999999999ap-4, 0x1.009b9cf334252p-1},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(bitsOf(exactPow001(c.y)), bitsOf(c.expected))
        << std::hexfloat << "0.001^" << c.y << " gave " << exactPow001(c.y) << ", expected "
        << c.expected;
  }
}

// Dense sweeps against glibc's 64-bit-mantissa sinl and powl (about 2^-63
// relative error). Where the reference lies too near the midpoint between two
// doubles to decide the rounding, the result must still be one of the two.
#if defined(__GLIBC__) && LDBL_MANT_DIG == 64
constexpr bool kHaveLongDoubleReference = true;
#else
constexpr bool kHaveLongDoubleReference = false;
#endif

struct SweepResult {
  long checked = 0;
  long undecided = 0;
  long wrong = 0;
  double firstWrongArgument = 0.0;
};

void compare(SweepResult& s, double argument, double computed, long double reference) {
  ++s.checked;
  const auto nearest = static_cast<double>(reference);
  if (computed == nearest) {
    return;
  }
  const long double midpoint = (static_cast<long double>(computed) + nearest) / 2;
  const bool neighbour = std::nextafter(nearest, computed) == computed;
  if (neighbour && std::fabs(reference - midpoint) <= std::fabs(reference) * 0x1p-61L) {
    ++s.undecided;
    return;
  }
  if (s.wrong++ == 0) {
    s.firstWrongArgument = argument;
  }
}

TEST(ExactSin, CorrectlyRoundedOnDenseSweep) {
  if (!kHaveLongDoubleReference) {
    GTEST_SKIP() << "no 64-bit-mantissa sinl on this target";
  }
  SweepResult s;
  // Every argument of the default wavetable...
  for (int i = 0; i < kTableSize; ++i) {
    const auto x = static_cast<float>(i * static_cast<double>(6.2831855f) / 1024.0);
    for (double m : {1.0, 2.0, 4.0, 6.0, 8.0, 10.0}) {
      compare(s, m * x, exactSin(m * x), std::sin(static_cast<long double>(m * x)));
    }
  }
  // ...and irregularly spaced arguments from 2^-20 to 100, both signs.
  for (double x = 0x1p-20; x < 100.0; x = x * 1.0001 + 0x1.3p-11) {
    compare(s, x, exactSin(x), std::sin(static_cast<long double>(x)));
    compare(s, -x, exactSin(-x), std::sin(-static_cast<long double>(x)));
  }
  EXPECT_EQ(s.wrong, 0) << std::hexfloat << "first wrong argument " << s.firstWrongArgument;
  EXPECT_LT(s.undecided, s.checked / 100) << "the reference decides too few cases";
  std::printf("sin: %ld arguments, %ld too close to a midpoint to decide\n", s.checked,
              s.undecided);
}

TEST(ExactPow001, CorrectlyRoundedOnDenseSweep) {
  if (!kHaveLongDoubleReference) {
    GTEST_SKIP() << "no 64-bit-mantissa powl on this target";
  }
  SweepResult s;
  const auto base = static_cast<long double>(0.001);
  // Exponents from 2^-40 to the underflow, as decay times, and negative ones.
  for (double y = 0x1p-40; y < 112.0; y = y * 1.0004 + 0x1p-50) {
    compare(s, y, exactPow001(y), std::pow(base, static_cast<long double>(y)));
    if (y < 102.0) {
      compare(s, -y, exactPow001(-y), std::pow(base, -static_cast<long double>(y)));
    }
  }
  // Decay coefficients: 1 / (seconds * rate) for seconds 1e-6..5, rates 8 kHz..768 kHz.
  for (double rate : {8000.0, 44100.0000018, 48000.0, 96000.0, 192000.0, 768000.0}) {
    for (double seconds = 1e-6; seconds <= 5.0; seconds *= 1.003) {
      const double y = 1.0 / (seconds * rate);
      compare(s, y, exactPow001(y), std::pow(base, static_cast<long double>(y)));
    }
  }
  EXPECT_EQ(s.wrong, 0) << std::hexfloat << "first wrong exponent " << s.firstWrongArgument;
  EXPECT_LT(s.undecided, s.checked / 100) << "the reference decides too few cases";
  std::printf("pow: %ld exponents, %ld too close to a midpoint to decide\n", s.checked,
              s.undecided);
}

}  // namespace
