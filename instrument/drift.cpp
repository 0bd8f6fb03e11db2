// The drift of the wavetable back to the default timbre, once in every block
// in which the tracker finds no cycle.
#include "instrument/cycle_synth.h"

// table[j] ← 0.9 table[j] + 0.1 default[j]
void CycleSynthEffect::driftTowardsDefault() { kernels_->drift(wavetable, defaultWavetable); }
