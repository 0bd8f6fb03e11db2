// SPDX-License-Identifier: ISC
#include "harmonics.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace timbres {
namespace {

// After the first frame the period is looked for within this factor of
// the last one: vibrato of +-50 cents at 5 Hz moves it under 1 % a period.
constexpr double kFollowRange = 1.06;
// A frame whose best normalised autocorrelation is below this has no period.
constexpr double kPeriodic = 0.5;
// Rates up to this one search the period lag by lag.
constexpr int kPlainRate = 44100;
// The DFT window, in periods.
constexpr int kWindowPeriods = 4;

// Normalised autocorrelation of x at `lag` over [start, start + length),
// taking every `stride`-th sample:
//   r = sum x[i] x[i+lag] / sqrt(sum x[i]^2 * sum x[i+lag]^2).
double correlation(const std::vector<float>& x, std::int64_t start, std::int64_t length,
                   std::int64_t lag, std::int64_t stride) {
  const auto size = static_cast<std::int64_t>(x.size());
  const std::int64_t begin = std::max<std::int64_t>(start, 0);
  const std::int64_t end = std::min(start + length, size - lag);
  double product = 0.0;
  double a = 0.0;
  double b = 0.0;
  for (std::int64_t i = begin; i < end; i += stride) {
    const double u = x[static_cast<std::size_t>(i)];
    const double v = x[static_cast<std::size_t>(i + lag)];
    product += u * v;
    a += u * u;
    b += v * v;
  }
  return a > 0.0 && b > 0.0 ? product / std::sqrt(a * b) : 0.0;
}

struct Period {
  double samples = 0.0;
  double strength = 0.0;
};

// The lag in [shortest, longest] of the best autocorrelation of the two
// longest periods around `centre`, read between samples by a parabola.
// Above 44.1 kHz the lags are first tried `step` apart with every
// `step`-th sample (the sound's content lies below 22 kHz, which a step of
// rate / 44100 keeps), and then one by one near the best.
Period findPeriod(const std::vector<float>& x, std::int64_t centre, std::int64_t shortest,
                  std::int64_t longest, std::int64_t step) {
  const std::int64_t start = centre - longest;
  const std::int64_t length = 2 * longest;
  std::int64_t coarse = shortest;
  double coarseBest = -2.0;
  for (std::int64_t lag = shortest; lag <= longest; lag += step) {
    const double r = correlation(x, start, length, lag, step);
    if (r > coarseBest) {
      coarseBest = r;
      coarse = lag;
    }
  }
  auto full = [&](std::int64_t lag) {
    return lag > 0 ? correlation(x, start, length, lag, 1) : 0.0;
  };
  std::int64_t best = coarse;
  double b = full(best);
  for (std::int64_t lag = std::max(shortest, coarse - step + 1);
       lag <= std::min(longest, coarse + step - 1); ++lag) {
    if (const double r = full(lag); r > b) {
      b = r;
      best = lag;
    }
  }
  const double a = full(best - 1);
  const double c = full(best + 1);
  const double bend = a - 2.0 * b + c;
  const double offset = bend < 0.0 ? std::clamp(0.5 * (a - c) / bend, -0.5, 0.5) : 0.0;
  return {static_cast<double>(best) + offset, b};
}

// Power of partials 1 to kPartials of a fundamental of `period` samples in
// the Hann-windowed stretch [start, start + length).
std::array<double, kPartials> partialPower(const std::vector<float>& x, std::int64_t start,
                                           std::int64_t length, double period) {
  const double twoPi = 2.0 * std::numbers::pi;
  std::vector<double> windowed(static_cast<std::size_t>(length));
  for (std::int64_t n = 0; n < length; ++n) {
    const double hann =
        0.5 - 0.5 * std::cos(twoPi * static_cast<double>(n) / static_cast<double>(length));
    windowed[static_cast<std::size_t>(n)] = hann * x[static_cast<std::size_t>(start + n)];
  }
  std::array<double, kPartials> power{};
  for (int k = 1; k <= kPartials; ++k) {
    const std::complex<double> step = std::polar(1.0, -twoPi * k / period);
    std::complex<double> turn = 1.0;
    std::complex<double> sum = 0.0;
    for (double v : windowed) {
      sum += v * turn;
      turn *= step;
    }
    power[static_cast<std::size_t>(k - 1)] = std::norm(sum);
  }
  return power;
}

}  // namespace

