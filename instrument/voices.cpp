// SPDX-License-Identifier: ISC
// The voice engine: eight interpolating wavetable oscillators, the note
// events that start and release them, and their mix into the output.
#include "host/truncate.h"
#include "instrument/clean_voices.h"
#include "instrument/cycle_synth.h"
#include "instrument/denormals.h"

namespace {

constexpr double kPhaseUnitsPerEntry = 65536.0;
constexpr double kVelocityScale = 127.0;

// A voice's oscillator for a stretch of samples over `table`; `levels` holds
// a released voice's levels when they are worked out ahead.
VoiceRun runOf(const Voice& voice, const float* table, float decay, const float* levels) {
  return VoiceRun{table,           voice.phase, static_cast<std::uint32_t>(voice.increment),
                  voice.amplitude, decay,       voice.released,
                  levels};
}

// The levels of `count` released voices over n samples, each the float
// product decay × the one before, into one row per voice; the voices'
// amplitudes move on to the level after the last. The chains are independent,
// so running them side by side hides the latency of each multiplication.
template <int32 count>
void releaseChains(Voice* voices, const int32* releasing,
                   float (*rows)[CycleSynthEffect::kLevelChunk], float decay, int32 n) {
  float level[count];
  for (int32 r = 0; r < count; ++r) {
    level[r] = voices[releasing[r]].amplitude;
  }
  for (int32 k = 0; k < n; ++k) {
    for (int32 r = 0; r < count; ++r) {
      rows[r][k] = level[r];
      level[r] = flushed(decay * level[r]);
    }
  }
  for (int32 r = 0; r < count; ++r) {
    voices[releasing[r]].amplitude = level[r];
  }
}

}  // namespace

// Each sounding voice, for each sample, with index = phase bits 16-25 and
// frac = phase bits 0-15 / 65536:
//   y = ((1 - frac) table[index] + frac table[index + 1]) × amplitude  (+ out when adding)
// then, once released, amplitude ← decay × amplitude; phase advances by the
// increment modulo 2^32. The loop itself is the audio path's variant for this
// processor (audio_path.h).
//
// The first audible voice overwrites the segment and the rest add to it, so
// replacing gives the same samples as adding onto zeros. Which voices sound
// is decided once, at the start of the segment. Variants that take the levels
// ahead mix the segment in chunks, all voices one after the other in each,
// each chunk planned as a render job and then carried out.
bool CycleSynthEffect::renderVoices(float* out, int32 count, bool replace) {
  if (cleanVoices_) {
    return cleanVoices_->render(out, count, replace,
                                decayCoefficient.load(std::memory_order_relaxed));
  }
  if (kernels_->levelsAhead) {
    const bool anySounding =
        planVoices(renderJob_, out, count < kLevelChunk ? count : kLevelChunk, replace);
    finishRenderJob();
    for (int32 start = kLevelChunk; anySounding && start < count; start += kLevelChunk) {
      planVoices(renderJob_, out + start, count - start < kLevelChunk ? count - start : kLevelChunk,
                 replace, /*keepSounding=*/true);
      finishRenderJob();
    }
    if (!anySounding && replace) {
      for (int32 i = kLevelChunk; i < count; ++i) {
        out[i] = 0.0f;
      }
    }
    return anySounding;
  }
  const float decay = decayCoefficient.load(std::memory_order_relaxed);
  bool first = true;
  for (Voice& voice : voices) {
    if (!(voice.amplitude >= kAudibleLevel)) {
      continue;
    }
    VoiceRun run = runOf(voice, wavetable, decay, nullptr);
    if (count > 0) {
      kernels_->render(run, out, count, !(replace && first));
    }
    first = false;
    voice.phase = run.phase;
    voice.amplitude = run.level;
  }
  if (first && replace) {
    for (int32 i = 0; i < count; ++i) {
      out[i] = 0.0f;
    }
  }
  return !first;
}

