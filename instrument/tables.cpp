// SPDX-License-Identifier: ISC
#include "instrument/tables.h"

#include "instrument/exact_math.h"

void buildDefaultWavetable(float (&table)[kTableSize]) {
  constexpr float kTwoPi = 6.2831855f;
  constexpr double kWeights[] = {0.1, 0.05, 0.025, 0.0125, 0.00625, 0.003125};
  constexpr double kHarmonics[] = {1.0, 2.0, 4.0, 6.0, 8.0, 10.0};
  for (int32 i = 0; i < kTableSize; ++i) {
    // x is rounded to float once, so each harmonic's argument is the same on every target.
    const float x = static_cast<float>(static_cast<double>(i) * kTwoPi / kTablePeriod);
    double v = 0.0;
    for (int h = 0; h < 6; ++h) {
      v += kWeights[h] * exactSin(kHarmonics[h] * x);
    }
    table[i] = static_cast<float>(0.5 * v);
  }
}

void buildNoteFrequencies(float (&frequency)[kNoteCount]) {
  double f = 8.17579891564;
  for (int32 n = 0; n < kNoteCount; ++n) {
    frequency[n] = static_cast<float>(f);
    // Each step multiplies the running double, so rounding accumulates note by note.
    f *= 1.05946309436;
  }
}

float decayCoefficientFor(float seconds, float tableStepPerHz) {
  // The rate comes back from the table step per hertz; the exponent reaches 0.001 after seconds ×
  // rate samples.
  const double rate = 1024.0 / tableStepPerHz;
  return static_cast<float>(exactPow001(1.0 / (seconds * rate)));
}
