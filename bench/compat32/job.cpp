// SPDX-License-Identifier: ISC
// The timed work, the same for both word sizes: Block/<impl>/<frames>/<voices>
// of bench_audio_path, on an instrument built by the job itself.
#include "bench/compat32/job.h"

#include <cstdint>

#include "instrument/audio_path.h"
#include "instrument/cycle_synth.h"
#include "reference.h"

namespace {

// Answers the version query with 2400 and every other host opcode with 0.
intptr silentHost(AEffect*, int32 opcode, int32, intptr, void*, float) {
  return opcode == audioMasterVersion ? 2400 : 0;
}

// Indexed by job.implementation; entry 0 is the reference path, which plays through
// reference::processBlock, so its SSE2 setting only configures the synth.
constexpr InstructionSet kSets[] = {InstructionSet::sse2, InstructionSet::sse2,
                                    InstructionSet::avx2};
constexpr int32 kChord[kVoiceCount] = {48, 52, 55, 60, 64, 67, 72, 76};
constexpr int32 kWaveLength = 44100;

CycleSynthEffect* synth = nullptr;

float* address(std::uint32_t a) { return reinterpret_cast<float*>(static_cast<std::uintptr_t>(a)); }

void build(const CompatJob& job) {
  synth = new CycleSynthEffect(silentHost);
  synth->useInstructionSet(kSets[job.implementation]);
  // Voice v holds note kChord[v] at velocity 100.
  for (int32 v = 0; v < job.voices; ++v) {
    synth->noteQueue[synth->noteQueueCount++] =
        NoteEvent{0, static_cast<std::uint8_t>(kChord[v]), 100};
  }
  // One sample of silence applies the notes.
  float silence = 0.0f;
  float* ins[] = {&silence};
  float* outs[] = {&silence};
  synth->processReplacing(ins, outs, 1);
}

}  // namespace

// A call with blocks == 0 must come first, because playing goes through synth, which only build
// sets.
extern "C" __attribute__((used)) void morvelCompatJob(CompatJob* job) {
  if (job->blocks == 0) {
    build(*job);
    return;
  }
  int32 position = 0;
  for (int32 b = 0; b < job->blocks; ++b) {
    float* ins[] = {address(job->wave) + position};
    float* outs[] = {address(job->out)};
    if (job->implementation == 0) {
      reference::processBlock(*synth, ins, outs, job->frames, true);
    } else {
      synth->processReplacing(ins, outs, job->frames);
    }
    // The position wraps at one second. For example, with 512 frames it reaches 44032, then (44032
    // + 512) % 44100 = 444. The block read from 44032 ends inside the wave's extra block.
    position = (position + job->frames) % kWaveLength;
  }
}