Profile harmonicProfile(const std::vector<float>& x, int rate, double nominalHz, std::int64_t from,
                        std::int64_t to) {
  Profile profile;
  if (nominalHz <= 0.0) {
    return profile;
  }
  to = std::min(to, static_cast<std::int64_t>(x.size()));
  from = std::max<std::int64_t>(from, 0);
  const double nominal = rate / nominalHz;
  const auto widestShortest = static_cast<std::int64_t>(std::floor(nominal / kPitchRange));
  const auto widestLongest = static_cast<std::int64_t>(std::ceil(nominal * kPitchRange));
  const std::int64_t step = std::max(1, rate / kPlainRate);
  std::array<double, kPartials> power{};
  std::vector<double> pitches;
  double last = 0.0;  // period of the last frame that had one
  double centre = static_cast<double>(from) + kWindowPeriods / 2.0 * nominal;
  while (true) {
    const double guess = last > 0.0 ? last : nominal;
    const auto middle = static_cast<std::int64_t>(std::lround(centre));
    const auto half = static_cast<std::int64_t>(std::lround(kWindowPeriods / 2.0 * guess));
    if (middle - half < from || middle + half > to) {
      break;
    }
    std::int64_t shortest = widestShortest;
    std::int64_t longest = widestLongest;
    if (last > 0.0) {
      shortest = std::max(shortest, static_cast<std::int64_t>(std::floor(last / kFollowRange)));
      longest = std::min(longest, static_cast<std::int64_t>(std::ceil(last * kFollowRange)));
    }
    const Period period = findPeriod(x, middle, std::max<std::int64_t>(shortest, 2), longest, step);
    if (period.strength >= kPeriodic) {
      const auto length = static_cast<std::int64_t>(std::lround(kWindowPeriods * period.samples));
      const std::int64_t start = middle - length / 2;
      if (start >= from && start + length <= to) {
        const std::array<double, kPartials> frame = partialPower(x, start, length, period.samples);
        for (int k = 0; k < kPartials; ++k) {
          power[static_cast<std::size_t>(k)] += frame[static_cast<std::size_t>(k)];
        }
        pitches.push_back(rate / period.samples);
      }
      last = period.samples;
    } else {
      last = 0.0;
    }
    centre += last > 0.0 ? last : nominal;
  }
  if (pitches.empty()) {
    return profile;
  }
  std::nth_element(pitches.begin(),
                   pitches.begin() + static_cast<std::ptrdiff_t>(pitches.size() / 2),
                   pitches.end());
  profile.hz = pitches[pitches.size() / 2];
  double strongest = 0.0;
  for (int k = 0; k < kPartials && (k + 1) * profile.hz < 0.5 * rate; ++k) {
    strongest = std::max(strongest, power[static_cast<std::size_t>(k)]);
  }
  if (strongest <= 0.0) {
    return profile;
  }
  profile.valid = true;
  profile.frames = static_cast<int>(pitches.size());
  for (int k = 0; k < kPartials; ++k) {
    // A partial above half the rate cannot be in the sound.
    const bool audible = (k + 1) * profile.hz < 0.5 * rate;
    const double p = power[static_cast<std::size_t>(k)];
    profile.db[static_cast<std::size_t>(k)] =
        audible && p > 0.0 ? std::max(kSilentDb, 10.0 * std::log10(p / strongest)) : kSilentDb;
  }
  return profile;
}

double distanceDb(const Profile& a, const Profile& b) {
  double sum = 0.0;
  for (int k = 0; k < kPartials; ++k) {
    const auto i = static_cast<std::size_t>(k);
    sum += std::fabs(std::max(a.db[i], kFloorDb) - std::max(b.db[i], kFloorDb));
  }
  return sum / kPartials;
}

double loudestEvenDb(const Profile& p) {
  double loudest = kSilentDb;
  for (int k = 2; k <= kPartials; k += 2) {
    loudest = std::max(loudest, p.db[static_cast<std::size_t>(k - 1)]);
  }
  return loudest;
}

double captureScore(double outputDistance, double builtinDistance) {
  return builtinDistance > 0.0 ? 1.0 - outputDistance / builtinDistance : 0.0;
}

}  // namespace timbres
