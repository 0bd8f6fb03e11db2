// SPDX-License-Identifier: ISC
// The capture that follows the pitch (see pitch_follower.h).
#include "instrument/pitch_follower.h"

#include <cmath>

#include "instrument/exact_math.h"
#include "instrument/track_loop.h"

namespace {

// YIN's absolute threshold on the cumulative-mean-normalised difference: the
// first dip below it is the period. While the follower holds a period it
// keeps it down to the looser threshold (hysteresis), and a shorter period
// replaces it only when that dip is nearly as deep (so a strong second or
// fourth partial does not pull the estimate up an octave).
constexpr double kLockThreshold = 0.15;
constexpr double kHoldThreshold = 0.3;
constexpr double kShorterPeriodMargin = 0.05;
// A held period is looked for within this share of itself.
constexpr double kHeldPeriodSpan = 0.1;
// A cycle mark needs the next cycle to match the last one at least this well
// (normalised cross-correlation).
constexpr double kLeastMatch = 0.7;
// The search for the next mark covers the estimate's own uncertainty (one
// decimated sample and a little) and this share of the period, for a pitch
// that moves between two analyses.
constexpr int32 kSearchSlack = 2;
constexpr double kSearchShare = 0.03;
// The window while a period is held: twice it and this many decimated
// samples, at least kShortestWindow.
constexpr int32 kWindowSlack = 16;
constexpr int32 kShortestWindow = 64;
// Analyses per second.
constexpr double kAnalysesPerSecond = 100.0;
// Mean square below which the input counts as silent: about -120 dBFS.
constexpr double kSilentPower = 1e-12;
// Partials counted as the lowest.
constexpr int32 kLowPartials = 3;
// A cycle of fewer samples is checked for being two periods: its first
// kOddPartials odd partials hold under kLeastOddShare of its power.
constexpr double kShortPeriod = 48.0;
constexpr int32 kOddPartials = 3;
constexpr double kLeastOddShare = 0.001;
// Entries between the shifts tried first when a cycle is aligned with the table.
constexpr int32 kCoarseShift = 8;

constexpr int32 kTableMask = kTablePeriod - 1;
constexpr double kPi = 3.14159265358979323846;

}  // namespace

void PitchFollower::setSampleRate(double rate) {
  if (!(rate >= kLowestFollowedRate)) {
    rate = kLowestFollowedRate;
  }
  if (rate > kHighestFollowedRate) {
    rate = kHighestFollowedRate;
  }
  rate_ = rate;
  if (!partialTables_) {
    for (int32 j = 0; j < kTablePeriod; ++j) {
      const double angle = 2.0 * kPi * j / kTablePeriod;
      sine_[j] = static_cast<float>(exactSin(angle));
      cosine_[j] = static_cast<float>(exactSin(angle + 0.5 * kPi));
    }
    for (int32 phase = 0; phase <= kPhases; ++phase) {
      const double t = static_cast<double>(phase) / kPhases;
      double taps[kTaps];
      double total = 0.0;
      for (int32 k = 0; k < kTaps; ++k) {
        const double x = (1 - kTaps / 2 + k) - t;
        const double sinc = x == 0.0 ? 1.0 : exactSin(kPi * x) / (kPi * x);
        const double window = 0.5 + 0.5 * exactSin(kPi * x / (kTaps / 2) + 0.5 * kPi);
        taps[k] = sinc * window;
        total += taps[k];
      }
      for (int32 k = 0; k < kTaps; ++k) {
        kernel_[phase][k] = static_cast<float>(taps[k] / total);
      }
    }
    partialTables_ = true;
  }
  // Decimation by round(rate / 11025): the decimated rate stays within about
  // 8 to 16 kHz, above twice the highest followed pitch's second partial.
  const double ratio = std::floor(rate / kAnalysisRate + 0.5);
  decimation_ = ratio < 1.0 ? 1 : static_cast<int32>(ratio);
  const double decimatedRate = rate / decimation_;
  minLag_ = static_cast<int32>(std::floor(decimatedRate / kHighestFollowedPitch));
  if (minLag_ < 2) {
    minLag_ = 2;
  }
  maxLag_ = static_cast<int32>(std::ceil(decimatedRate / kLowestFollowedPitch)) + 1;
  if (maxLag_ > kMaxLag) {
    maxLag_ = kMaxLag;
  }
  hop_ = static_cast<int32>(std::floor(decimatedRate / kAnalysesPerSecond));
  reset();
}

