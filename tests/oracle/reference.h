// SPDX-License-Identifier: ISC
// The straightforward audio path, kept as the reference that the instrument's
// optimised one must match to the bit. Every routine works on the public state
// of a CycleSynthEffect exactly as the instrument's own block routine does, one
// sample and one voice at a time, with every assignment evaluated in double
// precision and rounded to float once.
#pragma once

#include "instrument/cycle_synth.h"

namespace reference {

// Tracks, captures, drifts and renders one block, adding (replace false) or
// writing over outputs[0].
void processBlock(CycleSynthEffect& synth, float** inputs, float** outputs, int32 sampleFrames,
                  bool replace);
// The tracker alone, as processBlock runs it, without capturing or rendering.
void trackOnly(CycleSynthEffect& synth, const float* in, int32 sampleFrames);
// Blends one cycle of `length` samples, scaled by `gain`, into the wavetable.
void captureCycle(CycleSynthEffect& synth, const float* samples, int32 length, float gain);
// Moves the wavetable one tenth of the way back to the default.
void driftTowardsDefault(CycleSynthEffect& synth);
// Renders block indices done..end-1 with the queued events that fall before end.
void renderWithEvents(CycleSynthEffect& synth, float*& out, int32 end, int32& done, bool replace);
// Mixes the eight voices into `count` samples at `out`; answers whether any
// voice sounded.
bool renderVoices(CycleSynthEffect& synth, float* out, int32 count, bool replace);
// Starts a note on the quietest voice, or releases every voice holding it.
void applyNoteEvent(CycleSynthEffect& synth, const NoteEvent& event);

}  // namespace reference
