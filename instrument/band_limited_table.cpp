// SPDX-License-Identifier: ISC
#include "instrument/band_limited_table.h"

#include "instrument/denormals.h"
#include "instrument/exact_math.h"

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

constexpr int32 kLongBits = 10;  // log2 of the longest complex FFT

}  // namespace

TableSpectrum::TableSpectrum() : re_{}, im_{}, workRe_{}, workIm_{} {
  // e^(-iθ) = cos θ - i sin θ, with cos θ = sin(θ + π/2).
  for (int32 k = 0; k <= kLong; ++k) {
    const double angle = kTwoPi * k / kCopyPeriod;
    cos_[k] = exactSin(angle + kTwoPi / 4);
    sin_[k] = -exactSin(angle);
  }
  for (int32 n = 0; n < kLong; ++n) {
    int32 r = 0;
    for (int32 b = 0; b < kLongBits; ++b) {
      r |= ((n >> b) & 1) << (kLongBits - 1 - b);
    }
    reversed_[n] = static_cast<std::uint16_t>(r);
  }
}

int32 TableSpectrum::copyBitsFor(int32 harmonics) {
  int32 bits = kShortestCopyBits;
  while (bits < kLongestCopyBits && (1 << bits) < 8 * (harmonics + 1)) {
    ++bits;
  }
  return bits;
}

// Radix-2 decimation in time: the entries in bit-reversed order, then
// log2(size) stages of butterflies
//   a' = a + w b,  b' = a - w b,  w = e^(-2πij/span)
// over blocks of `span` entries (j < span / 2).
void TableSpectrum::fft(double* re, double* im, int32 size) const {
  int32 bits = 0;
  while ((1 << bits) < size) {
    ++bits;
  }
  for (int32 n = 0; n < size; ++n) {
    const int32 r = reversed_[n] >> (kLongBits - bits);
    if (r > n) {
      const double tr = re[n];
      const double ti = im[n];
      re[n] = re[r];
      im[n] = im[r];
      re[r] = tr;
      im[r] = ti;
    }
  }
  for (int32 span = 2; span <= size; span *= 2) {
    const int32 half = span / 2;
    const int32 stride = kCopyPeriod / span;
    for (int32 j = 0; j < half; ++j) {
      const double wr = cos_[j * stride];
      const double wi = sin_[j * stride];
      for (int32 a = j; a < size; a += span) {
        const int32 b = a + half;
        const double tr = wr * re[b] - wi * im[b];
        const double ti = wr * im[b] + wi * re[b];
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] = re[a] + tr;
        im[a] = im[a] + ti;
      }
    }
  }
}

// The 1024 real entries as 512 complex ones, z[n] = x[2n] + i x[2n+1], whose
// FFT Z holds the spectra of the even and the odd entries:
//   E[k] = (Z[k] + conj Z[512-k]) / 2,  O[k] = (Z[k] - conj Z[512-k]) / 2i,
//   X[k] = E[k] + e^(-2πik/1024) O[k],  k = 0..512 (Z's index modulo 512).
void TableSpectrum::analyse(const float* table) {
  for (int32 n = 0; n < kHalf; ++n) {
    workRe_[n] = table[2 * n];
    workIm_[n] = table[2 * n + 1];
  }
  fft(workRe_, workIm_, kHalf);
  constexpr int32 kStride = kCopyPeriod / kTablePeriod;
  for (int32 k = 0; k <= kHalf; ++k) {
    const int32 p = k % kHalf;
    const int32 q = (kHalf - k) % kHalf;
    const double a = workRe_[p];
    const double b = workIm_[p];
    const double c = workRe_[q];
    const double d = -workIm_[q];
    const double evenRe = 0.5 * (a + c);
    const double evenIm = 0.5 * (b + d);
    const double oddRe = 0.5 * (b - d);
    const double oddIm = 0.5 * (c - a);
    const double wr = cos_[k * kStride];
    const double wi = sin_[k * kStride];
    re_[k] = evenRe + (wr * oddRe - wi * oddIm);
    im_[k] = evenIm + (wr * oddIm + wi * oddRe);
  }
}

// The period again in L = 2^copyBitsFor(H) entries from the kept bins Y
// (Y[k] = (L / 1024) X[k] for k <= H, 0 above, k = 0..L/2: the L-point
// spectrum of the same period), with M = L / 2:
//   E[k] = (Y[k] + conj Y[M-k]) / 2,
//   O[k] = (Y[k] - conj Y[M-k]) e^(2πik/L) / 2,
//   Z[k] = E[k] + i O[k],  z = conj(FFT_M(conj Z)) / M,
// and entries 2n and 2n+1 are the real and imaginary parts of z[n].
void TableSpectrum::synthesise(int32 harmonics, float* padded) {
  const int32 h = harmonics < 0 ? 0 : (harmonics > kMaxHarmonic ? kMaxHarmonic : harmonics);
  const int32 length = 1 << copyBitsFor(h);
  const int32 half = length / 2;
  const int32 stride = kCopyPeriod / length;
  const double gain = static_cast<double>(length) / kTablePeriod;
  const auto keptRe = [this, h, gain](int32 k) { return k <= h ? gain * re_[k] : 0.0; };
  const auto keptIm = [this, h, gain](int32 k) { return k <= h && k > 0 ? gain * im_[k] : 0.0; };
  for (int32 k = 0; k < half; ++k) {
    const double a = keptRe(k);
    const double b = keptIm(k);
    const double c = keptRe(half - k);
    const double d = -keptIm(half - k);
    const double evenRe = 0.5 * (a + c);
    const double evenIm = 0.5 * (b + d);
    const double diffRe = 0.5 * (a - c);
    const double diffIm = 0.5 * (b - d);
    // e^(+2πik/L) = cos + i sin = cos - i × (the stored -sin).
    const double wr = cos_[k * stride];
    const double wi = -sin_[k * stride];
    const double oddRe = wr * diffRe - wi * diffIm;
    const double oddIm = wr * diffIm + wi * diffRe;
    // Z = E + i O, stored conjugated for the forward FFT.
    workRe_[k] = evenRe - oddIm;
    workIm_[k] = -(evenIm + oddRe);
  }
  fft(workRe_, workIm_, half);
  const double scale = 1.0 / half;
  for (int32 n = 0; n < half; ++n) {
    padded[1 + 2 * n] = flushed(static_cast<float>(workRe_[n] * scale));
    padded[2 + 2 * n] = flushed(static_cast<float>(-workIm_[n] * scale));
  }
  padded[0] = padded[length];
  padded[length + 1] = padded[1];
  padded[length + 2] = padded[2];
}
