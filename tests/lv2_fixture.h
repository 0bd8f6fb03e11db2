// SPDX-License-Identifier: ISC
// Helpers for driving the LV2 plug-in through its descriptor, as an LV2 host
// does: a URID map, atom sequences of MIDI events (well formed or not), and
// one instance with its port buffers.
#pragma once

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lv2/lv2_plugin.h"

namespace lv2test {

// A host's URID map: URIs numbered from 1 in the order first asked.
class UridMap {
public:
  UridMap() : feature_{this, map}, mapFeature_{LV2_URID__map, &feature_} {}
  UridMap(const UridMap&) = delete;
  UridMap& operator=(const UridMap&) = delete;

  LV2_URID operator()(const char* uri) { return map(this, uri); }
  const char* unmap(LV2_URID urid) const { return uris_.at(urid - 1).c_str(); }
  // A feature list holding the map, and `extra` where given.
  const LV2_Feature* const* features(const LV2_Feature* extra = nullptr) {
    features_[1] = extra;
    return features_;
  }

private:
  static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri) {
    auto* self = static_cast<UridMap*>(handle);
    for (std::size_t i = 0; i < self->uris_.size(); ++i) {
      if (self->uris_[i] == uri) {
        return static_cast<LV2_URID>(i + 1);
      }
    }
    self->uris_.emplace_back(uri);
    return static_cast<LV2_URID>(self->uris_.size());
  }

  std::vector<std::string> uris_;
  LV2_URID_Map feature_;
  LV2_Feature mapFeature_;
  const LV2_Feature* features_[3] = {&mapFeature_, nullptr, nullptr};
};

// An atom sequence in frames, built by hand so that tests can also make
// malformed ones. Its buffer is exactly as long as the sequence claims, so a
// sanitizer sees any read past it, and it starts at 4 mod 8, as Ardour hands
// it over: LV2 promises atoms 4-byte alignment only, while an event's header
// holds a 64-bit time, so a plug-in that reads a header in place reads it
// misaligned (which the sanitizers' build reports).
class Sequence {
public:
  explicit Sequence(LV2_URID sequenceType) : type_(sequenceType) { clear(); }

  void clear() { bytes_.assign(sizeof(LV2_Atom_Sequence), 0); }

  // Appends one event with the given frame time, atom type and body.
  void add(std::int64_t frames, LV2_URID type, const std::vector<std::uint8_t>& body) {
    const std::size_t at = bytes_.size();
    LV2_Atom_Event event{};
    event.time.frames = frames;
    event.body.size = static_cast<std::uint32_t>(body.size());
    event.body.type = type;
    bytes_.resize(at + sizeof event + lv2_atom_pad_size(event.body.size), 0);
    std::memcpy(bytes_.data() + at, &event, sizeof event);
    if (!body.empty()) {
      std::memcpy(bytes_.data() + at + sizeof event, body.data(), body.size());
    }
  }

  // Cuts `count` bytes off the end, leaving the last event's body short.
  void truncate(std::size_t count) { bytes_.resize(bytes_.size() - count); }

  // The sequence as a host hands it over; valid until the next change.
  LV2_Atom_Sequence* get() {
    // The allocation is aligned to at least 8 bytes.
    storage_.assign(kOffset + bytes_.size(), 0);
    std::memcpy(storage_.data() + kOffset, bytes_.data(), bytes_.size());
    auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(storage_.data() + kOffset);
    sequence->atom.size = static_cast<std::uint32_t>(bytes_.size() - sizeof(LV2_Atom));
    sequence->atom.type = type_;
    sequence->body.unit = 0;
    sequence->body.pad = 0;
    return sequence;
  }

private:
  static constexpr std::size_t kOffset = 4;  // where the sequence starts, mod 8
  LV2_URID type_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint8_t> storage_;
};

// One instance made through the descriptor, with every port connected to
// buffers of kMaxFrames samples and to controls at the ports' defaults but
// for steady drift and the gate (below).
class Plugin {
public:
  static constexpr std::uint32_t kMaxFrames = 8192;

