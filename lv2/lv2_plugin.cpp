// The LV2 plug-in around the instrument: instantiate checks the features the
// bundle requires, run() turns the port data into the calls a VST host makes
// before and during a block.
#include "lv2/lv2_plugin.h"
#include "instrument/clean_voices.h"
#include "instrument/midi_bytes.h"
#include "instrument/tables.h"

#include <lv2/atom/util.h>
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

constexpr intptr kHostVersion = 2400;
constexpr std::uint32_t kMessageBytes = 3;  // status and two data bytes
constexpr std::uint32_t kLongestRun = std::numeric_limits<int32>::max();

// The host side that the instrument talks to. It asks for MIDI when switched
// on, which the event port delivers in any case; every other question gets
// the neutral answer 0. Called from activate(), never during run().
intptr hostCallback(AEffect*, int32 opcode, int32, intptr, void*, float) {
  switch (opcode) {
  case audioMasterVersion:
    return kHostVersion;
  case audioMasterWantMidi:
    return 1;
  default:
    return 0;
  }
}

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

// Whether the message takes a place in the instrument's queue: a note, or,
// for the clean voices, pitch bend and the RPN controllers.
bool isNote(const std::uint8_t* bytes) {
  const unsigned status = bytes[0] & midi::kStatusMask;
  return status == midi::kNoteOff || status == midi::kNoteOn || status == midi::kPitchBend ||
         (status == midi::kControlChange && midi::isRpnController(bytes[1] & midi::kDataMask));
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
      records_{},
      list_{},
      display_(DefaultTable().entries, rate_) {
  reset();
}

void Instrument::reset() {
  synth_.emplace(hostCallback);
  synth_->setSampleRate(rate_);
  // The ports' defaults, for a host that leaves a control unconnected.
  synth_->setSteadyDrift(true);
  synth_->setGateLevel(gateLevelForDecibels(kDefaultGateDecibels));
  synth_->setCleanVoices(true);
  // The next block applies every control, so Decay's release is worked out
  // for this instance's rate.
  dynamics_.applied = false;
  decaySeconds_.applied = false;
  steady_.applied = false;
  gateDecibels_.applied = false;
  attack_.applied = false;
  bendRange_.applied = false;
  fresh_ = true;
  keptCount_ = 0;
  longSeen_ = 0;
  capturesSeen_ = 0;
  longSinceCapture_ = 0;
  samplesSinceLong_ = 0;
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
  if (report.longCycles != longSeen_) {
    longSinceCapture_ += report.longCycles - longSeen_;
    longSeen_ = report.longCycles;
    samplesSinceLong_ = 0;
  } else {
    samplesSinceLong_ = std::min<std::int64_t>(samplesSinceLong_ + frames, std::int64_t{1} << 40);
  }
  if (tooLow_ != nullptr) {
    const bool tooLow = longSinceCapture_ >= 2 &&
                        static_cast<double>(samplesSinceLong_) < kPitchHoldSeconds * rate_;
    *tooLow_ = tooLow ? 1.0f : 0.0f;
  }
  const bool recent = report.lastLength > 0 &&
                      static_cast<double>(report.samplesSinceLast) < kPitchHoldSeconds * rate_;
  if (pitch_ != nullptr) {
    *pitch_ = recent ? static_cast<float>(static_cast<double>(rate_) / report.lastLength) : 0.0f;
  }
  if (gated_ != nullptr) {
    *gated_ = report.gated ? 1.0f : 0.0f;
  }
  return recent;
}

void Instrument::append(std::uint32_t at, const std::uint8_t* bytes) {
  VstMidiEvent& record = records_[count_];
  record = VstMidiEvent{};
  record.type = kVstMidiType;
  record.byteSize = sizeof(VstMidiEvent);
  record.midiData[0] = bytes[0];
  record.midiData[1] = bytes[1];
  record.midiData[2] = bytes[2];
  frameOf_[count_] = at;
  list_.events[count_] = reinterpret_cast<VstEvent*>(&record);
  ++count_;
}

void Instrument::keep(const std::uint8_t* bytes) {
  if (keptCount_ < kKeptMessages) {
    std::copy_n(bytes, kMessageBytes, kept_[keptCount_++]);
  }
}

template <typename Visit>
void Instrument::forEachMessage(Visit visit) const {
  if (events_ == nullptr || events_->atom.size < sizeof(LV2_Atom_Sequence_Body)) {
    return;
  }
  // Walk the sequence by hand so that an event running past the sequence's
  // size ends the walk instead of being read.
  const auto* body = reinterpret_cast<const std::uint8_t*>(&events_->body);
  const std::uint8_t* const end = body + events_->atom.size;
  const std::uint8_t* at = body + sizeof(LV2_Atom_Sequence_Body);
  while (end - at >= static_cast<std::ptrdiff_t>(sizeof(LV2_Atom_Event))) {
    const auto* event = reinterpret_cast<const LV2_Atom_Event*>(at);
    const std::uint32_t size = event->body.size;
    const std::uint8_t* const bytes = at + sizeof(LV2_Atom_Event);
    if (static_cast<std::size_t>(end - bytes) < size) {
      break;
    }
    at = bytes + lv2_atom_pad_size(size);
    if (event->body.type != midiEventType_ || size < kMessageBytes) {
      continue;
    }
    const bool endsEveryNote = (bytes[0] & midi::kStatusMask) == midi::kControlChange &&
                               (bytes[1] == midi::kAllSoundOff || bytes[1] == midi::kAllNotesOff);
    if (isNote(bytes) || endsEveryNote) {
      visit(event->time.frames, bytes);
    }
  }
}

void Instrument::renderPiece(std::uint32_t end, int32 head) {
  const std::uint32_t start = pieceStart_;
  for (int32 i = 0; i < head; ++i) {
    records_[i].deltaFrames = static_cast<int32>(frameOf_[i] - start);
  }
  if (head > 0) {
    list_.numEvents = head;
    synth_->processEvents(reinterpret_cast<VstEvents*>(&list_));
  }
  // Pieces longer than the instrument's block length go in parts; the events,
  // all within the first part, go with it.
  std::uint32_t done = start;
  while (done < end) {
    const auto length = static_cast<int32>(std::min(end - done, kLongestRun));
    float* inputs[] = {const_cast<float*>(runInput_ + done)};
    float* outputs[] = {runOutput_ + done};
    synth_->processReplacing(inputs, outputs, length);
    done += static_cast<std::uint32_t>(length);
  }
  // The entries not handed over start the next piece's list.
  notes_ = 0;
  for (int32 i = head; i < count_; ++i) {
    records_[i - head] = records_[i];
    frameOf_[i - head] = frameOf_[i];
    list_.events[i - head] = reinterpret_cast<VstEvent*>(&records_[i - head]);
    notes_ += isNote(records_[i - head].midiData) ? 1 : 0;
  }
  count_ -= head;
  pieceStart_ = end;
}

void Instrument::place(std::uint32_t frames, std::uint32_t at, const std::uint8_t* bytes) {
  // In time order: a message timed before the previous one takes effect with
  // it, as the instrument applies a late event at the current position.
  at = std::max({at, latest_, pieceStart_});
  while (at - pieceStart_ >= kLongestRun) {
    renderPiece(pieceStart_ + kLongestRun, count_);
  }
  // The intake looks at nothing once its queue is full: render up to this
  // message's frame with what came before it, and start a new list.
  while (notes_ >= kNoteQueueSize) {
    int32 head = count_;
    while (head > 0 && frameOf_[head - 1] >= at) {
      --head;
    }
    if (head > 0) {
      renderPiece(at, head);
      continue;
    }
    // A full list at this very frame: it takes the frame, the message the
    // next one, or the next run's first when this was the run's last.
    if (at + 1 >= frames) {
      keep(bytes);
      return;
    }
    renderPiece(at + 1, count_);
    at += 1;
  }
  if (isNote(bytes)) {
    ++notes_;
  } else {
    // All Notes Off or All Sound Off discards what the list holds so far.
    count_ = 0;
    notes_ = 0;
  }
  append(at, bytes);
  latest_ = at;
}

void Instrument::run(std::uint32_t frames) {
  fresh_ = false;
  applyControls();
  if (frames == 0) {
    // Nothing to render the events in: they wait for the next run.
    forEachMessage([this](std::int64_t, const std::uint8_t* bytes) { keep(bytes); });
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
  runInput_ = timbre_;
  runOutput_ = output_;
  count_ = 0;
  notes_ = 0;
  pieceStart_ = 0;
  latest_ = 0;
  // Messages kept from before go first, at the first frame; any that this
  // run cannot take either are kept again, in order.
  const int32 kept = keptCount_;
  keptCount_ = 0;
  for (int32 i = 0; i < kept; ++i) {
    std::uint8_t bytes[kMessageBytes];
    std::copy_n(kept_[i], kMessageBytes, bytes);
    place(frames, 0, bytes);
  }
  forEachMessage([this, frames](std::int64_t time, const std::uint8_t* bytes) {
    if (keptCount_ > 0) {
      // Something of this run already waits for the next: so does the rest.
      keep(bytes);
      return;
    }
    const std::int64_t at = std::clamp<std::int64_t>(time, 0, std::int64_t{frames} - 1);
    place(frames, static_cast<std::uint32_t>(at), bytes);
  });
  renderPiece(frames, count_);
  // The display's dot is lit while the pitch output reports a pitch.
  const bool pitched = reportCapture(frames);
  display_.afterBlock(synth_->wavetable, pitched, frames);
}

const LV2_Descriptor* descriptor() { return &kDescriptor; }

}  // namespace morvel::lv2
