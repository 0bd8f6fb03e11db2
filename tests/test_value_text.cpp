// SPDX-License-Identifier: ISC
// The value-to-text operations: every text is compared exactly, and no text is
// ever longer than 8 characters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "host/audio_effect_x.h"

namespace {

// The smallest concrete effect the tests can build. Its process does nothing, so only the
// inherited text operations are exercised.
class TextEffect : public AudioEffectX {
public:
  TextEffect() : AudioEffectX(nullptr, 1, 0) {}
  void process(float**, float**, int32) override {}
};

constexpr float kInf = std::numeric_limits<float>::infinity();
// The NaN cases expect three different texts: "-0.00000" from float2string, "  -oo   " from
// dB2string and "0.000000" from Hz2string.
const float kNaN = std::nanf("");

// Runs one operation into a buffer with a guard zone behind the 9 bytes it may
// use, and checks the guard.
template <typename Op>
std::string render(Op op) {
  // Index 8 leaves room for the terminator of an 8-character text. Bytes 9 to 31 are the guard.
  char buf[32];
  // Filling with '#' makes any byte the operation writes past index 8 show up as changed.
  std::memset(buf, '#', sizeof buf);
  op(buf);
  EXPECT_LE(std::strlen(buf), 8u) << buf;
  // Every guard byte from 9 to 31 must still hold '#'.
  for (std::size_t i = 9; i < sizeof buf; ++i) {
    EXPECT_EQ(buf[i], '#') << "byte " << i << " written";
  }
  // The returned string ends at the first terminator the operation wrote.
  return buf;
}

struct FloatCase {
  float value;
  const char* text;
};

// Makes a failing parameter print as value -> "text" instead of as raw bytes.
void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.value << " -> \"" << c.text << '"'; }

class Float2String : public ::testing::TestWithParam<FloatCase> {};

TEST_P(Float2String, WritesTheTruncatedDecimal) {
  TextEffect effect;
  const FloatCase& c = GetParam();
  EXPECT_EQ(render([&](char* t) { effect.float2string(c.value, t); }), c.text);
}

// The digits are truncated, not rounded, and the fraction gets whatever the integer part and sign
// leave of eight characters. For example, 0.7f is stored a little below 0.7 and shows "0.699999",
// 12345.678 shows "12345.67", and -123.456 shows "-123.456". -999999.94 still fits as "-999999.".
INSTANTIATE_TEST_SUITE_P(
    Table, Float2String,
    ::testing::Values(
        FloatCase{0.0f, "0.000000"}, FloatCase{-0.0f, "0.000000"}, FloatCase{0.1f, "0.100000"},
        FloatCase{0.25f, "0.250000"}, FloatCase{0.5f, "0.500000"}, FloatCase{0.7f, "0.699999"},
        FloatCase{0.9f, "0.899999"}, FloatCase{1.0f, "1.000000"}, FloatCase{3.14159f, "3.141590"},
        FloatCase{5.0f, "5.000000"}, FloatCase{10.0f, "10.00000"}, FloatCase{100.0f, "100.0000"},
        FloatCase{12345.678f, "12345.67"}, FloatCase{44100.0f, "44100.00"},
        FloatCase{1234567.0f, "1234567."}, FloatCase{9999999.0f, "9999999."},
        FloatCase{0.001f, "0.001000"}, FloatCase{0.0000001f, "0.000000"},
        FloatCase{-0.5f, "-0.50000"}, FloatCase{-1.5f, "-1.50000"}, FloatCase{-0.001f, "-0.00100"},
        FloatCase{-123.456f, "-123.456"}, FloatCase{-999999.0f, "-999999."},
        FloatCase{kNaN, "-0.00000"}, FloatCase{-kNaN, "-0.00000"},
        // Beyond the field: from 1e7 up and from -1e6 down a value needs more
        // digits than eight characters hold beside the sign and the point, and
        // shows " Huge!  ", as do the infinities.
        FloatCase{99999999.0f, " Huge!  "}, FloatCase{100000000.0f, " Huge!  "},
        FloatCase{-10000000.0f, " Huge!  "}, FloatCase{kInf, " Huge!  "},
        FloatCase{-kInf, " Huge!  "}, FloatCase{10000000.0f, " Huge!  "},
        FloatCase{12345678.0f, " Huge!  "}, FloatCase{-1000000.0f, " Huge!  "},
        FloatCase{-9999999.0f, " Huge!  "}, FloatCase{-999999.94f, "-999999."},
        FloatCase{3.4e38f, " Huge!  "}, FloatCase{1.0e-45f, "0.000000"}));