  // `extra`: one more host feature besides the URID map.
  explicit Plugin(double sampleRate = 44100.0, const LV2_Feature* extra = nullptr)
      : midi(map(LV2_MIDI__MidiEvent)),
        events(map(LV2_ATOM__Sequence)),
        input(kMaxFrames, 0.0f),
        output(kMaxFrames, 0.0f) {
    const LV2_Descriptor* d = morvel::lv2::descriptor();
    handle_ = d->instantiate(d, sampleRate, "", map.features(extra));
    if (handle_ != nullptr) {
      connectAll();
      d->activate(handle_);
      active_ = true;
    }
  }
  ~Plugin() {
    const LV2_Descriptor* d = morvel::lv2::descriptor();
    if (handle_ != nullptr) {
      if (active_) {
        d->deactivate(handle_);
      }
      d->cleanup(handle_);
    }
  }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  bool valid() const { return handle_ != nullptr; }
  morvel::lv2::Instrument& instance() { return *static_cast<morvel::lv2::Instrument*>(handle_); }
  CycleSynthEffect& synth() { return instance().instrument(); }

  void connect(std::uint32_t port, void* data) {
    morvel::lv2::descriptor()->connect_port(handle_, port, data);
  }
  void connectAll() {
    connect(morvel::lv2::kTimbrePort, input.data());
    connect(morvel::lv2::kOutputPort, output.data());
    connect(morvel::lv2::kEventsPort, sequence_ = events.get());
    connect(morvel::lv2::kDynamicsPort, &dynamics);
    connect(morvel::lv2::kDecayPort, &decaySeconds);
    connect(morvel::lv2::kSteadyPort, &steady);
    connect(morvel::lv2::kGatePort, &gateDecibels);
    connect(morvel::lv2::kPitchPort, &pitch);
    connect(morvel::lv2::kGatedPort, &gated);
    connect(morvel::lv2::kTooLowPort, &tooLow);
    connect(morvel::lv2::kCapturePort, &capture);
    connect(morvel::lv2::kFollowPort, &followMilliseconds);
    connect(morvel::lv2::kHoldPort, &hold);
  }
  void activate() {
    morvel::lv2::descriptor()->activate(handle_);
    active_ = true;
  }
  void deactivate() {
    morvel::lv2::descriptor()->deactivate(handle_);
    active_ = false;
  }

  // One block with the events added so far, which are cleared afterwards.
  void run(std::uint32_t frames) {
    send();
    process(frames);
    events.clear();
  }
  // The two halves of run(): the host puts the sequence into the event
  // port's buffer (this may allocate), then the plug-in runs.
  void send() { connect(morvel::lv2::kEventsPort, sequence_ = events.get()); }
  void process(std::uint32_t frames) { morvel::lv2::descriptor()->run(handle_, frames); }

  void noteOn(std::int64_t frames, std::uint8_t note, std::uint8_t velocity = 100) {
    events.add(frames, midi, {0x90, note, velocity});
  }
  void noteOff(std::int64_t frames, std::uint8_t note) {
    events.add(frames, midi, {0x80, note, 0});
  }

  UridMap map;
  LV2_URID midi;
  Sequence events;
  std::vector<float> input;
  std::vector<float> output;
  float dynamics = 0.1f;
  float decaySeconds = 1.0f;
  // Unlike the ports' defaults, the per-block drift, no gate and cycles at
  // the peaks: the VST 2 plug-in's pace, so that the instrument's bits hold
  // for the LV2 side too.
  float steady = 0.0f;
  float gateDecibels = kGateOffDecibels;
  float capture = 0.0f;  // at the peaks
  float followMilliseconds = 30.0f;
  float hold = 0.0f;
  float pitch = -1.0f;  // outputs
  float gated = -1.0f;
  float tooLow = -1.0f;

private:
  LV2_Handle handle_ = nullptr;
  bool active_ = false;
  LV2_Atom_Sequence* sequence_ = nullptr;
};

}  // namespace lv2test
