// SPDX-License-Identifier: ISC
#include "instrument/clean_voices.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "instrument/cycle_synth.h"
#include "instrument/denormals.h"
#include "instrument/exact_math.h"
#include "instrument/midi_bytes.h"

namespace {

// The level below which a voice is silent, as for the plain voices.
constexpr double kAudible = 0.001;
// A velocity of 127 gives amplitude 1.0 and 64 about 0.504; the division is done in double and
// rounded once to float.
constexpr double kVelocityScale = 127.0;
// phaseUnitsPerHz_ is this over the rate, so at 48 kHz a 440 Hz note advances 39370533 phase units
// per sample after truncation.
constexpr double kPhaseUnitsPerPeriod = 4294967296.0;  // 2^32
constexpr std::uint32_t kHalfPeriod = 0x80000000u;     // half the sample rate
constexpr std::uint32_t kPhaseBits = 32;
// fractionAt shifts the entry bits out of the phase, keeps the top 24 bits that remain, which a
// float holds exactly, and scales them into [0, 1).
constexpr std::uint32_t kFractionShift = 8;  // a copy's fraction in the top 24 bits
constexpr float kFractionScale = 0x1p-24f;
// The version fade and the steal fade, and the shortest time from one set of
// copies to the next.
constexpr double kFadeSeconds = 0.005;
constexpr double kCopyIntervalSeconds = 0.01;
constexpr double kMillisecondsPerSecond = 1000.0;
constexpr int32 kBendCentre = 8192;
// Dividing the signed bend (-8192..8191) by this gives -1 at the bottom and just under +1 at the
// top, times the channel's range.
constexpr double kBendSteps = 8192.0;
constexpr double kSemitonesPerOctave = 12.0;
// 2^x = 0.001^(-x / log2(1000)).
constexpr double kLog2Of1000 = 9.965784284662087;
constexpr double kCentsPerSemitone = 100.0;
constexpr int32 kMaxDataByte = 127;

constexpr int32 kDataEntryMsb = midi::kDataEntryMsb;
constexpr int32 kDataEntryLsb = midi::kDataEntryLsb;
constexpr int32 kRpnLsb = midi::kRpnLsb;
constexpr int32 kRpnMsb = midi::kRpnMsb;
// Pitch bend arrives as two 7-bit data bytes, which applyCleanEvent joins as low | high << 7.
constexpr int32 kDataBits = 7;

// 4-point, third-order Lagrange interpolation at x in [0, 1) between p[1]
// and p[2], from p[0..3] at -1, 0, 1, 2 (thirds and sixths as the doubles
// nearest to them):
//   c1 = y1 - y0/2 - y-1/3 - y2/6,  c2 = (y-1 + y1)/2 - y0,
//   c3 = (y2 - y-1)/6 + (y0 - y1)/2,  y = ((c3 x + c2) x + c1) x + y0
inline double cubic(const float* p, float x) {
  constexpr double kThird = 1.0 / 3.0;
  constexpr double kSixth = 1.0 / 6.0;
  // p is copy + entry, and four floats are read, up to index 2^bits + 2; a shared copy moves (1 <<
  // bits) + 3 floats, which covers them. The copy's entry + 1 is the point at x = 0.
  const double ym1 = p[0];
  const double y0 = p[1];
  const double y1 = p[2];
  const double y2 = p[3];
  const double c1 = y1 - 0.5 * y0 - kThird * ym1 - kSixth * y2;
  const double c2 = 0.5 * (ym1 + y1) - y0;
  const double c3 = kSixth * (y2 - ym1) + 0.5 * (y0 - y1);
  return ((c3 * x + c2) * x + c1) * x + y0;
}

// The copy's entry at a 0.32 phase (for a period of 2^bits entries) and the
// fraction past it.
inline std::uint32_t entryAt(std::uint32_t phase, int32 bits) {
  // With bits 10, phase 0x00600000 is entry 1 (phase >> 22) with fraction 0.5, since phase << 10
  // is 0x80000000 and its top 24 bits are 2^23.
  return phase >> (kPhaseBits - static_cast<std::uint32_t>(bits));
}
inline float fractionAt(std::uint32_t phase, int32 bits) {
  return static_cast<float>((phase << bits) >> kFractionShift) * kFractionScale;
}

int32 samplesFor(double seconds, double rate) {
  // Rounds to the nearest sample. A NaN or negative product gives 0, and anything past 2^30 is
  // capped, so the cast stays in range. At 48 kHz, 0.005 s is 240 samples and 0.01 s is 480.
  const double n = std::round(seconds * rate);
  constexpr double kLongest = 1 << 30;
  if (!(n >= 0.0)) {
    return 0;
  }
  return static_cast<int32>(std::min(n, kLongest));
}

float clampedOrDefault(float value, float low, float high, float fallback) {
  // NaN takes the fallback; anything else, infinities included, is pinned to [low, high].
  if (std::isnan(value)) {
    return fallback;
  }
  return std::clamp(value, low, high);
}

}  // namespace