// Shows 20 times the decimal logarithm of the value. For example, 2 gives 6.0206, truncated to
// "6.020599", and 0.001 gives -60. Zero, negative zero, negatives and NaN all show "  -oo   ".
TEST(Db2String, WritesDecibelsOrMinusInfinity) {
  const FloatCase cases[] = {{1.0f, "0.000000"},  {2.0f, "6.020599"},   {0.5f, "-6.02059"},
                             {10.0f, "20.00000"}, {0.001f, "-60.0000"}, {0.0f, "  -oo   "},
                             {-1.0f, "  -oo   "}, {kNaN, "  -oo   "},   {-0.0f, "  -oo   "}};
  TextEffect effect;
  for (const FloatCase& c : cases) {
    EXPECT_EQ(render([&](char* t) { effect.dB2string(c.value, t); }), c.text) << c.value;
  }
}

// Shows the sample rate divided by the value. At 44100, a period of 100 samples gives 441, and 441
// samples gives 100. Zero and NaN show "0.000000".
TEST(Hz2String, WritesTheFrequencyOfAPeriodInSamples) {
  const FloatCase cases[] = {{100.0f, "441.0000"},  {441.0f, "100.0000"}, {1.0f, "44100.00"},
                             {-100.0f, "-441.000"}, {0.0f, "0.000000"},   {kNaN, "0.000000"}};
  TextEffect effect;
  for (const FloatCase& c : cases) {
    EXPECT_EQ(render([&](char* t) { effect.Hz2string(c.value, t); }), c.text) << c.value;
  }
}

// Shows value samples times 1000 divided by the rate. At 44100, 441 samples are 10 ms and one
// sample is 0.022675 ms.
TEST(Ms2String, WritesTheDurationOfSamples) {
  const FloatCase cases[] = {{441.0f, "10.00000"},
                             {44100.0f, "1000.000"},
                             {1.0f, "0.022675"},
                             {-441.0f, "-10.0000"},
                             {0.0f, "0.000000"}};
  TextEffect effect;
  for (const FloatCase& c : cases) {
    EXPECT_EQ(render([&](char* t) { effect.ms2string(c.value, t); }), c.text) << c.value;
  }
}

// The rate is read through the virtual getSampleRate, so an override counts.
TEST(Ms2String, ReadsTheRateThroughTheVirtualOperation) {
  // At a rate of 1000, 5 samples are 5 ms, and a period of 4 samples is 1000 / 4 = 250 Hz.
  struct FixedRate : TextEffect {
    float getSampleRate() override { return 1000.0f; }
  } effect;
  EXPECT_EQ(render([&](char* t) { effect.ms2string(5.0f, t); }), "5.000000");
  EXPECT_EQ(render([&](char* t) { effect.Hz2string(4.0f, t); }), "250.0000");
}

TEST(Ms2String, ZeroRateShowsHuge) {
  TextEffect effect;
  // With a zero rate, the quotient for one sample lies beyond the field.
  effect.setSampleRate(0.0f);
  EXPECT_EQ(render([&](char* t) { effect.ms2string(1.0f, t); }), " Huge!  ");
}

// Values are right-aligned in seven places. Up to eight characters are still written, sign
// included, so 12345678 and -9999999 fit. Anything needing nine characters, such as 100000000 or
// -10000000, shows " Huge!  ".
TEST(Long2String, FormatsSevenWideOrHuge) {
  struct Case {
    int32 value;
    const char* text;
  };
  const Case cases[] = {{0, "      0"},
                        {5, "      5"},
                        {-5, "     -5"},
                        {1234567, "1234567"},
                        {12345678, "12345678"},
                        {99999999, "99999999"},
                        {-9999999, "-9999999"},
                        {100000000, " Huge!  "},
                        {2147483647, " Huge!  "},
                        {-10000000, " Huge!  "},
                        {std::numeric_limits<int32>::min(), " Huge!  "}};
  TextEffect effect;
  for (const Case& c : cases) {
    EXPECT_EQ(render([&](char* t) { effect.long2string(c.value, t); }), c.text) << c.value;
  }
}

// dB2string, Hz2string and ms2string hand their number to the virtual float2string.
TEST(ValueText, ConversionsGoThroughTheVirtualFloat2String) {
  struct Tagged : TextEffect {
    // Writes the received value, truncated to an int, inside angle brackets. It copies exactly 9
    // bytes, terminator included, so each expected text shows the number the conversion passed on:
    // dB2string(10) passes 20, Hz2string(441) passes 100 and ms2string(441) passes 10.
    void float2string(float value, char* text) override {
      char tagged[32];
      std::snprintf(tagged, sizeof tagged, "<%d>", static_cast<int>(value));
      std::memcpy(text, tagged, 9);
    }
  } effect;
  EXPECT_EQ(render([&](char* t) { effect.dB2string(10.0f, t); }), "<20>");
  EXPECT_EQ(render([&](char* t) { effect.Hz2string(441.0f, t); }), "<100>");
  EXPECT_EQ(render([&](char* t) { effect.ms2string(441.0f, t); }), "<10>");
}

}  // namespace
