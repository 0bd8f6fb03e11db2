// SPDX-License-Identifier: ISC
// CycleSynthEffect: an instrument played by MIDI notes whose timbre comes from
// its audio input. A tracker finds each pitch cycle of the input and blends it
// into a wavetable; eight voices play that table at the notes' pitches.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "host/audio_effect_x.h"
#include "instrument/audio_path.h"
#include "instrument/pitch_follower.h"
#include "instrument/sizes.h"

// Where each step of a block happens (the block routine is in block.cpp):
//   events   note_events.cpp: processEvents fills the note queue before the
//            block; block.cpp drains it, applying each event at its sample
//            offset (applyNoteEvent, in voices.cpp, starts or releases voices)
//   tracker  track_loop.h: the per-sample loop, run by each kernel variant
//   capture  capture.cpp: a found cycle is blended into the wavetable
//   voices   voices.cpp: the voices are mixed into the output
//   drift    drift.cpp: a block without a cycle moves the table back
// The kernels each step runs on are in kernels_*.cpp (audio_path.h).

// Sizes of the plug-in's program name (the instrument's sizes are in sizes.h).
constexpr int32 kProgramNameSize = 36;   // 35 characters and the terminator
constexpr int32 kProgramNameShown = 24;  // characters a host's program-name buffer takes

// Parameter indices.
enum CycleSynthParameter : int32 { kDynamics = 0, kDecay = 1, kParameterCount = 2 };

// Decay's value 0..1 spans 0 to 5 seconds of release (the time a released
// note takes to fall 60 dB); its display shows the seconds.
inline constexpr float kSecondsPerDecayValue = 5.0f;

// What a queued event is: a note (on or off), or, for the clean voices only,
// a pitch bend (its 14-bit value in note, the low 7 bits, and velocity) or a
// controller of the RPN exchange (number in note, value in velocity).
enum NoteEventKind : std::uint8_t { kNoteKind = 0, kBendKind = 1, kControllerKind = 2 };

// One note event of the current block, as the host timed it.
struct NoteEvent {
  int32 deltaFrames;  // sample offset in the block
  std::uint8_t note;
  std::uint8_t velocity;  // 0 ends the note
  std::uint8_t kind = kNoteKind;
  std::uint8_t channel = 0;
};

class CleanVoices;

// One wavetable oscillator: 16.16 fixed-point phase (bits 16-25 index the
// table, bits 0-15 are the fraction), linear interpolation between adjacent
// entries, a level and an exponential release.
struct Voice {
  std::uint32_t phase;
  int32 increment;  // phase advance per sample; 0x10000 is one entry
  int32 note;
  float amplitude;  // audible while at least kAudibleLevel
  bool released;
};

// The level below which a voice is silent.
constexpr double kAudibleLevel = 0.001;

// The gate as the front ends set it, in dBFS: kGateOffDecibels and below
// turn it off; kDefaultGateDecibels is their default.
constexpr float kGateOffDecibels = -120.0f;
constexpr float kDefaultGateDecibels = -60.0f;
// The linear level for setGateLevel: 10^(dB / 20), the same bits on every
// target; 0 (off) at kGateOffDecibels and below, and for NaN.
float gateLevelForDecibels(float decibels);

// What the tracker has captured so far, for the front ends that show it.
// Written by the block routine; read on the audio thread between blocks.
struct CaptureReport {
  int32 lastLength = 0;               // samples in the last captured cycle; 0 before any
                                      // (under hold: the last it would have captured)
  double lastPeriod = 0.0;            // and its exact length, fractional when following the pitch
  std::int64_t samplesSinceLast = 0;  // input samples since its end (capped)
  std::uint32_t captures = 0;         // cycles captured (wraps)
  bool gated = false;                 // the last cycle that ended was under the gate
  std::uint32_t gatedCycles = 0;      // cycles that ended under the gate (wraps)
  // Cycles found but too long to capture (kCaptureSlots samples or more: a
  // pitch below what this rate can capture, or a gap).
  std::uint32_t longCycles = 0;
};

// How the own front ends find the cycles they capture: at the waveform's
// largest peaks (the tracker every build has), or by following the pitch
// (pitch_follower.h).
enum class CaptureMode : int32 { peaks = 0, pitch = 1 };

class CycleSynthEffect : public AudioEffectX {
public:
  explicit CycleSynthEffect(audioMasterCallback audioMaster);
  ~CycleSynthEffect() override;

  // Host-facing operations. Unless noted they run on the host's interface
  // thread, never during a block, and do not allocate.