CleanVoices::CleanVoices(double sampleRate) : analysed_{}, copies_{} {
  // Both slots of every voice start at the shortest period over zeroed copies, so a voice read
  // before its first updateCopy reads zeros.
  for (auto& bits : copyBits_) {
    bits[0] = bits[1] = kShortestCopyBits;
  }
  setSampleRate(sampleRate);
}

void CleanVoices::setSampleRate(double sampleRate) {
  // A rate that is zero, negative, NaN or infinite is ignored, and every derived length keeps its
  // previous value.
  if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) {
    return;
  }
  sampleRate_ = sampleRate;
  phaseUnitsPerHz_ = kPhaseUnitsPerPeriod / sampleRate;
  // At least one sample, so fadeStep_ stays finite; at 48 kHz the fade is 240 samples with step
  // 1/240.
  fadeLength_ = std::max(1, samplesFor(kFadeSeconds, sampleRate));
  fadeStep_ = static_cast<float>(1.0 / fadeLength_);
  copyInterval_ = std::max(fadeLength_, samplesFor(kCopyIntervalSeconds, sampleRate));
  // Only notes started later pick this up, because each voice stores its own attackLength when it
  // starts.
  attackLength_ = samplesFor(attackMilliseconds_ / kMillisecondsPerSecond, sampleRate);
}

void CleanVoices::setAttackMilliseconds(float milliseconds) {
  attackMilliseconds_ =
      clampedOrDefault(milliseconds, 0.0f, kMaxAttackMilliseconds, kDefaultAttackMilliseconds);
  attackLength_ = samplesFor(attackMilliseconds_ / kMillisecondsPerSecond, sampleRate_);
}

void CleanVoices::setBendRange(float semitones) {
  defaultBendSemitones_ =
      clampedOrDefault(semitones, 0.0f, kMaxBendSemitones, kDefaultBendSemitones);
  // Overwrites any range a channel set through RPN 0, then retunes every voice, silent ones
  // included, so that stored increments match.
  for (Channel& c : channels_) {
    c.bendSemitones = defaultBendSemitones_;
  }
  for (Voice& voice : voices_) {
    voice.increment = incrementFor(voice.frequency, voice.channel);
  }
}

int32 CleanVoices::harmonicsFor(std::uint32_t increment) {
  if (increment == 0) {
    return kMaxHarmonic;
  }
  // Harmonic h advances h × increment per sample and stays below half the rate while that is under
  // 2^31; an increment of 39370533 gives 54, unless kMaxHarmonic is lower.
  const std::uint32_t below = (kHalfPeriod - 1) / increment;
  return below > static_cast<std::uint32_t>(kMaxHarmonic) ? kMaxHarmonic
                                                          : static_cast<int32>(below);
}

// f × 2^(bend × range / (8192 × 12)) × 2^32 / rate, truncated.
std::uint32_t CleanVoices::incrementFor(float frequency, int32 channel) const {
  const Channel& c = channels_[channel];
  double factor = 1.0;
  if (c.bend != 0) {
    // With range 2, a bend of -8192 is -1/6 octave, and by the identity above exactPow001 of its
    // negated ratio to log2(1000) is 2^(-1/6), about 0.891.
    const double octaves = c.bend / kBendSteps * c.bendSemitones / kSemitonesPerOctave;
    factor = exactPow001(-octaves / kLog2Of1000);
  }
  const double units = static_cast<double>(frequency) * factor * phaseUnitsPerHz_;
  // A zero, negative or NaN frequency gives increment 0, so the phase stands still; anything above
  // 2^32 - 1 is capped.
  if (!(units > 0.0)) {
    return 0;
  }
  constexpr double kLargest = 4294967295.0;
  return static_cast<std::uint32_t>(std::min(units, kLargest));
}

