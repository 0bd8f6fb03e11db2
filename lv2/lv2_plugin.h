// The instrument as an LV2 plug-in: one instance of CycleSynthEffect per LV2
// instance, driven through the instrument's own operations (sample rate,
// switching on and off, parameters, the event list, the replacing audio call),
// so the LV2 and the VST builds share every bit of DSP.
//
// Ports, as the bundle's morvel.ttl numbers them: the timbre input (the sound
// whose cycles become the wavetable), the audio output, an atom sequence of
// MIDI events, and two controls, Dynamics (0..1) and Decay in seconds (0..5);
// then what the VST 2 plug-in does not have: steady drift (on by default: the
// timbre holds at any block length), the gate against noise (-60 dBFS by
// default), and two outputs for displays, the captured pitch and the gate;
// it plays the clean voices (clean_voices.h), with their attack and bend
// range as two more controls.
#pragma once

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "host/aeffect.h"
#include "instrument/cycle_synth.h"
#include "lv2/lv2_inline_display.h"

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
  kAttackPort = 10,     // the clean voices' attack ramp in ms
  kBendRangePort = 11,  // pitch bend's range in semitones, until RPN 0 sets a channel's
  kPortCount = 12,
};

// A pitch is reported for this long after the cycle it was captured from.
inline constexpr double kPitchHoldSeconds = 0.5;

// Decay as the port shows it, 0 to kMaxDecaySeconds seconds.
inline constexpr float kMaxDecaySeconds = 5.0f;

// The instrument's 0..1 Decay value for a port value in seconds: seconds / 5
// in single precision, the value a VST host would pass for that setting.
inline float decayValueForSeconds(float seconds) { return seconds / kMaxDecaySeconds; }

// What the instrument's note intake acts on, and so all that the event list
// carries: note-offs, note-ons, pitch bend and the RPN controllers, and the
// two controllers that end every note.
// Everything before such a controller in a list is discarded by it, and the
// intake looks no further once its queue is full, so one list never holds
// more than a full queue after one controller. A run with more goes to the
// instrument in several blocks: it is split at the event that the intake
// would no longer see (see Instrument::run).
inline constexpr int32 kEventListCapacity = kNoteQueueSize + 1;

// Messages kept from a run of no samples (or from the last frame of a run
// whose list is full) for the start of the next run; any beyond are dropped.
inline constexpr int32 kKeptMessages = 4 * kNoteQueueSize;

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
  // Audio thread; real-time safe: applies the controls that changed, hands
  // over the block's MIDI events and renders `frames` samples; allocates,
  // locks and calls the system for nothing. Where the run's events do not
  // fit one list, the run is rendered in pieces, each new list starting at
  // the frame of the event that did not fit; a run of no samples keeps its
  // events for the next run, where they take effect at its first frame.
  void run(std::uint32_t frames);
  // Messages kept for the next run.
  int32 keptMessages() const { return keptCount_; }

  // The instrument itself, for tests.
  CycleSynthEffect& instrument() { return *synth_; }
  // The picture of its wavetable for the host's mixer strip.
  InlineDisplay& display() { return display_; }

private:
  // Event list in the host's layout, with room for kEventListCapacity entries.
  struct EventList {
    int32 numEvents;
    intptr reserved;
    VstEvent* events[kEventListCapacity];
  };
  static_assert(offsetof(EventList, numEvents) == offsetof(VstEvents, numEvents));
  static_assert(offsetof(EventList, events) == offsetof(VstEvents, events));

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
  // Calls visit(frames, bytes) for each message of the event port that the
  // intake acts on, in sequence order; stops at an event that runs past the
  // sequence's end.
  template <typename Visit>
  void forEachMessage(Visit visit) const;
  // Puts a message at frame `at` (0..frames-1) of the run into the list,
  // rendering what comes before it first when the list is full.
  void place(std::uint32_t frames, std::uint32_t at, const std::uint8_t* bytes);
  // Renders the run from the current piece's start up to `end`, with the
  // list's first `head` entries; the rest start the next piece's list.
  void renderPiece(std::uint32_t end, int32 head);
  void append(std::uint32_t at, const std::uint8_t* bytes);
  void keep(const std::uint8_t* bytes);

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

  VstMidiEvent records_[kEventListCapacity];
  EventList list_;
  // The list being filled during run(): the frame of each entry in the run,
  // how many of its entries are notes, where its piece starts, the latest
  // frame given to an entry (a message is never put before it), and the
  // run's buffers.
  std::uint32_t frameOf_[kEventListCapacity] = {};
  int32 count_ = 0;
  int32 notes_ = 0;
  std::uint32_t pieceStart_ = 0;
  std::uint32_t latest_ = 0;
  const float* runInput_ = nullptr;
  float* runOutput_ = nullptr;
  // Messages kept for the next run.
  std::uint8_t kept_[kKeptMessages][3] = {};
  int32 keptCount_ = 0;
  InlineDisplay display_;
};

// The plug-in's one descriptor (the module's lv2_descriptor answers it for
// index 0).
const LV2_Descriptor* descriptor();

}  // namespace morvel::lv2
