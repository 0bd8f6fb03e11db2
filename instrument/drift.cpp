// SPDX-License-Identifier: ISC
// The drift of the wavetable back to the default timbre: one step in every
// block in which the tracker finds no cycle (as the VST 2 plug-in drifts),
// or, with steady drift, one step for every driftInterval() input samples
// without a cycle (block.cpp counts them and takes the steps).
#include "instrument/cycle_synth.h"

// table[j] ← 0.9 table[j] + 0.1 default[j]
void CycleSynthEffect::driftTowardsDefault() { kernels_->drift(wavetable, defaultWavetable); }