void CleanVoices::updateCopy(int32 v, bool fade) {
  Voice& voice = voices_[v];
  const int32 harmonics = harmonicsFor(voice.increment);
  // Nothing to do while the copy was made for the same harmonics from the same spectrum version.
  if (voice.harmonics == harmonics && voice.builtFrom == spectrumSerial_) {
    return;
  }
  // A fading update writes the slot the voice is not reading, so the old copy stays intact for the
  // cross-fade. beginBlock asks for one only when no voice is fading, so that slot is free.
  const int32 target = fade ? 1 - voice.current : voice.current;
  float* copy = copies_[v][target];
  const float* shared = nullptr;
  // Another voice built for the same harmonics and spectrum lends its current copy, saving a
  // synthesis; only synthesised copies count in copiesMade_.
  for (int32 w = 0; w < kVoiceCount && shared == nullptr; ++w) {
    const Voice& other = voices_[w];
    if (w != v && other.harmonics == harmonics && other.builtFrom == spectrumSerial_) {
      shared = copies_[w][other.current];
    }
  }
  const int32 bits = TableSpectrum::copyBitsFor(harmonics);
  copyBits_[v][target] = bits;
  if (shared != nullptr) {
    std::memcpy(copy, shared, sizeof(float) * static_cast<std::size_t>((1 << bits) + 3));
  } else {
    spectrum_.synthesise(harmonics, copy);
    ++copiesMade_;
  }
  voice.current = target;
  voice.harmonics = harmonics;
  voice.builtFrom = spectrumSerial_;
  voice.fadeLeft = fade ? fadeLength_ : 0;
}

void CleanVoices::beginBlock(const float* wavetable, int32 frames) {
  // Copies are made with flush-to-zero on, as those a note-on makes inside
  // the block are.
  DenormalsOff denormalsOff;
  // No new copies start while any voice is still cross-fading, because the copy it fades from
  // would be overwritten.
  bool fading = false;
  for (const Voice& voice : voices_) {
    fading = fading || voice.fadeLeft > 0;
  }
  if (!fading && (spectrumSerial_ == 0 || samplesSinceCopies_ >= copyInterval_)) {
    // The table is compared whole, so an unchanged table costs no analysis; the serial skips 0 on
    // wrap because 0 means no spectrum yet.
    if (spectrumSerial_ == 0 || std::memcmp(analysed_, wavetable, sizeof analysed_) != 0) {
      std::memcpy(analysed_, wavetable, sizeof analysed_);
      spectrum_.analyse(analysed_);
      spectrumSerial_ = spectrumSerial_ + 1 == 0 ? 1 : spectrumSerial_ + 1;
      samplesSinceCopies_ = 0;
    }
    const std::uint32_t made = copiesMade_;
    // Only audible voices that are not fading out for a steal are updated; the others get their
    // copy when their next note starts.
    for (int32 v = 0; v < kVoiceCount; ++v) {
      const Voice& voice = voices_[v];
      if (voice.amplitude >= kAudible && voice.stealLeft == 0) {
        updateCopy(v, /*fade=*/true);
      }
    }
    // A pitch change alone, with the same table, also restarts the interval when it synthesised at
    // least one copy.
    if (copiesMade_ != made) {
      samplesSinceCopies_ = 0;
    }
  }
  constexpr std::int64_t kLongWait = std::int64_t{1} << 40;
  // Negative frame counts add nothing, and the count stops at 2^40 so it cannot overflow.
  samplesSinceCopies_ = std::min(samplesSinceCopies_ + std::max(frames, 0), kLongWait);
}

void CleanVoices::noteOn(int32 note, int32 velocity, int32 channel, float frequency) {
  // The quietest voice wins (a voice fading out for a new note counts at
  // that note's level); ties go to the lowest index.
  const auto level = [](const Voice& voice) {
    return voice.pending ? voice.pendingAmplitude : voice.amplitude;
  };
  int32 chosen = 0;
  for (int32 v = 1; v < kVoiceCount; ++v) {
    if (level(voices_[v]) < level(voices_[chosen])) {
      chosen = v;
    }
  }
  Voice& voice = voices_[chosen];
  const bool stealing = voice.pending || voice.amplitude >= kAudible;
  // A voice already pending keeps its running steal fade; only its waiting note is replaced.
  if (stealing && !voice.pending) {
    voice.stealLeft = fadeLength_;
    // The fade starts from the gain the voice has now: halfway through its attack (72 of 144
    // samples) it starts at 0.5.
    voice.stealFrom =
        voice.attackDone < voice.attackLength
            ? static_cast<float>(static_cast<double>(voice.attackDone) / voice.attackLength)
            : 1.0f;
  }
  voice.pending = true;
  voice.pendingNote = note;
  voice.pendingChannel = channel & static_cast<int32>(midi::kChannelMask);
  voice.pendingAmplitude = static_cast<float>(velocity / kVelocityScale);
  voice.pendingFrequency = frequency;
  voice.pendingReleased = false;
  // A silent voice starts the note at once; a stolen one waits for renderVoice to finish the fade.
  if (!stealing) {
    startPending(chosen);
  }
}