void PitchFollower::reset() {
  for (float& x : history_) {
    x = 0.0f;
  }
  for (float& x : analysis_) {
    x = 0.0f;
  }
  written_ = 0;
  analysed_ = 0;
  period_ = 0.0;
  locked_ = false;
  ready_ = false;
  firstSinceLock_ = false;
  firstPending_ = false;
  mark_ = 0.0;
  cyclePeriod_ = 0.0;
}

int32 PitchFollower::feed(const float* in, int32 begin, int32 end) {
  ready_ = false;
  const int32 decimation = decimation_;
  for (int32 i = begin; i < end; ++i) {
    history_[written_ & (kHistory - 1)] = heard(in[i]);
    ++written_;
    if (written_ % decimation != 0) {
      continue;
    }
    // The decimated sample: the last 2D - 1 inputs under a triangular window
    // (two moving averages of D in a row), which keeps the partials below
    // the decimated rate's half and weakens those above.
    double sum = 0.0;
    for (int32 k = 0; k < 2 * decimation - 1; ++k) {
      const int32 weight = k < decimation ? k + 1 : 2 * decimation - 1 - k;
      sum += weight * static_cast<double>(at(written_ - 1 - k));
    }
    analysis_[analysed_ & (kAnalysisHistory - 1)] =
        static_cast<float>(sum / (static_cast<double>(decimation) * decimation));
    ++analysed_;
    if (analysed_ % hop_ == 0 && analysed_ >= 2 * maxLag_ + 1) {
      analyse();
    }
    if (!locked_) {
      continue;
    }
    // The next mark can be placed once the cycle after it is heard in full,
    // with the search's slack and the interpolation's neighbours.
    const double centre = period_;
    const int32 span = decimation + kSearchSlack + static_cast<int32>(kSearchShare * centre);
    const auto due = static_cast<std::int64_t>(std::floor(mark_)) +
                     2 * static_cast<std::int64_t>(std::floor(centre + 0.5)) + span + 3;
    if (written_ < due) {
      continue;
    }
    const Match match = matchNextCycle(centre);
    if (match.correlation < kLeastMatch) {
      locked_ = false;
      continue;
    }
    cycleStart_ = mark_;
    cyclePeriod_ = match.lag;
    mark_ += match.lag;
    ready_ = true;
    firstSinceLock_ = firstPending_;
    firstPending_ = false;
    return i + 1;
  }
  return end;
}

