#include "instrument/band_limited_table.h"

#include "instrument/exact_math.h"

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// n with its lowest `bits` bits in reverse order.
int32 reversed(int32 n, int32 bits) {
  int32 r = 0;
  for (int32 b = 0; b < bits; ++b) {
    r |= ((n >> b) & 1) << (bits - 1 - b);
  }
  return r;
}

}  // namespace

TableSpectrum::TableSpectrum() : re_{}, im_{}, workRe_{}, workIm_{} {
  // e^(-iθ) = cos θ - i sin θ, with cos θ = sin(θ + π/2).
  for (int32 k = 0; k <= kLong; ++k) {
    const double angle = kTwoPi * k / kCopyPeriod;
    cos_[k] = exactSin(angle + kTwoPi / 4);
    sin_[k] = -exactSin(angle);
  }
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
    const int32 r = reversed(n, bits);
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

// The period again in 2048 entries from the kept bins Y (Y[k] = 2 X[k] for
// k <= H, 0 above, k = 0..1024: the 2048-point spectrum of the same period):
//   E[k] = (Y[k] + conj Y[1024-k]) / 2,
//   O[k] = (Y[k] - conj Y[1024-k]) e^(2πik/2048) / 2,
//   Z[k] = E[k] + i O[k],  z = conj(FFT(conj Z)) / 1024,
// and entries 2n and 2n+1 are the real and imaginary parts of z[n].
void TableSpectrum::synthesise(int32 harmonics, float* padded) {
  const int32 h = harmonics < 0 ? 0 : (harmonics > kMaxHarmonic ? kMaxHarmonic : harmonics);
  const auto keptRe = [this, h](int32 k) { return k <= h ? 2.0 * re_[k] : 0.0; };
  const auto keptIm = [this, h](int32 k) { return k <= h && k > 0 ? 2.0 * im_[k] : 0.0; };
  for (int32 k = 0; k < kLong; ++k) {
    const double a = keptRe(k);
    const double b = keptIm(k);
    const double c = keptRe(kLong - k);
    const double d = -keptIm(kLong - k);
    const double evenRe = 0.5 * (a + c);
    const double evenIm = 0.5 * (b + d);
    const double diffRe = 0.5 * (a - c);
    const double diffIm = 0.5 * (b - d);
    // e^(+2πik/2048) = cos + i sin = cos - i × (the stored -sin).
    const double wr = cos_[k];
    const double wi = -sin_[k];
    const double oddRe = wr * diffRe - wi * diffIm;
    const double oddIm = wr * diffIm + wi * diffRe;
    // Z = E + i O, stored conjugated for the forward FFT.
    workRe_[k] = evenRe - oddIm;
    workIm_[k] = -(evenIm + oddRe);
  }
  fft(workRe_, workIm_, kLong);
  constexpr double kScale = 1.0 / kLong;
  for (int32 n = 0; n < kLong; ++n) {
    padded[1 + 2 * n] = static_cast<float>(workRe_[n] * kScale);
    padded[2 + 2 * n] = static_cast<float>(-workIm_[n] * kScale);
  }
  padded[0] = padded[kCopyPeriod];
  padded[kCopyPeriod + 1] = padded[1];
  padded[kCopyPeriod + 2] = padded[2];
}
