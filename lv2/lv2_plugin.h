// SPDX-License-Identifier: ISC
// The instrument as an LV2 plug-in: one instance of CycleSynthEffect per LV2
// instance, driven through the instrument's own operations (sample rate,
// switching on and off, parameters, the replacing audio call) and the note
// intake of our own front ends (instrument/note_intake.h), so the LV2 and the
// VST builds share every bit of DSP.
//
// Ports, as the bundle's morvel.ttl numbers them: the timbre input (the sound
// whose cycles become the wavetable), the audio output, an atom sequence of
// MIDI events, and two controls, Dynamics (0..1) and Decay in seconds (0..5);
// then what the VST 2 plug-in does not have: steady drift (on by default: the
// timbre holds at any block length), the gate against noise (-60 dBFS by
// default), and two outputs for displays, the captured pitch and the gate;
// and hold, which keeps the table as it is. The table and hold are saved
// with the host's session (lv2_state.h). It plays the clean voices
// (clean_voices.h), with their attack and bend range as two more controls.
#pragma once

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "host/aeffect.h"
#include "instrument/cycle_synth.h"
#include "instrument/note_intake.h"
#include "lv2/lv2_inline_display.h"
#include "lv2/lv2_state.h"

namespace morvel::lv2 {

inline constexpr char kPluginUri[] = "urn:vantrelmuskar:morvel";

// Port indices, as lv2:index in morvel.ttl.
enum Port : std::uint32_t {
  kTimbrePort = 0,
  kOutputPort = 1,
  kEventsPort = 2,
  kDynamicsPort = 3,
  kDecayPort = 4,
  kSteadyPort = 5,      // toggle: steady drift (on) or one drift step per block (off)
  kGatePort = 6,        // the gate in dBFS, -120 (off) to 0
  kPitchPort = 7,       // output: the last captured cycle's pitch in Hz, 0 when none lately
  kGatedPort = 8,       // output: 1 while the input is under the gate
  kTooLowPort = 9,      // output: 1 while the input's cycles are too long to capture
  kCapturePort = 10,    // 1: follow the pitch, 0: cycles start at the peaks
  kFollowPort = 11,     // with the pitch capture: the follow time in ms
  kHoldPort = 12,       // toggle: nothing is captured and nothing drifts while on
  kAttackPort = 13,     // the clean voices' attack ramp in ms
  kBendRangePort = 14,  // pitch bend's range in semitones, until RPN 0 sets a channel's
  kPortCount = 15,
};

// A pitch is reported for this long after the cycle it was captured from, and
// the gate as closed for this long after the last cycle under it ended.
inline constexpr double kPitchHoldSeconds = 0.5;

// Decay as the port shows it, 0 to kMaxDecaySeconds seconds.
inline constexpr float kMaxDecaySeconds = 5.0f;

// The instrument's 0..1 Decay value for a port value in seconds: seconds / 5
// in single precision, the value a VST host would pass for that setting.
inline float decayValueForSeconds(float seconds) { return seconds / kMaxDecaySeconds; }

// The sample rate the instrument is given for a host's rate: the nearest
// float, and +infinity for rates beyond the float range (which the instrument
// rejects as it does any non-finite rate).
float instrumentRate(double hostRate);

// One LV2 instance.
class Instrument {
public:
  // Made by instantiate, on a non-real-time thread; allocates the instrument.
  Instrument(LV2_URID midiEventType, double sampleRate);

  // Remembers where a port's data lives; any thread, never during run().
  void connect(std::uint32_t port, void* data);
  // Non-real-time thread. Switches the instrument on, which asks for MIDI.
  // After it has run, the instance first starts afresh, as LV2 asks of a
  // re-activation: a new instrument at the same rate, controls applied anew.
  void activate();
  // Non-real-time thread. Switches the instrument off: the voices fall
  // silent, everything else is kept.
  void deactivate();
  // Audio thread; real-time safe: applies the controls that changed and
  // renders `frames` samples with the block's MIDI messages, each at its
  // frame (NoteIntake); allocates, locks and calls the system for nothing.
  // The messages of a run of no samples act at once, where the next run
  // starts.
  void run(std::uint32_t frames);

  // The instrument itself, for tests.
  CycleSynthEffect& instrument() { return *synth_; }
  // The picture of its wavetable for the host's mixer strip.
  InlineDisplay& display() { return display_; }

  // The kept timbre (lv2_state.h). Set by instantiate: the state's URIDs
  // and the host's log.
  void setStateUrids(const StateUrids& urids) { stateUrids_ = urids; }
  const StateUrids& stateUrids() const { return stateUrids_; }
  // The table and hold as the last run() left them; read by save().
  const TableSnapshot& snapshot() const { return snapshot_; }
  // Non-real-time thread, never during run(); allocate nothing. The table
  // becomes the live one, and the one a re-activation starts from; hold is
  // set at once, and the hold port, which hosts restore as every control,
  // applies its value again at the next run.
  void restoreTable(const float* table);
  void restoreHold(bool hold);

private:
  // A control port and the bits of the value last applied from it.
  struct Control {
    const float* port = nullptr;
    bool applied = false;
    std::uint32_t bits = 0;
    // Reads the port into `value`; answers true when nothing has been applied
    // yet or the bits differ from the last value applied.
    bool changed(float& value);
  };

  // A new instrument at this instance's rate, as after instantiate.
  void reset();
  void applyControls();
  // Writes the pitch, gate and too-low outputs from the instrument's capture
  // report after a run of `frames`; answers whether a pitch is reported.
  bool reportCapture(std::uint32_t frames);
  // Hands each MIDI message of the event port to `intake`, in sequence
  // order; stops at an event that runs past the sequence's end.
  void takeMessages(NoteIntake& intake) const;

  std::optional<CycleSynthEffect> synth_;
  LV2_URID midiEventType_;
  float rate_;
  bool fresh_ = true;  // nothing has run since the instrument was made

  const float* timbre_ = nullptr;
  float* output_ = nullptr;
  const LV2_Atom_Sequence* events_ = nullptr;
  Control dynamics_;
  Control decaySeconds_;
  Control steady_;
  Control gateDecibels_;
  Control capture_;
  Control followMilliseconds_;
  Control hold_;
  Control attack_;
  Control bendRange_;
  float* pitch_ = nullptr;
  float* gated_ = nullptr;
  float* tooLow_ = nullptr;
  // For the too-low output: the report's counts when last seen, the long
  // cycles found since the last capture, and the input samples since the
  // latest of them.
  std::uint32_t longSeen_ = 0;
  std::uint32_t capturesSeen_ = 0;
  std::uint32_t longSinceCapture_ = 0;
  std::int64_t samplesSinceLong_ = 0;
  // For the gated output: the report's count of cycles under the gate when
  // last seen, and the input samples since it last grew.
  std::uint32_t gatedSeen_ = 0;
  std::int64_t samplesSinceGated_ = 0;
  InlineDisplay display_;
  StateUrids stateUrids_;
  TableSnapshot snapshot_;
  // The table last restored, which a re-activation starts from.
  float restoredTable_[kTableSize] = {};
  bool restored_ = false;
};

// The plug-in's one descriptor (the module's lv2_descriptor answers it for
// index 0).
const LV2_Descriptor* descriptor();

}  // namespace morvel::lv2
