// SPDX-License-Identifier: ISC
#include "programs/plugin_hosting/plugin_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "programs/common/render_error.h"

namespace morvel {
namespace {

using EntryFunction = AEffect* (*)(audioMasterCallback);

// The host version reported to plug-ins: this host speaks the 2.0 interface.
constexpr intptr kHostVersion = 2;
constexpr intptr kHostVendorVersion = 1;
constexpr char kHostVendor[] = "Morvel";
// Host texts go into the plug-in's buffer, which holds 64 characters.
constexpr std::size_t kHostTextCapacity = 64;

// Live hosts, so that the plain-function callback finds the one a record
// belongs to; `loading` answers for a plug-in whose record is not known yet.
std::vector<PluginHost*> liveHosts;
// Set only while the constructor calls the plug-in's entry point, so that callbacks made before
// the effect record is known still reach that host; being thread_local, hosts built on other
// threads never see it.
thread_local PluginHost* loading = nullptr;

// Finds the host by a linear search of the live hosts for the record pointer; a null record never
// matches, so it falls back to `loading`, which is null outside a constructor's entry call, and
// the callback then answers 0.
PluginHost* hostOf(AEffect* effect) {
  for (PluginHost* host : liveHosts) {
    if (host->effect() == effect && effect != nullptr) {
      return host;
    }
  }
  return loading;
}

// Writes at most 63 characters and a terminator: a 70-character text arrives as its first 63. A
// null buffer is left alone.
void copyHostText(void* ptr, const char* text) {
  if (!ptr) {
    return;
  }
  const std::size_t length = std::min(std::strlen(text), kHostTextCapacity - 1);
  std::memcpy(ptr, text, length);
  static_cast<char*>(ptr)[length] = '\0';
}

[[noreturn]] void failPlugin(const std::string& path, const std::string& what) {
  throw RenderError(kExitBadPlugin, path + ": " + what);
}

}  // namespace

// Loads the library, finds the entry point, sizes the event buffers, then makes the effect;
// failPlugin throws, so the destructor never runs and each failure closes the library itself.
PluginHost::PluginHost(const std::string& path, const char* product)
    : path_(path), product_(product) {
  // A name without a slash would send dlopen searching the library path.
  const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
  library_ = ::dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) {
    const char* why = ::dlerror();
    failPlugin(path, std::string("cannot load the plug-in: ") + (why ? why : "unknown error"));
  }
  // Linux hosts look for the 2.4-era name first, then the original one.
  void* entry = ::dlsym(library_, "VSTPluginMain");
  if (!entry) {
    entry = ::dlsym(library_, "main");
  }
  if (!entry) {
    ::dlclose(library_);
    failPlugin(path, "not a plug-in: it exports neither VSTPluginMain nor main");
  }
  // Both event buffers are sized once here, so sendMidi only reuses them.
  eventStore_.resize(kMaxEventsPerCall);
  // Room for the VstEvents header up to its events array, then kMaxEventsPerCall event pointers.
  eventList_.resize(offsetof(VstEvents, events) + kMaxEventsPerCall * sizeof(VstEvent*));

  loading = this;
  AEffect* effect = nullptr;
  auto* function = reinterpret_cast<EntryFunction>(entry);
  effect = function(&PluginHost::callback);
  loading = nullptr;
  if (!effect) {
    ::dlclose(library_);
    failPlugin(path, "the plug-in's entry point answered null (no effect created)");
  }
  if (effect->magic != kEffectMagic) {
    ::dlclose(library_);
    failPlugin(path, "the plug-in's entry point answered a record without the VstP identifier");
  }
  effect_ = effect;
  // Registered before the output check, so that the effClose sent on rejection is answered by this
  // host.
  liveHosts.push_back(this);
  if (effect_->numOutputs < 1) {
    dispatch(effClose);
    liveHosts.erase(std::find(liveHosts.begin(), liveHosts.end(), this));
    ::dlclose(library_);
    failPlugin(path, "the plug-in has no audio output");
  }
}

// Switches off first (nothing happens if already off), closes the effect while still registered so
// its callbacks are answered, then unregisters and unloads.
PluginHost::~PluginHost() {
  switchOff();
  dispatch(effClose);
  liveHosts.erase(std::find(liveHosts.begin(), liveHosts.end(), this));
  ::dlclose(library_);
}

// Both the flag and the function are needed; the adding call is used otherwise.
bool PluginHost::canReplacing() const {
  return (effect_->flags & effFlagsCanReplacing) != 0 && effect_->processReplacing != nullptr;
}

std::string PluginHost::productName() {
  // Longer than the 64 characters (and terminator) that hosts give.
  char text[256] = {};
  dispatch(effGetProductString, 0, 0, text);
  // Forces a terminator for a plug-in that fills the whole buffer without one.
  text[sizeof text - 1] = '\0';
  return text;
}

intptr PluginHost::dispatch(int32 opcode, int32 index, intptr value, void* ptr, float opt) {
  return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
}

void PluginHost::start(int sampleRate, int blockSize) {
  sampleRate_ = sampleRate;
  blockSize_ = blockSize;
  // Opening does not switch the effect on; switchOn() does that separately.
  dispatch(effOpen);
  dispatch(effSetSampleRate, 0, 0, nullptr, static_cast<float>(sampleRate));
  dispatch(effSetBlockSize, 0, blockSize);
}