  // Parameter changes may come from the interface thread while the audio
  // thread plays: each value is a single relaxed atomic store of 32 bits.
  void setParameter(int32 index, float value) override;
  float getParameter(int32 index) override;
  // Audio thread; real-time safe. Adds the instrument's output to outputs[0].
  void process(float** inputs, float** outputs, int32 sampleFrames) override;
  // Audio thread; real-time safe. Writes the instrument's output over outputs[0].
  void processReplacing(float** inputs, float** outputs, int32 sampleFrames) override;
  void setProgramName(char* name) override;
  void getProgramName(char* name) override;
  void getParameterLabel(int32 index, char* label) override;
  void getParameterDisplay(int32 index, char* text) override;
  void getParameterName(int32 index, char* text) override;
  // Retunes new notes and the release (which keeps its length in seconds);
  // sounding voices keep their pitch. Interface thread, never during a block.
  void setSampleRate(float sampleRate) override;
  // Switching off silences every voice; nothing else is reset.
  void suspend() override;
  // Switching on asks the host for MIDI.
  void resume() override;
  // Audio thread, before each block; real-time safe: copies at most 100 note
  // events into the fixed queue and allocates nothing.
  int32 processEvents(VstEvents* events) override;
  bool getVendorString(char* text) override;
  bool getProductString(char* text) override;
  int32 canDo(char* text) override;

  // The block routine behind both audio calls: tracks the input's cycles,
  // captures them into the wavetable and renders the voices in segments.
  void processBlock(float** inputs, float** outputs, int32 sampleFrames, bool replace);
  // Blends one captured cycle of `length` samples (1 to kCaptureSlots), scaled
  // by `gain`, into the wavetable at 5 %. Reads samples[0 .. length-2].
  void captureCycle(const float* samples, int32 length, float gain);
  // Renders block indices done..end-1 at `out`, applying the queued note events
  // that fall before `end` at their offsets; leaves out and done at end.
  void renderWithEvents(float*& out, int32 end, int32& done, bool replace);
  // Mixes the eight voices into `count` samples at `out`; answers whether any
  // voice sounded (with none, replacing writes zeros and adding leaves `out`).
  bool renderVoices(float* out, int32 count, bool replace);

  // The instruction set the audio path runs on, chosen at construction as the
  // widest this processor supports. Every choice gives the same output; tests
  // and benchmarks switch between them. Answers false and keeps the current
  // choice when the processor cannot run `set`. Not during a block.
  bool useInstructionSet(InstructionSet set);
  InstructionSet instructionSet() const { return kernels_->set; }

  // How the instrument's own front ends (the LV2 plug-in, the renderer and
  // the live host) may have it play; the VST 2 plug-in keeps the defaults,
  // per-block drift and no gate. Not during a block.
  //
  // Steady drift: one drift step for every driftInterval() consecutive input
  // samples in which no cycle is found, the count restarting at each found
  // cycle and after each step; the steps a block completes are taken where
  // the per-block step is, after its last sample. The table's way back to
  // the default then takes the same time at any block length, where one step
  // per block without a cycle drifts most blocks away once they are shorter
  // than a cycle of the input.
  void setSteadyDrift(bool steady);
  bool steadyDrift() const { return steadyDrift_; }
  // round(rate × 1024 / 44100), at least 1: 1024 at 44.1 kHz, 1115 at 48 kHz.
  int32 driftInterval() const { return driftInterval_; }
  // The gate: a cycle whose largest absolute input sample is below `level`
  // (linear; at most the first kCaptureSlots samples of a longer cycle are
  // looked at) is neither captured nor counted as found, so noise under the
  // level lets the table drift back. 0 (or less) turns it off.
  void setGateLevel(float level);
  float gateLevel() const { return gateLevel_; }
  const CaptureReport& captureReport() const { return report_; }
  // Following the pitch: allowPitchCapture makes the follower (off the audio
  // thread, once); after it, setCaptureMode switches between the two
  // captures at any time but during a block, and allocates nothing. The
  // follow time is how long the table takes to move 63 % of the way to a
  // new timbre of the input (pitch capture only). The VST 2 plug-in never
  // calls these and always captures at the peaks.
  void allowPitchCapture();
  void setCaptureMode(CaptureMode mode);
  CaptureMode captureMode() const { return captureMode_; }
  void setFollowMilliseconds(float milliseconds);
  float followMilliseconds() const { return followMilliseconds_; }
  // Hold: while on, no cycle is captured and the table never drifts, so it
  // stays exactly as it is and the notes go on playing it; the tracker still
  // runs, and the report still gives the pitch of the cycles it finds (the
  // capture count stays). Off, capture and drift go on as before, the drift
  // count starting afresh. A pitch-following capture honours it too.
  void setHold(bool hold);
  bool hold() const { return hold_; }
  // The clean voices (clean_voices.h): band-limited, click-free and bendable,
  // in place of the plain voices, for the instrument's own front ends; the
  // VST 2 plug-in never turns them on. The note intake then also queues pitch
  // bend and the RPN controllers. Allocates them; not during a block.
  void setCleanVoices(bool on);
  CleanVoices* cleanVoices() { return cleanVoices_.get(); }

