// SPDX-License-Identifier: ISC
// The LV2 plug-in around the instrument: instantiate checks the features the
// bundle requires, run() turns the port data into the instrument's calls and
// hands the event port's MIDI messages to the note intake.
#include "lv2/lv2_plugin.h"
#include "instrument/clean_voices.h"
#include "instrument/tables.h"

#include <lv2/atom/util.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace morvel::lv2 {
namespace {

// The data of the feature `uri` in the host's list; null where it is absent.
const void* findFeature(const LV2_Feature* const* features, const char* uri) {
  if (features == nullptr) {
    return nullptr;
  }
  for (const LV2_Feature* const* f = features; *f != nullptr; ++f) {
    if ((*f)->URI != nullptr && std::strcmp((*f)->URI, uri) == 0) {
      return (*f)->data;
    }
  }
  return nullptr;
}

const LV2_URID_Map* findUridMap(const LV2_Feature* const* features) {
  return static_cast<const LV2_URID_Map*>(findFeature(features, LV2_URID__map));
}

// The instrument's built-in table, as every new instrument starts with it.
struct DefaultTable {
  float entries[kTableSize];
  DefaultTable() { buildDefaultWavetable(entries); }
};

Instrument* self(LV2_Handle handle) { return static_cast<Instrument*>(handle); }

// Called by the host on a non-real-time thread, once per instance. Answers
// null when the URID map, which the bundle lists as required, is missing or
// cannot map the MIDI event type; otherwise allocates the instance.
LV2_Handle instantiate(const LV2_Descriptor*, double sampleRate, const char*,
                       const LV2_Feature* const* features) {
  const LV2_URID_Map* map = findUridMap(features);
  if (map == nullptr || map->map == nullptr) {
    return nullptr;
  }
  const LV2_URID midiEvent = map->map(map->handle, LV2_MIDI__MidiEvent);
  if (midiEvent == 0) {
    return nullptr;
  }
  auto* instrument = new (std::nothrow) Instrument(midiEvent, sampleRate);
  if (instrument != nullptr) {
    instrument->setStateUrids(
        StateUrids(*map, static_cast<const LV2_Log_Log*>(findFeature(features, LV2_LOG__log))));
    instrument->display().setQueueDraw(
        static_cast<const QueueDrawFeature*>(findFeature(features, kQueueDrawUri)));
  }
  return instrument;
}

// Any thread but the one running the instance; stores a pointer.
void connectPort(LV2_Handle instance, std::uint32_t port, void* data) {
  self(instance)->connect(port, data);
}

// Non-real-time thread, before the first run() and after each deactivate().
void activate(LV2_Handle instance) { self(instance)->activate(); }

// Audio thread; real-time safe.
void run(LV2_Handle instance, std::uint32_t frames) { self(instance)->run(frames); }

// Non-real-time thread, after the last run().
void deactivate(LV2_Handle instance) { self(instance)->deactivate(); }

// Non-real-time thread; frees the instance.
void cleanup(LV2_Handle instance) { delete self(instance); }

// The host's GUI thread, while run() goes on.
DisplaySurface* renderDisplay(LV2_Handle instance, std::uint32_t width, std::uint32_t maxHeight) {
  return self(instance)->display().render(width, maxHeight);
}

const DisplayInterface kDisplayInterface = {renderDisplay};

const void* extensionData(const char* uri) {
  if (uri != nullptr && std::strcmp(uri, kInlineDisplayInterfaceUri) == 0) {
    return &kDisplayInterface;
  }
  if (uri != nullptr && std::strcmp(uri, LV2_STATE__interface) == 0) {
    return stateInterface();
  }
  return nullptr;
}

const LV2_Descriptor kDescriptor = {kPluginUri, instantiate, connectPort, activate,
                                    run,        deactivate,  cleanup,     extensionData};

}  // namespace

