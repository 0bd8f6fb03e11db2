// SPDX-License-Identifier: ISC
// The instrument's inner loops, compiled once per instruction set and chosen
// at run time. Every variant gives the same bits: the arithmetic is the
// instrument's own (each value evaluated in double from float operands and
// rounded once); the variants only differ in how many samples or entries they
// handle per instruction, and use fused multiply-adds only where both products
// are exact in double.
//
// These are plain structs and functions over them, so that the translation
// units built for wider instruction sets include nothing that the rest of the
// program might share with them.
#pragma once

#include <cstdint>

#include "instrument/sizes.h"

// Instruction sets the audio path has a variant for, narrowest first.
enum class InstructionSet : int32 {
  sse2,    // the baseline every target has (plain C++ on anything but x86)
  avx2,    // AVX2 with fused multiply-add
  avx512,  // AVX-512 F, VL and DQ with fused multiply-add
  neon,    // 64-bit ARM's Advanced SIMD, four lanes as SSE2
};

// The cycle tracker's state, copied into locals for a stretch of input.
struct TrackerState {
  float lowFollower;
  float highFollower;
  float lowerThreshold;
  float upperThreshold;
  int32 samplesSinceTrigger;  // saturates at kCaptureSlots
  bool triggered;
};

// One audible voice's oscillator for one stretch of samples: 16.16 phase, its
// increment and its level. A released voice's level falls by the factor
// `decay` after every sample; variants that take its levels worked out ahead
// (AudioKernels::levelsAhead) read them from `levels`, the others work them
// out as they go and leave the next one in `level`.
struct VoiceRun {
  const float* table;  // kTableSize entries
  std::uint32_t phase;
  std::uint32_t increment;
  float level;
  float decay;
  bool released;
  const float* levels;  // one per sample, for a released voice
};

// Samples of one voice to render: its oscillator, where the samples go, how
// many, and whether they add to the buffer or overwrite it.
struct RenderCommand {
  VoiceRun run;
  float* out;
  int32 count;
  bool add;
};

// The mix of one stretch of samples, voice after voice, that can be carried
// out a few samples at a time while the tracker goes on: commands[next] is
// done up to `position`.
constexpr int32 kRenderCommands = 8;
struct RenderJob {
  RenderCommand commands[kRenderCommands];
  int32 count;
  int32 next;
  int32 position;
};

struct AudioKernels {
  InstructionSet set;
  // Whether render takes a released voice's levels worked out ahead: the
  // wider variants render faster than one multiplication's latency per
  // sample, so the levels of all released voices are worked out side by side
  // first.
  bool levelsAhead;
  // Runs the tracker over in[begin..end): stores each sanitised sample in its
  // capture slot, updates the followers and the trigger, and stops after the
  // first sample that fires the trigger at the end of a cycle of
  // kShortestCycle samples or more. Answers that sample's index, with
  // samplesSinceTrigger still the cycle's length, or `end` when no such
  // trigger fired. Expects finite followers; the thresholds are those of the
  // last sample processed.
  int32 (*track)(TrackerState& state, float* captureBuffer, const float* in, int32 begin,
                 int32 end);
  // AudioKernels::track that also carries out the render job, a few samples
  // after each input sample, in the time the tracker's chain of dependent
  // operations leaves the processor idle; null when the variant has none.
  // The job must not depend on what the tracker does.
  int32 (*trackAndRender)(TrackerState& state, float* captureBuffer, const float* in, int32 begin,
                          int32 end, RenderJob& job);
  // table[j] ← 0.95 table[j] + 0.05 (gain × samples[slots[j]]) for all
  // entries, where the slots are those of a cycle of `length` samples; reads
  // no sample beyond samples[length - 2].
  void (*capture)(float* table, const float* samples, int32 length, const std::uint16_t* slots,
                  float gain);
  // table[j] ← 0.9 table[j] + 0.1 target[j] for all entries.
  void (*drift)(float* table, const float* target);
  // Adds (or writes, when `add` is false) the voice's next `count` samples at
  // `out` and advances its phase (and level, when it works the levels out).
  void (*render)(VoiceRun& voice, float* out, int32 count, bool add);
};

// AudioKernels::track for followers of any value, infinities and NaN
// included, where the clamps cannot be plain minimum and maximum.
int32 trackExactly(TrackerState& state, float* captureBuffer, const float* in, int32 begin,
                   int32 end);

// Whether this processor and operating system can run a variant.
bool instructionSetSupported(InstructionSet set);
// The widest variant worth using on this processor.
InstructionSet preferredInstructionSet();
// The kernels of a variant; the baseline's when `set` is not supported.
const AudioKernels& audioKernels(InstructionSet set);