void PluginHost::setParameter(int index, float value) {
  effect_->setParameter(effect_, index, value);
}

void PluginHost::switchOn() {
  if (started_) {
    return;
  }
  started_ = true;
  dispatch(effMainsChanged, 0, 1);
  // A VST 2.0 plug-in asks for MIDI with audioMasterWantMidi when switched
  // on. Later plug-ins may only say so: an instrument, or one that answers
  // 1 to "receiveVstEvents" or "receiveVstMidiEvent", is taken as asking.
  if (!wantsMidi_) {
    // Writable arrays, since the dispatcher takes a non-const pointer.
    char events[] = "receiveVstEvents";
    char midi[] = "receiveVstMidiEvent";
    wantsMidi_ = (effect_->flags & effFlagsIsSynth) != 0 || dispatch(effCanDo, 0, 0, events) > 0 ||
                 dispatch(effCanDo, 0, 0, midi) > 0;
    midiByDeclaration_ = wantsMidi_;
  }
}

void PluginHost::switchOff() {
  if (!started_) {
    return;
  }
  started_ = false;
  dispatch(effMainsChanged, 0, 0);
}

void PluginHost::reconfigure(int sampleRate, int blockSize) {
  // Taken before switchOff() clears started_, so an effect that was on is switched on again.
  const bool wasOn = started_;
  switchOff();
  sampleRate_ = sampleRate;
  blockSize_ = blockSize;
  dispatch(effSetSampleRate, 0, 0, nullptr, static_cast<float>(sampleRate));
  dispatch(effSetBlockSize, 0, blockSize);
  if (wasOn) {
    switchOn();
  }
}

void PluginHost::sendMidi(const MidiMessage* messages, int count, std::int64_t blockStart) {
  // Nothing is sent to an effect that has not asked for MIDI.
  if (count <= 0 || !wantsMidi_) {
    return;
  }
  // Messages past kMaxEventsPerCall are dropped for this call.
  count = std::min(count, kMaxEventsPerCall);
  auto* list = reinterpret_cast<VstEvents*>(eventList_.data());
  auto** slots = reinterpret_cast<VstEvent**>(eventList_.data() + offsetof(VstEvents, events));
  list->numEvents = count;
  list->reserved = 0;
  for (int i = 0; i < count; ++i) {
    VstMidiEvent& event = eventStore_[static_cast<std::size_t>(i)];
    event = VstMidiEvent{};
    event.type = kVstMidiType;
    event.byteSize = static_cast<int32>(sizeof(VstMidiEvent));
    // The offset inside the block: a message at sample 1030 in a block starting at 1024 gets 6.
    event.deltaFrames = static_cast<int32>(messages[i].sample - blockStart);
    std::memcpy(event.midiData, messages[i].bytes, messages[i].size);
    slots[i] = reinterpret_cast<VstEvent*>(&event);
  }
  dispatch(effProcessEvents, 0, 0, list);
}

// The caller chooses `adding` according to hasAddingCall() and canReplacing().
void PluginHost::process(float** inputs, float** outputs, int frames, bool adding) {
  if (adding) {
    effect_->process(effect_, inputs, outputs, frames);
  } else {
    effect_->processReplacing(effect_, inputs, outputs, frames);
  }
}

intptr PluginHost::callback(AEffect* effect, int32 opcode, int32 index, intptr value, void* ptr,
                            float opt) {
  PluginHost* host = hostOf(effect);
  // The version is answered even when no host is found, as plug-ins may ask before their record
  // exists.
  if (opcode == audioMasterVersion) {
    return kHostVersion;
  }
  return host ? host->answer(opcode, index, value, ptr, opt) : 0;
}

// Answers of an offline host. What it does not offer it answers with 0.
intptr PluginHost::answer(int32 opcode, int32 index, intptr value, void* ptr, float opt) {
  (void)opt;
  switch (opcode) {
  case audioMasterPinConnected: {
    // 0 means connected: every pin the effect declares is.
    const int32 pins = !effect_ ? 0 : value == 0 ? effect_->numInputs : effect_->numOutputs;
    return index >= 0 && index < pins ? 0 : 1;
  }
  case audioMasterWantMidi:
    // A request that switchOn() honours by not checking the declarations again.
    wantsMidi_ = true;
    return 1;
  case audioMasterGetSampleRate:
    return sampleRate_;
  case audioMasterGetBlockSize:
    return blockSize_;
  case audioMasterGetVendorString:
    copyHostText(ptr, kHostVendor);
    return 1;
  case audioMasterGetProductString:
    copyHostText(ptr, product_);
    return 1;
  case audioMasterGetVendorVersion:
    return kHostVendorVersion;
  // The host only claims to send events to plug-ins; every other capability answers 0.
  case audioMasterCanDo: {
    const char* what = static_cast<const char*>(ptr);
    if (!what) {
      return 0;
    }
    return std::strcmp(what, "sendVstEvents") == 0 || std::strcmp(what, "sendVstMidiEvent") == 0
               ? 1
               : 0;
  }
  default:
    return 0;
  }
}

}  // namespace morvel
