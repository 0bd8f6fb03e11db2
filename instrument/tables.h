// SPDX-License-Identifier: ISC
// The instrument's built-in tables and its release coefficient, computed the
// same way, to the bit, on every target.
#pragma once

#include "instrument/sizes.h"

// One period of the default timbre: 0.5 × (0.1 sin x + 0.05 sin 2x + 0.025 sin 4x
// + 0.0125 sin 6x + 0.00625 sin 8x + 0.003125 sin 10x), x = i × 2π / 1024, with a
// guard entry equal to entry 0.
void buildDefaultWavetable(float (&table)[kTableSize]);

// Pitch in hertz of every MIDI note: 8.17579891564 Hz times 1.05946309436 per
// semitone, accumulated in double precision.
void buildNoteFrequencies(float (&frequency)[kNoteCount]);

// The per-sample factor that lowers a level by 60 dB in `seconds` at the rate
// 1024 / tableStepPerHz: 0.001 ^ (1 / (seconds × rate)). Zero seconds give 0.
float decayCoefficientFor(float seconds, float tableStepPerHz);
