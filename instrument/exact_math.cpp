// SPDX-License-Identifier: ISC
#include "instrument/exact_math.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// Every operation below must round exactly once to binary64: x87 excess
// precision or a fused multiply-add would break the error-free transforms.
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
#error "exact_math needs double arithmetic without excess precision (SSE2 on 32-bit x86)"
#endif

namespace {

// An unevaluated sum hi + lo with |lo| <= ulp(hi) / 2: about 106 bits.
struct DoubleDouble {
  double hi;
  double lo;
};

// s + e == a + b exactly, s = fl(a + b) (Knuth).
DoubleDouble twoSum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  const double e = (a - (s - bb)) + (b - bb);
  return {s, e};
}

// As twoSum, for |a| >= |b| (Dekker).
DoubleDouble fastTwoSum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

// Veltkamp split: a == hi + lo, each half with at most 26 significant bits.
DoubleDouble split(double a) {
  constexpr double kSplitter = 134217729.0;  // 2^27 + 1
  const double c = kSplitter * a;
  const double hi = c - (c - a);
  return {hi, a - hi};
}

// p + e == a * b exactly, p = fl(a * b) (Dekker), without a fused multiply-add.
DoubleDouble twoProd(double a, double b) {
  const double p = a * b;
  const DoubleDouble as = split(a);
  const DoubleDouble bs = split(b);
  const double e = ((as.hi * bs.hi - p) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo;
  return {p, e};
}

DoubleDouble add(DoubleDouble a, DoubleDouble b) {
  DoubleDouble s = twoSum(a.hi, b.hi);
  const DoubleDouble t = twoSum(a.lo, b.lo);
  s.lo += t.hi;
  s = fastTwoSum(s.hi, s.lo);
  s.lo += t.lo;
  return fastTwoSum(s.hi, s.lo);
}

DoubleDouble negate(DoubleDouble a) { return {-a.hi, -a.lo}; }

DoubleDouble mul(DoubleDouble a, DoubleDouble b) {
  DoubleDouble p = twoProd(a.hi, b.hi);
  p.lo += a.hi * b.lo + a.lo * b.hi;
  return fastTwoSum(p.hi, p.lo);
}

// a / d for a small integer d (exact as a double).
DoubleDouble divide(DoubleDouble a, double d) {
  const double q1 = a.hi / d;
  const DoubleDouble p = twoProd(q1, d);
  DoubleDouble r = twoSum(a.hi, -p.hi);
  r.lo = r.lo - p.lo + a.lo;
  const double q2 = (r.hi + r.lo) / d;
  return fastTwoSum(q1, q2);
}

// a - k * (c0 + c1 + c2 + c3) for an integer k, where c0 + c1 + ... is a
// constant to about 200 bits. Each product k * ci is formed exactly; only the
// final additions round, at about 2^-106 of the products' size.
DoubleDouble reduce(DoubleDouble a, double k, const double* c, int terms) {
  DoubleDouble r = a;
  for (int i = 0; i < terms; ++i) {
    r = add(r, negate(twoProd(k, c[i])));
  }
  return r;
}

// Nearest integer of a (|a| < 2^52), by truncation of a +- 0.5.
double nearestInteger(double a) {
  const double t = a >= 0.0 ? a + 0.5 : a - 0.5;
  return static_cast<double>(static_cast<std::int64_t>(t));
}

// 2^e for -1022 <= e <= 1023, built from its bits.
double powerOfTwo(int e) {
  const std::uint64_t bits = static_cast<std::uint64_t>(e + 1023) << 52;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

bool isNaN(double x) { return x != x; }
bool isInfinite(double x) { return x - x != 0.0 && !isNaN(x); }

// pi/2 as a sum of four doubles (212 bits).
constexpr double kHalfPi[] = {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54, -0x1.f1976b7ed8fbcp-110,
                              0x1.4cf98e804177dp-164};
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;

// ln 2 as a sum of three doubles.
constexpr double kLn2[] = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56, 0x1.7b57a079a1934p-111};
constexpr double kInvLn2 = 0x1.71547652b82fep+0;

// -ln(0.001), for the double 0.001 (not the decimal one thousandth), as three doubles.
constexpr double kMinusLn0001[] = {0x1.ba18a998fffa0p+2, 0x1.f25f824141444p-53,
                                   -0x1.a66156140e44ap-108};

// sin r for |r| <= pi/4 (a little more is harmless):
// r * (1 - r^2/(2*3) * (1 - r^2/(4*5) * (1 - ...))), 14 levels, the last term
// r^29/29! below 2^-110 of the result.
DoubleDouble sinSeries(DoubleDouble r) {
  const DoubleDouble u = mul(r, r);
  DoubleDouble t{1.0, 0.0};
  for (int i = 14; i >= 1; --i) {
    const double d = static_cast<double>((2 * i) * (2 * i + 1));
    t = add({1.0, 0.0}, negate(divide(mul(u, t), d)));
  }
  return mul(r, t);
}

// cos r for |r| <= pi/4: 1 - r^2/(1*2) * (1 - r^2/(3*4) * (1 - ...)), 14 levels.
DoubleDouble cosSeries(DoubleDouble r) {
  const DoubleDouble u = mul(r, r);
  DoubleDouble t{1.0, 0.0};
  for (int i = 14; i >= 1; --i) {
    const double d = static_cast<double>((2 * i - 1) * (2 * i));
    t = add({1.0, 0.0}, negate(divide(mul(u, t), d)));
  }
  return t;
}

// e^r for |r| <= ln(2)/2 (a little more is harmless):
// 1 + r * (1 + r/2 * (1 + r/3 * (...))), 24 levels, the last term below 2^-110.
DoubleDouble expSeries(DoubleDouble r) {
  DoubleDouble t{1.0, 0.0};
  for (int n = 24; n >= 1; --n) {
    t = add({1.0, 0.0}, divide(mul(r, t), static_cast<double>(n)));
  }
  return t;
}

}  // namespace