// Plans the mix of `count` samples (at most kLevelChunk) at `out` as a render
// job: one command per sounding voice, in order, the first one writing when
// replacing. The voices move on at once (phase, and the level of a released
// voice, whose levels for the job go into its row of releaseLevels_). With no
// voice sounding, replacing writes the zeros at once and the job is empty.
// `keepSounding` continues a segment: the voices that sounded at its start
// go on, even those that have fallen silent since. Answers whether any voice
// sounds.
bool CycleSynthEffect::planVoices(RenderJob& job, float* out, int32 count, bool replace,
                                  bool keepSounding) {
  if (!keepSounding) {
    soundingCount_ = 0;
    for (int32 v = 0; v < kVoiceCount; ++v) {
      if (voices[v].amplitude >= kAudibleLevel) {
        sounding_[soundingCount_++] = v;
      }
    }
  }
  job.count = 0;
  job.next = 0;
  job.position = 0;
  if (soundingCount_ == 0) {
    if (replace) {
      for (int32 i = 0; i < count; ++i) {
        out[i] = 0.0f;
      }
    }
    return false;
  }
  int32 releasing[kVoiceCount];
  int32 releasingCount = 0;
  for (int32 s = 0; s < soundingCount_; ++s) {
    if (voices[sounding_[s]].released) {
      releasing[releasingCount++] = sounding_[s];
    }
  }
  const float decay = decayCoefficient.load(std::memory_order_relaxed);
  switch (releasingCount) {
#define MORVEL_RELEASE_CASE(n)                                         \
  case n:                                                              \
    releaseChains<n>(voices, releasing, releaseLevels_, decay, count); \
    break;
    MORVEL_RELEASE_CASE(1)
    MORVEL_RELEASE_CASE(2)
    MORVEL_RELEASE_CASE(3)
    MORVEL_RELEASE_CASE(4)
    MORVEL_RELEASE_CASE(5)
    MORVEL_RELEASE_CASE(6)
    MORVEL_RELEASE_CASE(7)
    MORVEL_RELEASE_CASE(8)
#undef MORVEL_RELEASE_CASE
  default:
    break;
  }
  int32 r = 0;
  for (int32 s = 0; s < soundingCount_; ++s) {
    Voice& voice = voices[sounding_[s]];
    const auto step = static_cast<std::uint32_t>(voice.increment);
    job.commands[job.count++] = RenderCommand{
        runOf(voice, wavetable, decay, voice.released ? releaseLevels_[r++] : nullptr), out, count,
        !(replace && s == 0)};
    voice.phase += step * static_cast<std::uint32_t>(count);
  }
  return true;
}

// Carries out what is left of the render job.
void CycleSynthEffect::finishRenderJob() {
  RenderJob& job = renderJob_;
  for (; job.next < job.count; ++job.next) {
    const RenderCommand& command = job.commands[job.next];
    const int32 from = job.position;
    job.position = 0;
    if (from >= command.count) {
      continue;
    }
    VoiceRun run = command.run;
    run.phase += run.increment * static_cast<std::uint32_t>(from);
    if (run.levels != nullptr) {
      run.levels += from;
    }
    kernels_->render(run, command.out + from, command.count - from, command.add);
  }
}

void CycleSynthEffect::applyNoteEvent(const NoteEvent& event) {
  if (cleanVoices_) {
    applyCleanEvent(event);
    return;
  }
  if (event.velocity == 0) {
    for (Voice& voice : voices) {
      if (voice.note == event.note) {
        voice.released = true;
      }
    }
    return;
  }
  // The quietest voice wins; ties go to the lowest index.
  Voice* chosen = &voices[0];
  for (int32 v = 1; v < kVoiceCount; ++v) {
    if (voices[v].amplitude < chosen->amplitude) {
      chosen = &voices[v];
    }
  }
  chosen->amplitude = static_cast<float>(event.velocity / kVelocityScale);
  chosen->released = false;
  chosen->note = event.note;
  chosen->phase = 0;
  chosen->increment = truncateToInt32(static_cast<double>(noteFrequency[event.note]) *
                                      tableStepPerHz * kPhaseUnitsPerEntry);
}
