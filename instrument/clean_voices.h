// SPDX-License-Identifier: ISC
// The clean voices: what the instrument's own front ends (the LV2 plug-in,
// the renderer, the live host, the web page) play in place of the plain
// voices of voices.cpp, which the VST 2 plug-in keeps.
//
//   band-limited  each voice reads its own copy of the wavetable that keeps
//                 only the harmonics below half the sample rate at the
//                 voice's pitch (TableSpectrum), with 4-point cubic
//                 interpolation; a copy is made again from the table's
//                 spectrum when the table has changed or the voice's pitch
//                 asks for other harmonics, at the start of a block and at
//                 most once per 10 ms, and the voice cross-fades from its old
//                 copy to the new one over 5 ms
//   click-free    a note starts with a linear attack ramp; a note-on that
//                 takes a sounding voice first fades that voice out over
//                 the steal fade, then starts the new note
//   bendable      pitch bend per MIDI channel (range ±2 semitones unless set,
//                 or set per channel by RPN 0); the phase is a 32-bit fraction
//                 of one period, so the pitch keeps its precision at any bend
//
// Everything runs on the audio thread inside a block, allocates nothing and
// takes no lock; the arithmetic is the instrument's (each value evaluated in
// double and rounded once), so the output has the same bits on every target.
#pragma once

#include <cstdint>

#include "instrument/band_limited_table.h"
#include "instrument/sizes.h"

// The attack ramp's default length and the longest one the controls take.
constexpr float kDefaultAttackMilliseconds = 3.0f;
constexpr float kMaxAttackMilliseconds = 1000.0f;
// Pitch bend's default range, up and down, and the widest one taken.
constexpr float kDefaultBendSemitones = 2.0f;
constexpr float kMaxBendSemitones = 48.0f;
// MIDI channels, each with its own bend and range.
constexpr int32 kMidiChannels = 16;

class CleanVoices {
public:
  explicit CleanVoices(double sampleRate);

  // Setup, never during a block. The rate sets the fades' and the attack's
  // lengths in samples; sounding voices keep their pitch until their next
  // note or bend.
  void setSampleRate(double sampleRate);
  // The attack ramp in milliseconds, 0 to kMaxAttackMilliseconds (NaN: the
  // default); taken by the notes that start after it.
  void setAttackMilliseconds(float milliseconds);
  float attackMilliseconds() const { return attackMilliseconds_; }
  // Pitch bend's range in semitones (0 to kMaxBendSemitones; NaN: the
  // default) for every channel, until RPN 0 sets a channel's own.
  void setBendRange(float semitones);
  float bendRange(int32 channel) const { return channels_[channel].bendSemitones; }

  // Audio thread, at the start of each block: takes up a changed table (or
  // a voice's new pitch) by making new copies, when the last fade is over.
  void beginBlock(const float* wavetable, int32 frames);

  // Audio thread, at an event's frame.
  void noteOn(int32 note, int32 velocity, int32 channel, float frequency);
  // Releases every voice holding the note (on any channel).
  void noteOff(int32 note);
  void releaseAll();
  // A pitch bend message: `value` 0..16383, 8192 the centre.
  void pitchBend(int32 channel, int32 value);
  // A controller of the RPN exchange (101, 100, 6, 38); others are ignored.
  void controller(int32 channel, int32 number, int32 value);
  // Silences every voice at once (switching off).
  void silence();

  // Audio thread: mixes the voices into `count` samples at `out` (adding to
  // it, or over it when `replace`); a released voice's level falls by
  // `decay` per sample. Answers whether any voice sounded.
  bool render(float* out, int32 count, bool replace, float decay);

  // The harmonics a voice at `increment` (of a 32-bit phase per period)
  // keeps: those below half the sample rate, at most kMaxHarmonic.
  static int32 harmonicsFor(std::uint32_t increment);
  // The state tests look at.
  int32 voiceHarmonics(int32 voice) const { return voices_[voice].harmonics; }
  std::uint32_t voiceIncrement(int32 voice) const { return voices_[voice].increment; }
  int32 voiceNote(int32 voice) const { return voices_[voice].note; }
  bool voiceReleased(int32 voice) const { return voices_[voice].released; }
  float voiceAmplitude(int32 voice) const { return voices_[voice].amplitude; }
  // Voices sounding, or fading out for a note that waits.
  int32 voicesSounding() const;
  // Copies made so far (the rebuilds' count, for tests and benchmarks).
  std::uint32_t copiesMade() const { return copiesMade_; }

private:
  struct Voice {
    std::uint32_t phase = 0;  // 0.32: one period is 2^32
    std::uint32_t increment = 0;
    float frequency = 0.0f;  // the note's pitch before bend
    int32 note = 0;
    int32 channel = 0;
    float amplitude = 0.0f;  // audible while at least kAudibleLevel
    bool released = false;
    int32 attackDone = 0;  // samples of the attack ramp played
    int32 attackLength = 0;
    int32 stealLeft = 0;  // > 0: fading out before the pending note starts
    float stealFrom = 0.0f;
    bool pending = false;  // a note waits for the steal fade to end
    int32 pendingNote = 0;
    int32 pendingChannel = 0;
    float pendingAmplitude = 0.0f;
    float pendingFrequency = 0.0f;
    bool pendingReleased = false;
    int32 current = 0;     // which of the voice's two copies it reads
    int32 harmonics = -1;  // of that copy; -1 before any
    std::uint32_t builtFrom = 0;
    int32 fadeLeft = 0;  // samples left of the fade from the other copy
  };
  struct Channel {
    int32 bend = 0;  // -8192..8191
    float bendSemitones = kDefaultBendSemitones;
    int32 rpnMsb = 127;  // the selected registered parameter (127/127: none)
    int32 rpnLsb = 127;
  };

  void startPending(int32 v);
  std::uint32_t incrementFor(float frequency, int32 channel) const;
  // Makes the voice's copy for its pitch from the current spectrum, when it
  // has none; `fade` cross-fades to it, otherwise it is read at once.
  void updateCopy(int32 v, bool fade);
  void renderVoice(int32 v, float* out, int32 count, float decay);

  Voice voices_[kVoiceCount];
  Channel channels_[kMidiChannels];
  TableSpectrum spectrum_;
  float analysed_[kTablePeriod];      // the table the spectrum is of
  std::uint32_t spectrumSerial_ = 0;  // 0: none yet
  std::int64_t samplesSinceCopies_ = 0;
  std::uint32_t copiesMade_ = 0;
  double phaseUnitsPerHz_ = 0.0;  // 2^32 / rate
  float attackMilliseconds_ = kDefaultAttackMilliseconds;
  float defaultBendSemitones_ = kDefaultBendSemitones;
  int32 attackLength_ = 0;
  int32 fadeLength_ = 1;    // the version fade and the steal fade
  int32 copyInterval_ = 1;  // samples from one set of copies to the next, at least
  float fadeStep_ = 1.0f;   // 1 / fadeLength_
  double sampleRate_ = 0.0;
  float copies_[kVoiceCount][2][kPaddedTableSize];
  int32 copyBits_[kVoiceCount][2];  // log2 of each copy's period
};
