// The voice engine: eight interpolating wavetable oscillators, note events
// applied at their sample offsets, and the mix into the output.
#include "host/truncate.h"
#include "instrument/cyclesynth.h"

namespace {

constexpr int32 kIndexShift = 16;
constexpr std::uint32_t kIndexMask = kTablePeriod - 1;
constexpr std::uint32_t kFractionMask = 0xFFFF;
constexpr double kFractionScale = 65536.0;
constexpr double kPhaseUnitsPerEntry = 65536.0;
constexpr double kVelocityScale = 127.0;

}  // namespace

// For each sample, with index = phase bits 16-25 and frac = phase bits 0-15 / 65536:
//   y = ((1 - frac) table[index] + frac table[index + 1]) × amplitude  (+ out when adding)
// then, once released, amplitude ← decay × amplitude; phase advances by the
// increment modulo 2^32. State lives in locals for the loop.
template <bool add>
void Voice::play(float* out, int32 count) {
  const float decay = owner->decayCoefficient.load(std::memory_order_relaxed);
  const float* table = owner->wavetable;
  std::uint32_t p = phase;
  float level = amplitude;
  const auto step = static_cast<std::uint32_t>(increment);
  for (int32 i = 0; i < count; ++i) {
    const std::uint32_t index = (p >> kIndexShift) & kIndexMask;
    const auto frac = static_cast<float>((p & kFractionMask) / kFractionScale);
    double value = ((1.0 - frac) * table[index] + static_cast<double>(frac) * table[index + 1]) *
                   static_cast<double>(level);
    if constexpr (add) {
      value += static_cast<double>(out[i]);
    }
    out[i] = static_cast<float>(value);
    if (released) {
      level = decay * level;
    }
    p += step;
  }
  phase = p;
  amplitude = level;
}

void Voice::render(float* out, int32 count) {
  if (!(amplitude >= kAudibleLevel)) {
    return;
  }
  play<true>(out, count);
}

bool Voice::renderReplacing(float* out, int32 count) {
  if (!(amplitude >= kAudibleLevel)) {
    return false;
  }
  play<false>(out, count);
  return true;
}

// The first audible voice overwrites the segment and the rest add to it, so
// replacing gives the same samples as adding onto zeros.
void CycleSynthEffect::renderVoices(float* out, int32 count, bool replace) {
  int32 first = 0;
  if (replace) {
    while (first < kVoiceCount && !voices[first].renderReplacing(out, count)) {
      ++first;
    }
    if (first == kVoiceCount) {
      for (int32 i = 0; i < count; ++i) {
        out[i] = 0.0f;
      }
      return;
    }
    ++first;
  }
  for (int32 v = first; v < kVoiceCount; ++v) {
    voices[v].render(out, count);
  }
}

// Splits the stretch done..end-1 at each queued event that falls before end.
// An event timed before what is already rendered (late or negative offsets)
// takes effect at the current position, so nothing is rendered twice or
// outside the block.
void CycleSynthEffect::renderWithEvents(float*& out, int32 end, int32& done, bool replace) {
  while (done < end) {
    int32 n = end - done;
    const bool eventDue =
        noteQueueReadPos < noteQueueCount && noteQueue[noteQueueReadPos].deltaFrames < end;
    if (eventDue) {
      const int32 until = noteQueue[noteQueueReadPos].deltaFrames;
      n = until > done ? until - done : 0;
    }
    renderVoices(out, n, replace);
    out += n;
    done += n;
    if (eventDue) {
      applyNoteEvent(noteQueue[noteQueueReadPos++]);
    }
  }
}

void CycleSynthEffect::applyNoteEvent(const NoteEvent& event) {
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