float instrumentRate(double hostRate) {
  if (std::isnan(hostRate)) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  if (hostRate > FLT_MAX) {
    return std::numeric_limits<float>::infinity();
  }
  if (hostRate < -FLT_MAX) {
    return -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(hostRate);
}

bool Instrument::Control::changed(float& value) {
  if (port == nullptr) {
    return false;
  }
  value = *port;
  const auto now = std::bit_cast<std::uint32_t>(value);
  if (applied && now == bits) {
    return false;
  }
  applied = true;
  bits = now;
  return true;
}

Instrument::Instrument(LV2_URID midiEventType, double sampleRate)
    : midiEventType_(midiEventType),
      rate_(instrumentRate(sampleRate)),
      display_(DefaultTable().entries, rate_) {
  reset();
}

void Instrument::reset() {
  synth_.emplace(quietHost);
  synth_->setSampleRate(rate_);
  // The ports' defaults, for a host that leaves a control unconnected.
  synth_->setSteadyDrift(true);
  synth_->setGateLevel(gateLevelForDecibels(kDefaultGateDecibels));
  synth_->allowPitchCapture();
  synth_->setCaptureMode(CaptureMode::pitch);
  synth_->setCleanVoices(true);
  // The next block applies every control, so Decay's release is worked out
  // for this instance's rate.
  dynamics_.applied = false;
  decaySeconds_.applied = false;
  steady_.applied = false;
  gateDecibels_.applied = false;
  capture_.applied = false;
  followMilliseconds_.applied = false;
  hold_.applied = false;
  if (restored_) {
    std::copy_n(restoredTable_, kTableSize, synth_->wavetable);
  }
  snapshot_.publish(synth_->wavetable, synth_->hold());
  attack_.applied = false;
  bendRange_.applied = false;
  fresh_ = true;
  longSeen_ = 0;
  capturesSeen_ = 0;
  longSinceCapture_ = 0;
  samplesSinceLong_ = 0;
  gatedSeen_ = 0;
  samplesSinceGated_ = 0;
}

void Instrument::connect(std::uint32_t port, void* data) {
  switch (port) {
  case kTimbrePort:
    timbre_ = static_cast<float*>(data);
    break;
  case kOutputPort:
    output_ = static_cast<float*>(data);
    break;
  case kEventsPort:
    events_ = static_cast<const LV2_Atom_Sequence*>(data);
    break;
  case kDynamicsPort:
    dynamics_.port = static_cast<const float*>(data);
    break;
  case kDecayPort:
    decaySeconds_.port = static_cast<const float*>(data);
    break;
  case kSteadyPort:
    steady_.port = static_cast<const float*>(data);
    break;
  case kGatePort:
    gateDecibels_.port = static_cast<const float*>(data);
    break;
  case kCapturePort:
    capture_.port = static_cast<const float*>(data);
    break;
  case kFollowPort:
    followMilliseconds_.port = static_cast<const float*>(data);
    break;
  case kAttackPort:
    attack_.port = static_cast<const float*>(data);
    break;
  case kBendRangePort:
    bendRange_.port = static_cast<const float*>(data);
    break;
  case kPitchPort:
    pitch_ = static_cast<float*>(data);
    break;
  case kGatedPort:
    gated_ = static_cast<float*>(data);
    break;
  case kTooLowPort:
    tooLow_ = static_cast<float*>(data);
    break;
  case kHoldPort:
    hold_.port = static_cast<const float*>(data);
    break;
  default:
    break;
  }
}

void Instrument::activate() {
  if (!fresh_) {
    reset();
  }
  synth_->resume();
}

void Instrument::deactivate() { synth_->suspend(); }

void Instrument::applyControls() {
  float value = 0.0f;
  if (dynamics_.changed(value)) {
    synth_->setParameter(kDynamics, value);
  }
  if (decaySeconds_.changed(value)) {
    synth_->setParameter(kDecay, decayValueForSeconds(value));
  }
  if (steady_.changed(value)) {
    synth_->setSteadyDrift(value > 0.5f);
  }
  if (gateDecibels_.changed(value)) {
    synth_->setGateLevel(gateLevelForDecibels(value));
  }
  if (attack_.changed(value)) {
    synth_->cleanVoices()->setAttackMilliseconds(value);
  }
  if (bendRange_.changed(value)) {
    synth_->cleanVoices()->setBendRange(value);
  }
  if (capture_.changed(value)) {
    synth_->setCaptureMode(value > 0.5f ? CaptureMode::pitch : CaptureMode::peaks);
  }
  if (followMilliseconds_.changed(value)) {
    synth_->setFollowMilliseconds(value);
  }
  if (hold_.changed(value)) {
    synth_->setHold(value > 0.5f);
  }
}

void Instrument::restoreTable(const float* table) {
  std::copy_n(table, kTableSize, restoredTable_);
  restored_ = true;
  std::copy_n(table, kTableSize, synth_->wavetable);
  snapshot_.publish(synth_->wavetable, synth_->hold());
}

void Instrument::restoreHold(bool hold) {
  synth_->setHold(hold);
  // Hosts restore the port's value with the session too: the next run
  // applies it again, whatever it was before.
  hold_.applied = false;
  snapshot_.publish(synth_->wavetable, synth_->hold());
}

bool Instrument::reportCapture(std::uint32_t frames) {
  const CaptureReport& report = synth_->captureReport();
  // Too low: two cycles or more found since the last capture that were too
  // long to capture, the latest within the hold time. One long cycle alone is
  // what the first cycle after a pause looks like.
  if (report.captures != capturesSeen_) {
    capturesSeen_ = report.captures;
    longSinceCapture_ = 0;
  }
  constexpr std::int64_t kLongestWait = std::int64_t{1} << 40;
  if (report.longCycles != longSeen_) {
    longSinceCapture_ += report.longCycles - longSeen_;
    longSeen_ = report.longCycles;
    samplesSinceLong_ = 0;
  } else {
    samplesSinceLong_ = std::min<std::int64_t>(samplesSinceLong_ + frames, kLongestWait);
  }
  // Gated: the last cycle that ended was under the gate, within the hold
  // time; silence after it ends no cycle, and lets the output fall back.
  if (report.gatedCycles != gatedSeen_) {
    gatedSeen_ = report.gatedCycles;
    samplesSinceGated_ = 0;
  } else {
    samplesSinceGated_ = std::min<std::int64_t>(samplesSinceGated_ + frames, kLongestWait);
  }
  if (tooLow_ != nullptr) {
    const bool tooLow = longSinceCapture_ >= 2 &&
                        static_cast<double>(samplesSinceLong_) < kPitchHoldSeconds * rate_;
    *tooLow_ = tooLow ? 1.0f : 0.0f;
  }
  const bool recent = report.lastLength > 0 &&
                      static_cast<double>(report.samplesSinceLast) < kPitchHoldSeconds * rate_;
  if (pitch_ != nullptr) {
    *pitch_ = recent ? static_cast<float>(static_cast<double>(rate_) / report.lastPeriod) : 0.0f;
  }
  if (gated_ != nullptr) {
    const bool gated =
        report.gated && static_cast<double>(samplesSinceGated_) < kPitchHoldSeconds * rate_;
    *gated_ = gated ? 1.0f : 0.0f;
  }
  return recent;
}

void Instrument::takeMessages(NoteIntake& intake) const {
  if (events_ == nullptr || events_->atom.size < sizeof(LV2_Atom_Sequence_Body)) {
    return;
  }
  // Walk the sequence by hand so that an event running past the sequence's
  // size ends the walk instead of being read. Hosts align the sequence to 4
  // bytes only (Ardour hands it over at 4 mod 8), and an event's header holds
  // a 64-bit time: each header is copied out, never read in place.
  const auto* body = reinterpret_cast<const std::uint8_t*>(&events_->body);
  const std::uint8_t* const end = body + events_->atom.size;
  const std::uint8_t* at = body + sizeof(LV2_Atom_Sequence_Body);
  while (end - at >= static_cast<std::ptrdiff_t>(sizeof(LV2_Atom_Event))) {
    LV2_Atom_Event event;
    std::memcpy(&event, at, sizeof event);
    const std::uint32_t size = event.body.size;
    const std::uint8_t* const bytes = at + sizeof(LV2_Atom_Event);
    if (static_cast<std::size_t>(end - bytes) < size) {
      break;
    }
    at = bytes + lv2_atom_pad_size(size);
    if (event.body.type == midiEventType_) {
      intake.take(event.time.frames, bytes, size);
    }
  }
}

void Instrument::run(std::uint32_t frames) {
  fresh_ = false;
  applyControls();
  if (frames == 0) {
    // Nothing to render: the messages act now, where the next run starts.
    NoteIntake intake(*synth_, nullptr, nullptr, 0);
    takeMessages(intake);
    intake.finish();
    return;
  }
  if (output_ == nullptr) {
    return;
  }
  if (timbre_ == nullptr) {
    // Every port must be connected before run(); a host that left the
    // input out gets silence rather than a crash.
    std::fill_n(output_, frames, 0.0f);
    return;
  }
  NoteIntake intake(*synth_, timbre_, output_, frames);
  takeMessages(intake);
  intake.finish();
  // The display's dot is lit while the pitch output reports a pitch.
  const bool pitched = reportCapture(frames);
  display_.afterBlock(synth_->wavetable, pitched, frames);
  snapshot_.publish(synth_->wavetable, synth_->hold());
}

const LV2_Descriptor* descriptor() { return &kDescriptor; }

}  // namespace morvel::lv2