double exactSin(double x) {
  if (isNaN(x) || isInfinite(x)) {
    return x - x;
  }
  const double ax = x < 0.0 ? -x : x;
  // Below 2^-26, x^3/6 is less than a quarter of an ulp of x.
  if (ax < 0x1p-26) {
    return x;
  }
  if (ax >= 0x1p50) {
    return std::sin(x);
  }

  // ax = k * pi/2 + r with |r| <= pi/4; then the quadrant k mod 4 picks
  // +-sin r or +-cos r.
  const double k = nearestInteger(ax * kTwoOverPi);
  const DoubleDouble r = reduce({ax, 0.0}, k, kHalfPi, 4);
  const auto quadrant = static_cast<std::int64_t>(k) & 3;
  DoubleDouble s = (quadrant & 1) != 0 ? cosSeries(r) : sinSeries(r);
  if ((quadrant & 2) != 0) {
    s = negate(s);
  }
  const double result = s.hi + s.lo;
  return x < 0.0 ? -result : result;
}

double exactPow001(double y) {
  if (isNaN(y)) {
    return y;
  }
  if (y == 0.0) {
    return 1.0;
  }
  // 0.001^110 = 1e-330 rounds to 0; 0.001^-110 overflows.
  if (y > 110.0) {
    return 0.0;
  }
  if (y < -110.0) {
    return std::numeric_limits<double>::infinity();
  }

  // 0.001^y = e^z with z = -y * ln(0.001) negated, formed to about 106 bits.
  DoubleDouble z = twoProd(y, kMinusLn0001[0]);
  z.lo += y * kMinusLn0001[1] + y * kMinusLn0001[2];
  z = negate(fastTwoSum(z.hi, z.lo));

  // e^z = 2^k * e^r with |r| <= ln(2)/2.
  const double k = nearestInteger(z.hi * kInvLn2);
  const DoubleDouble r = reduce(z, k, kLn2, 3);
  const DoubleDouble e = expSeries(r);
  const int n = static_cast<int>(k);

  // Scaling by a power of two is exact while the result stays normal, so
  // rounding first and scaling after rounds once.
  const double m = e.hi + e.lo;
  if (n >= -1021 || (n == -1022 && m >= 1.0)) {
    if (n > 1000) {
      return m * powerOfTwo(n - 600) * powerOfTwo(600);  // may overflow
    }
    return m * powerOfTwo(n);
  }

  // Subnormal results: round e * 2^(n+600) to the grid of
  // 2^(-1074+600) by adding a constant whose ulp is that grid, carrying the
  // low part along, then scale the rounded value by 2^-600, which is exact.
  constexpr double kGridAnchor = 0x1p-422;  // ulp 2^-474
  const double scale = powerOfTwo(n + 600);
  const DoubleDouble anchored = twoSum(kGridAnchor, e.hi * scale);
  const double rounded = anchored.hi + (anchored.lo + e.lo * scale);
  return (rounded - kGridAnchor) * powerOfTwo(-600);
}