// YIN, on the last W + maxLag_ decimated samples x_0 .. x_{N-1}, W the
// window: the longest period followed while nothing is held, and twice the
// held period (and a little) while one is, which costs a fraction as much
// for all but the lowest pitches:
//   d(τ)  = Σ_{j<W} (x_j − x_{j+τ})²                      difference function
//   d'(τ) = d(τ) · τ / Σ_{k=1..τ} d(k),  d'(0) = 1          cumulative mean normalised
// The period is the first τ whose d' dips below the threshold (taken down to
// the dip's bottom), refined by a parabola through d' at τ − 1, τ, τ + 1.
void PitchFollower::analyse() {
  int32 window = maxLag_;
  if (locked_ && period_ > 0.0) {
    const auto held = static_cast<int32>(2.0 * period_ / decimation_) + kWindowSlack;
    window = held < kShortestWindow ? kShortestWindow : held > maxLag_ ? maxLag_ : held;
  }
  // The window in order, oldest first, so the sums below run over plain arrays.
  const int32 count = window + maxLag_;
  const std::int64_t base = analysed_ - count;
  double power = 0.0;
  for (int32 j = 0; j < count; ++j) {
    const double v = analysis_[(base + j) & (kAnalysisHistory - 1)];
    recent_[j] = v;
    power += v * v;
  }
  if (power / count < kSilentPower) {
    period_ = 0.0;
    locked_ = false;
    return;
  }
  const double* x = recent_;
  for (int32 lag = 1; lag <= maxLag_; ++lag) {
    // Four partial sums, added in a fixed order at the end.
    const double* y = x + lag;
    double s0 = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    double s3 = 0.0;
    int32 j = 0;
    for (; j + 4 <= window; j += 4) {
      const double e0 = x[j] - y[j];
      const double e1 = x[j + 1] - y[j + 1];
      const double e2 = x[j + 2] - y[j + 2];
      const double e3 = x[j + 3] - y[j + 3];
      s0 += e0 * e0;
      s1 += e1 * e1;
      s2 += e2 * e2;
      s3 += e3 * e3;
    }
    for (; j < window; ++j) {
      const double e = x[j] - y[j];
      s0 += e * e;
    }
    difference_[lag] = (s0 + s1) + (s2 + s3);
  }
  normalised_[0] = 1.0;
  double running = 0.0;
  for (int32 lag = 1; lag <= maxLag_; ++lag) {
    running += difference_[lag];
    normalised_[lag] = running > 0.0 ? difference_[lag] * lag / running : 1.0;
  }
  // The bottom of the dip that starts at `lag`.
  const auto bottom = [&](int32 lag) {
    while (lag + 1 < maxLag_ && normalised_[lag + 1] < normalised_[lag]) {
      ++lag;
    }
    return lag;
  };
  int32 chosen = 0;
  for (int32 lag = minLag_; lag < maxLag_; ++lag) {
    if (normalised_[lag] < kLockThreshold) {
      chosen = bottom(lag);
      break;
    }
  }
  if (locked_ && period_ > 0.0) {
    // The period held so far, where the input still repeats at it.
    const double held = period_ / decimation_;
    int32 from = static_cast<int32>(std::floor(held * (1.0 - kHeldPeriodSpan)));
    int32 to = static_cast<int32>(std::ceil(held * (1.0 + kHeldPeriodSpan)));
    from = from < minLag_ ? minLag_ : from;
    to = to > maxLag_ - 1 ? maxLag_ - 1 : to;
    int32 best = 0;
    for (int32 lag = from; lag <= to; ++lag) {
      if (best == 0 || normalised_[lag] < normalised_[best]) {
        best = lag;
      }
    }
    if (best > 0 && normalised_[best] < kHoldThreshold) {
      const bool shorter = chosen > 0 && chosen < best * (1.0 - kHeldPeriodSpan);
      if (chosen == 0 ||
          (shorter && normalised_[chosen] >= normalised_[best] + kShorterPeriodMargin)) {
        chosen = best;
      }
    }
  }
  if (chosen == 0) {
    period_ = 0.0;
    locked_ = false;
    return;
  }
  double lag = chosen;
  const double before = normalised_[chosen - 1];
  const double here = normalised_[chosen];
  const double after = normalised_[chosen + 1];
  const double curvature = before - 2.0 * here + after;
  if (curvature > 0.0) {
    const double shift = 0.5 * (before - after) / curvature;
    if (shift > -1.0 && shift < 1.0) {
      lag += shift;
    }
  }
  period_ = lag * decimation_;
  if (!locked_) {
    // Lock on the input just heard: the first mark goes where the two cycles
    // it needs to be placed are already in the history.
    const int32 span = decimation_ + kSearchSlack + static_cast<int32>(kSearchShare * period_);
    mark_ = static_cast<double>(written_ - 2 * static_cast<std::int64_t>(period_ + 0.5) - span - 3);
    locked_ = true;
    firstPending_ = true;
  }
}

