// SPDX-License-Identifier: ISC
// Band-limited copies of the wavetable, made from its spectrum.
//
// TableSpectrum takes the 1024 entries of one period through a real discrete
// Fourier transform (a 512-point complex FFT and the split of its result into
// the spectra of the even and odd entries), and makes from that spectrum a
// copy of the period that keeps only the harmonics 1 to H (and the mean):
// the inverse transform of the spectrum with every bin above H set to zero
// (a complex FFT of half the copy's length after the same split, backwards).
// A copy has eight entries per period of its highest harmonic (at least
// four for the longest), a
// power of two from 256 to 2048 (copyBitsFor), so that 4-point
// interpolation between them stays flat up to that harmonic and its images
// lie far above it, and fewer harmonics cost a shorter transform.
//
// Every twiddle factor comes from exactSin at construction; the transforms
// run in double precision with a fixed order of operations, and a copy's
// entries are flushed to zero as a block's results are (denormals.h), so the
// copies have the same bits on every target when made with flush-to-zero
// on, as the clean voices make them. Neither operation allocates.
#pragma once

#include <cstdint>

#include "instrument/sizes.h"

// The highest harmonic a 1024-entry period can hold below its own Nyquist
// bin (which has no phase of its own and is never kept).
constexpr int32 kMaxHarmonic = kTablePeriod / 2 - 1;

// The longest copy's period, for all 511 harmonics.
constexpr int32 kCopyPeriod = 2 * kTablePeriod;
constexpr int32 kShortestCopyBits = 8;  // 256 entries
constexpr int32 kLongestCopyBits = 11;  // kCopyPeriod
// A copy as the voices read it: entry i of the period is at index i + 1;
// index 0 repeats the last entry and the last two indices repeat entries 0
// and 1, so the four points around any position in the period are
// consecutive.
constexpr int32 kPaddedTableSize = kCopyPeriod + 3;

class TableSpectrum {
public:
  TableSpectrum();

  // The spectrum of table[0..1023] (entry 1024, the guard, is not read).
  void analyse(const float* table);
  // log2 of the entries in a copy of `harmonics` harmonics: the least power
  // of two from 2^kShortestCopyBits with 8 (harmonics + 1) entries or more, at most kCopyPeriod.
  static int32 copyBitsFor(int32 harmonics);
  // padded[0..2^copyBitsFor(harmonics) + 3) ← the period with harmonics
  // 1..harmonics and the mean of the last analysed table, laid out as
  // described above. `harmonics` is clamped to 0..kMaxHarmonic.
  void synthesise(int32 harmonics, float* padded);

  // The bins of the last analysis: X[k] = Σ x[n] e^(-2πikn/1024), k = 0..512.
  double real(int32 k) const { return re_[k]; }
  double imag(int32 k) const { return im_[k]; }

private:
  static constexpr int32 kHalf = kTablePeriod / 2;  // the analysis's complex FFT
  static constexpr int32 kLong = kCopyPeriod / 2;   // the synthesis's complex FFT
  // Runs the complex FFT of `size` points (a power of two up to 1024;
  // e^(-2πikn/size)) in place.
  void fft(double* re, double* im, int32 size) const;

  double re_[kHalf + 1];
  double im_[kHalf + 1];
  // e^(-2πik/2048) for k = 0..1024: every twiddle both FFTs and both splits
  // take (e^(-2πik/N) is entry 2048k/N).
  double cos_[kLong + 1];
  double sin_[kLong + 1];
  // n with its 10 bits reversed, n < 1024 (an FFT of 2^m points takes
  // reversed_[n] >> (10 - m)).
  std::uint16_t reversed_[kLong];
  // Work space.
  double workRe_[kLong];
  double workIm_[kLong];
};