  // Samples per chunk in which a segment is mixed.
  static constexpr int32 kLevelChunk = 512;

  // The instrument's state. It is public so that tests and benchmarks can set
  // up and inspect exact situations; the host reaches it only through the
  // operations above.
  std::atomic<float> dynamics;
  std::atomic<float> decayCoefficient;
  std::atomic<float> decaySeconds;
  float lowFollower;
  float highFollower;
  float lowerThreshold;
  float upperThreshold;
  bool triggered;
  int32 samplesSinceTrigger;
  // The block's note events: filled by processEvents, drained in order by
  // the block routine.
  NoteEvent noteQueue[kNoteQueueSize];
  int32 noteQueueCount;
  int32 noteQueueReadPos;
  Voice voices[kVoiceCount];
  float noteFrequency[kNoteCount];
  float tableStepPerHz;
  float captureBuffer[kCaptureSlots];
  float wavetable[kTableSize];
  float defaultWavetable[kTableSize];
  char programName[kProgramNameSize];

private:
  // The block routine of the pitch capture (pitch_block.cpp): the follower
  // marks the cycles, each is blended in at the follow time's pace, and the
  // voices render the stretch up to each.
  void processPitchBlock(float** inputs, float** outputs, int32 sampleFrames, bool replace);
  // After a block's last sample, in either block routine: the report's count
  // of samples since the last capture (at `lastCapture`, -1 when none was in
  // the block), then the drift steps: with steady drift, one for every
  // driftInterval() samples without a found cycle (the last found one ended
  // at `lastFound`, -1 when none did); otherwise one if no cycle was found.
  void finishBlock(bool cycleFound, int32 lastFound, int32 lastCapture, int32 sampleFrames);

  // Our own front ends' intake (note_intake.h) fills the note queue itself
  // and applies what stands at the end of a piece.
  friend class NoteIntake;

  // Starts a note on the quietest voice, or releases every voice holding it.
  void applyNoteEvent(const NoteEvent& event);
  // The same for the clean voices, and pitch bend and RPN (clean_voices.cpp).
  void applyCleanEvent(const NoteEvent& event);
  // Moves the wavetable one tenth of the way back to the default.
  void driftTowardsDefault();
  // Render jobs (audio_path.h): planned and carried out in voices.cpp, and
  // planned alongside the tracker in block.cpp.
  bool planVoices(RenderJob& job, float* out, int32 count, bool replace, bool keepSounding = false);
  bool planRender(float*& out, int32 end, int32& done, bool replace);
  void finishRenderJob();
  // The capture slot that each wavetable entry reads for a cycle of `length`
  // samples, from the cache or worked out into it.
  const std::uint16_t* captureSlotsFor(int32 length);

  const AudioKernels* kernels_;
  bool steadyDrift_ = false;
  int32 driftInterval_;
  std::int64_t samplesWithoutCycle_ = 0;  // for steady drift
  float gateLevel_ = 0.0f;
  bool hold_ = false;
  CaptureReport report_;
  std::unique_ptr<PitchFollower> pitch_;
  CaptureMode captureMode_ = CaptureMode::peaks;
  float followMilliseconds_ = kDefaultFollowMilliseconds;
  // The slots of the most recently captured cycle lengths: working them out
  // takes 1025 dependent additions, while a steady pitch comes back to the
  // same one or two lengths.
  static constexpr int32 kCachedLengths = 4;
  std::uint16_t captureSlots_[kCachedLengths][kTableSize];
  int32 cachedLength_[kCachedLengths];     // 0 while the entry is unused
  std::uint32_t lastUse_[kCachedLengths];  // for replacing the least recently used
  std::uint32_t useClock_;
  // Levels of the released voices for a chunk of a segment, one row each.
  float releaseLevels_[kVoiceCount][kLevelChunk];
  // The voices sounding in the segment being mixed, and its render job.
  int32 sounding_[kVoiceCount];
  int32 soundingCount_;
  RenderJob renderJob_;
  std::unique_ptr<CleanVoices> cleanVoices_;
};

static_assert(kVoiceCount <= kRenderCommands, "a render job holds one command per voice");
static_assert(sizeof(std::atomic<float>) == sizeof(float) &&
                  std::atomic<float>::is_always_lock_free,
              "parameters must stay plain 32-bit fields");