// The lag τ near `centre` that maximises
//   c(τ) = Σ_{j<L} x[b+j]·x[b+τ+j] / sqrt(Σ x[b+j]² · Σ x[b+τ+j]²)
// with b the mark's sample and L the rounded centre: where the input one
// period on best matches the cycle that starts at the mark. Refined by a
// parabola through c at τ − 1, τ, τ + 1.
PitchFollower::Match PitchFollower::matchNextCycle(double centre) {
  const auto b = static_cast<std::int64_t>(std::floor(mark_));
  const auto length = static_cast<int32>(std::floor(centre + 0.5));
  const int32 span = decimation_ + kSearchSlack + static_cast<int32>(kSearchShare * centre);
  int32 lo = length - span;
  const int32 hi = length + span;
  const int32 shortest = minLag_ * decimation_ / 2;
  lo = lo < shortest ? shortest : lo;
  // The two cycles in order, from the mark on, so the sums run over a plain array.
  const int32 needed = hi + length;
  for (int32 j = 0; j < needed; ++j) {
    scratch_[j] = at(b + j);
  }
  const float* x = scratch_;
  double own = 0.0;
  for (int32 j = 0; j < length; ++j) {
    own += static_cast<double>(x[j]) * x[j];
  }
  if (own <= 0.0) {
    return {0.0, 0.0};
  }
  double other = 0.0;
  for (int32 j = 0; j < length; ++j) {
    other += static_cast<double>(x[lo + j]) * x[lo + j];
  }
  constexpr int32 kMaxSpan = 2 * (kMaxLag + 64);
  double correlation[kMaxSpan + 3];
  const int32 count = hi - lo + 1 < kMaxSpan ? hi - lo + 1 : kMaxSpan;
  for (int32 k = 0; k < count; ++k) {
    const int32 lag = lo + k;
    if (k > 0) {
      // Slide the second cycle's energy on by one sample.
      const double leaving = x[lag - 1];
      const double entering = x[lag - 1 + length];
      other += entering * entering - leaving * leaving;
    }
    const float* y = x + lag;
    double p0 = 0.0;
    double p1 = 0.0;
    int32 j = 0;
    for (; j + 2 <= length; j += 2) {
      p0 += static_cast<double>(x[j]) * y[j];
      p1 += static_cast<double>(x[j + 1]) * y[j + 1];
    }
    for (; j < length; ++j) {
      p0 += static_cast<double>(x[j]) * y[j];
    }
    const double product = p0 + p1;
    const double energy = own * other;
    correlation[k] = energy > 0.0 ? product / std::sqrt(energy) : 0.0;
  }
  int32 best = 0;
  for (int32 k = 1; k < count; ++k) {
    if (correlation[k] > correlation[best]) {
      best = k;
    }
  }
  double lag = lo + best;
  if (best > 0 && best + 1 < count) {
    const double before = correlation[best - 1];
    const double here = correlation[best];
    const double after = correlation[best + 1];
    const double curvature = before - 2.0 * here + after;
    if (curvature < 0.0) {
      lag += 0.5 * (before - after) / curvature;
    }
  }
  return {lag, correlation[best]};
}

// A windowed sinc over the kTaps samples around the position, its kernel
// taken from the table at the nearest of kPhases fractions of a sample:
//   y = Σ_k h_t(k) · x[i + k],  k = 1 − kTaps/2 .. kTaps/2,  t = position − i
//   h_t(k) = sinc(k − t) · (1/2 + 1/2 cos(π (k − t) / (kTaps/2))), normalised to sum 1
double PitchFollower::interpolate(double position) const {
  const double whole = std::floor(position);
  const auto i = static_cast<std::int64_t>(whole);
  const auto phase = static_cast<int32>(std::floor((position - whole) * kPhases + 0.5));
  const float* h = kernel_[phase];
  double sum = 0.0;
  for (int32 k = 0; k < kTaps; ++k) {
    sum += static_cast<double>(h[k]) * at(i + 1 - kTaps / 2 + k);
  }
  return sum;
}

// Partial k's power in a cycle of kTablePeriod entries with its mean removed,
// |Σ v_j e^(-2πijk/P)|² · 2 / P², from every kPartialStride-th entry (the
// partials asked for are far below the stride's limit).
double PitchFollower::partialPower(const float* entries, int32 k) const {
  double re = 0.0;
  double im = 0.0;
  for (int32 j = 0; j < kTablePeriod; j += kPartialStride) {
    const int32 n = (j * k) & kTableMask;
    re += static_cast<double>(entries[j]) * cosine_[n];
    im += static_cast<double>(entries[j]) * sine_[n];
  }
  constexpr double kPoints = kTablePeriod / kPartialStride;
  return (re * re + im * im) * 2.0 / (kPoints * kPoints);
}