void CleanVoices::startPending(int32 v) {
  Voice& voice = voices_[v];
  voice.pending = false;
  voice.stealLeft = 0;
  // The note restarts at phase 0 with its own attack, and its increment includes the channel's
  // current bend.
  voice.phase = 0;
  voice.note = voice.pendingNote;
  voice.channel = voice.pendingChannel;
  voice.frequency = voice.pendingFrequency;
  voice.amplitude = voice.pendingAmplitude;
  voice.released = voice.pendingReleased;
  voice.attackDone = 0;
  voice.attackLength = attackLength_;
  voice.increment = incrementFor(voice.frequency, voice.channel);
  updateCopy(v, /*fade=*/false);
  // Also cancels any cross-fade left from the previous note when updateCopy returned early.
  voice.fadeLeft = 0;
}

void CleanVoices::noteOff(int32 note) {
  for (Voice& voice : voices_) {
    // Matches the note on any channel; a note still waiting behind a steal fade is marked too and
    // starts already released.
    if (voice.note == note) {
      voice.released = true;
    }
    if (voice.pending && voice.pendingNote == note) {
      voice.pendingReleased = true;
    }
  }
}

void CleanVoices::releaseAll() {
  for (Voice& voice : voices_) {
    voice.released = true;
    voice.pendingReleased = true;
  }
}

void CleanVoices::pitchBend(int32 channel, int32 value) {
  const int32 c = channel & static_cast<int32>(midi::kChannelMask);
  // 16383 becomes +8191, 0 becomes -8192, and out-of-range values are pinned. Only voices on this
  // channel are retuned; pending notes take the bend when they start.
  channels_[c].bend = std::clamp(value, 0, 2 * kBendCentre - 1) - kBendCentre;
  for (Voice& voice : voices_) {
    if (voice.channel == c) {
      voice.increment = incrementFor(voice.frequency, c);
    }
  }
}

void CleanVoices::controller(int32 channel, int32 number, int32 value) {
  Channel& c = channels_[channel & static_cast<int32>(midi::kChannelMask)];
  const int32 data = std::clamp(value, 0, kMaxDataByte);
  // With RPN 0 selected (0/0), an MSB of 12 sets 12.0 semitones and a following LSB of 50 sets
  // 12.5. Any other selection, the initial 127/127 included, ignores data entry, and ranges above
  // 48 are capped.
  if (number == kRpnMsb) {
    c.rpnMsb = data;
  } else if (number == kRpnLsb) {
    c.rpnLsb = data;
  } else if ((number == kDataEntryMsb || number == kDataEntryLsb) && c.rpnMsb == 0 &&
             c.rpnLsb == 0) {
    // RPN 0, pitch bend sensitivity: semitones in the MSB (which clears the
    // cents), cents in the LSB.
    const double range =
        number == kDataEntryMsb ? data : std::floor(c.bendSemitones) + data / kCentsPerSemitone;
    c.bendSemitones = std::min(static_cast<float>(range), kMaxBendSemitones);
    for (Voice& voice : voices_) {
      if (voice.channel == (channel & static_cast<int32>(midi::kChannelMask))) {
        voice.increment = incrementFor(voice.frequency, voice.channel);
      }
    }
  }
}

int32 CleanVoices::voicesSounding() const {
  int32 count = 0;
  for (const Voice& voice : voices_) {
    count += voice.amplitude >= kAudible || voice.pending ? 1 : 0;
  }
  return count;
}

void CleanVoices::silence() {
  for (Voice& voice : voices_) {
    // Also drops waiting notes and steal fades, so render skips every voice until the next
    // note-on.
    voice.amplitude = 0.0f;
    voice.pending = false;
    voice.stealLeft = 0;
  }
}

bool CleanVoices::render(float* out, int32 count, bool replace, float decay) {
  // Voices below kAudible with no waiting note are skipped, so their phase and fades stand still.
  if (replace) {
    std::fill_n(out, std::max(count, 0), 0.0f);
  }
  bool any = false;
  for (int32 v = 0; v < kVoiceCount; ++v) {
    if (voices_[v].amplitude >= kAudible || voices_[v].pending) {
      renderVoice(v, out, count, decay);
      any = true;
    }
  }
  return any;
}

// One voice, sample by sample, in stretches that end where a steal fade
// ends (and the pending note starts):
//   gain  = stealFrom × left / fade (fading out), done / attack (attack), 1
//   value = cubic(copy, phase), or with a version fade of w = left / fade:
//           value + (cubic(old copy, phase) - value) × w
//   y    += value × amplitude × gain
// then a released voice's amplitude ← decay × amplitude, and the phase
// advances by the increment modulo 2^32.
void CleanVoices::renderVoice(int32 v, float* out, int32 count, float decay) {
  Voice& voice = voices_[v];
  int32 i = 0;
  while (i < count) {
    // A stretch ends where the steal fade ends, so the waiting note starts on the next sample:
    // with 64 samples and stealLeft 10, 10 samples fade, startPending runs, and 54 play the new
    // note.
    const int32 n = voice.stealLeft > 0 ? std::min(count - i, voice.stealLeft) : count - i;
    const float* copy = copies_[v][voice.current];
    const float* old = copies_[v][1 - voice.current];
    const int32 bits = copyBits_[v][voice.current];
    const int32 oldBits = copyBits_[v][1 - voice.current];
    std::uint32_t phase = voice.phase;
    const std::uint32_t increment = voice.increment;
    float amplitude = voice.amplitude;
    const bool released = voice.released;
    int32 attackDone = voice.attackDone;
    const int32 attackLength = voice.attackLength;
    int32 stealLeft = voice.stealLeft;
    const float stealFrom = voice.stealFrom;
    int32 fadeLeft = voice.fadeLeft;
    const float fadeStep = fadeStep_;
    for (int32 k = i; k < i + n; ++k) {
      float gain = 1.0f;
      if (stealLeft > 0) {
        // Runs from stealFrom down to stealFrom / fade on the last faded sample, never reaching 0
        // itself.
        gain = static_cast<float>(static_cast<double>(stealFrom) * stealLeft * fadeStep);
        --stealLeft;
      } else if (attackDone < attackLength) {
        // The attack goes 0, 1/L, ..., (L-1)/L, and a zero length skips it.
        gain = static_cast<float>(static_cast<double>(attackDone) / attackLength);
        ++attackDone;
      }
      auto value = static_cast<float>(cubic(copy + entryAt(phase, bits), fractionAt(phase, bits)));
      if (fadeLeft > 0) {
        const float before =
            static_cast<float>(cubic(old + entryAt(phase, oldBits), fractionAt(phase, oldBits)));
        // The old copy's weight falls from 1 to 1/fade, and each copy is read at its own period
        // bits.
        const float w = static_cast<float>(static_cast<double>(fadeLeft) * fadeStep);
        value = static_cast<float>(value + (static_cast<double>(before) - value) * w);
        --fadeLeft;
      }
      out[k] = flushed(static_cast<float>(out[k] + static_cast<double>(value) * amplitude * gain));
      if (released) {
        // Only released voices decay; render drops a voice once its amplitude falls below
        // kAudible.
        amplitude = flushed(decay * amplitude);
      }
      phase += increment;
    }
    voice.phase = phase;
    voice.amplitude = amplitude;
    voice.attackDone = attackDone;
    voice.stealLeft = stealLeft;
    voice.fadeLeft = fadeLeft;
    i += n;
    // Starts the waiting note once its steal fade has run out within this stretch.
    if (voice.pending && voice.stealLeft == 0) {
      startPending(v);
    }
  }
}

// A queued event at its frame, for the clean voices.
void CycleSynthEffect::applyCleanEvent(const NoteEvent& event) {
  CleanVoices& clean = *cleanVoices_;
  switch (event.kind) {
  case kBendKind:
    // Joins the two 7-bit bytes, so note 0 and velocity 64 give 8192, the centre.
    clean.pitchBend(event.channel, event.note | (event.velocity << kDataBits));
    break;
  case kControllerKind:
    // For controllers, the note byte carries the controller number and the velocity byte its
    // value.
    clean.controller(event.channel, event.note, event.velocity);
    break;
  default:
    // A velocity of 0 is a note-off; the frequency passed is the note's unbent pitch, which
    // incrementFor then bends.
    if (event.velocity == 0) {
      clean.noteOff(event.note);
    } else {
      clean.noteOn(event.note, event.velocity, event.channel, noteFrequency[event.note]);
    }
    break;
  }
}