// The cycle from `start`, `period` samples long, onto the entries with its
// mean removed; answers its mean power.
double PitchFollower::resample(float* entries, double start, double period) const {
  const double step = period / kTablePeriod;
  double values[kTablePeriod];
  double sum = 0.0;
  for (int32 j = 0; j < kTablePeriod; ++j) {
    values[j] = interpolate(start + j * step);
    sum += values[j];
  }
  const double mean = sum / kTablePeriod;
  double power = 0.0;
  for (int32 j = 0; j < kTablePeriod; ++j) {
    const double v = values[j] - mean;
    entries[j] = static_cast<float>(v);
    power += v * v;
  }
  return power / kTablePeriod;
}

PitchFollower::Cycle PitchFollower::takeCycle(float* entries) {
  ready_ = false;
  double period = cyclePeriod_;
  double meanPower = resample(entries, cycleStart_, period);
  // A short period found at twice its length (the decimated estimate and the
  // marks see a period of a few samples only at whole samples): where the
  // cycle's odd partials are next to nothing, it is two periods of a tone an
  // octave up, and its first half is taken.
  if (period < kShortPeriod && meanPower > 0.0) {
    double odd = 0.0;
    for (int32 k = 1; k <= 2 * kOddPartials - 1; k += 2) {
      odd += partialPower(entries, k);
    }
    if (odd < kLeastOddShare * meanPower) {
      period = 0.5 * period;
      meanPower = resample(entries, cycleStart_, period);
    }
  }
  takenPeriod_ = period;
  float peak = 0.0f;
  const auto first = static_cast<std::int64_t>(std::floor(cycleStart_));
  const auto last = static_cast<std::int64_t>(std::ceil(cycleStart_ + period));
  for (std::int64_t n = first; n <= last; ++n) {
    const float a = std::fabs(at(n));
    peak = a > peak ? a : peak;
  }
  double low = 0.0;
  for (int32 k = 1; k <= kLowPartials; ++k) {
    low += partialPower(entries, k);
  }
  const double share = meanPower > 0.0 ? low / meanPower : 0.0;
  return {period, std::sqrt(meanPower), peak, share};
}

// The circular shift s that maximises Σ_j entries[(j + s) mod P] · table[j]:
// every kCoarseShift-th shift over every kCoarseShift-th entry first, then
// each shift around the best of those over all entries.
void PitchFollower::alignWith(float* entries, const float* table) {
  const auto score = [&](int32 shift, int32 stride) {
    double s = 0.0;
    for (int32 j = 0; j < kTablePeriod; j += stride) {
      s += static_cast<double>(entries[(j + shift) & kTableMask]) * table[j];
    }
    return s;
  };
  int32 coarse = 0;
  double coarseScore = score(0, kCoarseShift);
  for (int32 shift = kCoarseShift; shift < kTablePeriod; shift += kCoarseShift) {
    const double s = score(shift, kCoarseShift);
    if (s > coarseScore) {
      coarse = shift;
      coarseScore = s;
    }
  }
  int32 best = coarse;
  double bestScore = score(coarse, 1);
  for (int32 d = 1 - kCoarseShift; d < kCoarseShift; ++d) {
    const int32 shift = (coarse + d) & kTableMask;
    const double s = score(shift, 1);
    if (s > bestScore) {
      best = shift;
      bestScore = s;
    }
  }
  if (best == 0) {
    return;
  }
  float rotated[kTablePeriod];
  for (int32 j = 0; j < kTablePeriod; ++j) {
    rotated[j] = entries[(j + best) & kTableMask];
  }
  for (int32 j = 0; j < kTablePeriod; ++j) {
    entries[j] = rotated[j];
  }
  // The following cycles start where this one now starts.
  mark_ += best * (takenPeriod_ / kTablePeriod);
}
