// SPDX-License-Identifier: ISC
#include "programs/plugin_hosting/lv2_host.h"

#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/parameters/parameters.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "instrument/table_transfer.h"
#include "programs/common/render_error.h"

namespace morvel {
namespace {

// The features this host gives every instance.
const char* const kSupportedFeatures[] = {LV2_URID__map, LV2_URID__unmap, LV2_OPTIONS__options,
                                          LV2_BUF_SIZE__boundedBlockLength};
// Room for each event of a MIDI sequence: its header and three bytes padded.
constexpr std::size_t kMidiEventBytes = sizeof(LV2_Atom_Event) + sizeof(std::uint64_t);
// Room for what a plug-in writes to an atom output in one block.
constexpr std::size_t kAtomOutputBytes = 65536;

// Hosts one LV2 plug-in through lilv. The constructor finds the plug-in by URI or bundle folder,
// checks its required features and sorts its ports. start() instantiates it with URID map and
// unmap, options and bounded-block features, and connects its control, atom and MIDI buffers.
// process() needs a started instance: it connects the caller's audio buffers and runs one block,
// after sendMidi has filled the MIDI sequence. table() and setTable() move the wavetable through
// the state interface via TableTransfer, and reconfigure() rebuilds the instance at a new rate,
// carrying its state over.
constexpr std::uint32_t kStateFlags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;

// What table() and setTable() hand the state interface as its store: the
// saved wavetable's key and type, and the table on its way out or in.
struct TableTransfer {
  // The mapped URID of kTableStateKey, compared with the keys the plug-in stores or asks for.
  LV2_URID key = 0;
  LV2_URID chunk = 0;
  std::vector<std::uint8_t> bytes;
  bool found = false;

  // Keeps only the table key stored as a Chunk of exactly kSavedTableBytes, and ignores every
  // other property. It reports success for each one, so the plug-in's save goes on to the end.
  static LV2_State_Status store(LV2_State_Handle handle, std::uint32_t key, const void* value,
                                std::size_t size, std::uint32_t type, std::uint32_t) {
    auto* self = static_cast<TableTransfer*>(handle);
    if (key == self->key && type == self->chunk && size == kSavedTableBytes) {
      const auto* bytes = static_cast<const std::uint8_t*>(value);
      self->bytes.assign(bytes, bytes + size);
      self->found = true;
    }
    return LV2_STATE_SUCCESS;
  }
  // Answers only the table key, lending bytes owned by the TableTransfer, which must outlive the
  // restore call.
  static const void* retrieve(LV2_State_Handle handle, std::uint32_t key, std::size_t* size,
                              std::uint32_t* type, std::uint32_t* flags) {
    auto* self = static_cast<TableTransfer*>(handle);
    if (key != self->key) {
      return nullptr;
    }
    *size = self->bytes.size();
    *type = self->chunk;
    *flags = kStateFlags;
    return self->bytes.data();
  }
};

[[noreturn]] void failPlugin(const std::string& what, const std::string& problem) {
  throw RenderError(kExitBadPlugin, what + ": " + problem);
}

// Owns one node of the world.
class Node {
public:
  // Frees its node when it leaves scope, so nodes made for queries do not leak on an early
  // failPlugin.
  Node(LilvWorld* world, const char* uri) : node_(lilv_new_uri(world, uri)) {}
  ~Node() { lilv_node_free(node_); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  const LilvNode* get() const { return node_; }

private:
  LilvNode* node_;
};

}  // namespace

// URIDs are 1-based positions in `uris`, and 0 answers a null URI. Mapping "a" then "b" then "a"
// gives 1, 2, 1. A new URI grows the vector, which is why the constructor maps kTableStateKey
// ahead of time.
LV2_URID Lv2Host::UridTable::map(LV2_URID_Map_Handle handle, const char* uri) {
  auto* table = static_cast<UridTable*>(handle);
  if (uri == nullptr) {
    return 0;
  }
  for (std::size_t i = 0; i < table->uris.size(); ++i) {
    if (table->uris[i] == uri) {
      return static_cast<LV2_URID>(i + 1);
    }
  }
  table->uris.emplace_back(uri);
  return static_cast<LV2_URID>(table->uris.size());
}

// The inverse of map; 0 or any ID never handed out gives null.
const char* Lv2Host::UridTable::unmap(LV2_URID_Unmap_Handle handle, LV2_URID urid) {
  const auto* table = static_cast<const UridTable*>(handle);
  return urid >= 1 && urid <= table->uris.size() ? table->uris[urid - 1].c_str() : nullptr;
}

Lv2Host::Lv2Host(const std::string& what, bool isUri) : what_(what) {
  world_ = lilv_world_new();
  if (world_ == nullptr) {
    failPlugin(what, "cannot set up the LV2 world");
  }
  try {
    const LilvPlugins* plugins = nullptr;
    // A URI is looked up among every bundle on the LV2 path.
    if (isUri) {
      lilv_world_load_all(world_);
      plugins = lilv_world_get_all_plugins(world_);
      LilvNode* uri = lilv_new_uri(world_, what.c_str());
      // lilv_new_uri may give null for a malformed URI, which is then reported as not found.
      plugin_ = uri != nullptr ? lilv_plugins_get_by_uri(plugins, uri) : nullptr;
      lilv_node_free(uri);
      if (plugin_ == nullptr) {
        const char* path = std::getenv("LV2_PATH");
        failPlugin(what, std::string("no LV2 plug-in with this URI on the LV2 path (") +
                             (path != nullptr ? "LV2_PATH=" + std::string(path)
                                              : std::string("lilv's default folders")) +
                             ")");
      }
    } else {
      std::error_code error;
      const std::filesystem::path folder = std::filesystem::absolute(what, error);
      if (error || !std::filesystem::is_regular_file(folder / "manifest.ttl", error)) {
        failPlugin(what, "not an LV2 bundle (no manifest.ttl in it)");
      }
      // The bundle is loaded by its absolute folder as a file URI ending in a slash, as LV2
      // directory URIs do.
      LilvNode* bundle = lilv_new_file_uri(world_, nullptr, (folder.string() + "/").c_str());
      lilv_world_load_bundle(world_, bundle);
      lilv_node_free(bundle);
      plugins = lilv_world_get_all_plugins(world_);
      const unsigned count = lilv_plugins_size(plugins);
      // With no URI given, the bundle must describe exactly one plug-in.
      if (count != 1) {
        failPlugin(what, count == 0 ? "the bundle describes no plug-in"
                                    : "the bundle describes " + std::to_string(count) +
                                          " plug-ins: put its folder on LV2_PATH and name one "
                                          "with --lv2 URI");
      }
      plugin_ = lilv_plugins_get(plugins, lilv_plugins_begin(plugins));
    }
    // Points into lilv's data, which stays valid as long as world_.
    uri_ = lilv_node_as_uri(lilv_plugin_get_uri(plugin_));
    if (!lilv_plugin_verify(plugin_)) {
      failPlugin(what, "the plug-in's data is incomplete");
    }
    midiEvent_ = UridTable::map(&urids_, LV2_MIDI__MidiEvent);
    sequenceType_ = UridTable::map(&urids_, LV2_ATOM__Sequence);
    chunkType_ = UridTable::map(&urids_, LV2_ATOM__Chunk);
    // Mapped now, so that table() maps nothing new while blocks play.
    UridTable::map(&urids_, kTableStateKey);
    checkFeatures();
    readPorts();
    const Node stateInterface(world_, LV2_STATE__interface);
    keepsState_ = lilv_plugin_has_extension_data(plugin_, stateInterface.get());
  } catch (...) {
    lilv_world_free(world_);
    throw;
  }
}

// Deactivates first, then frees the instance, and frees the world last, since the instance comes
// from it.
Lv2Host::~Lv2Host() {
  switchOff();
  if (instance_ != nullptr) {
    lilv_instance_free(instance_);
  }
  lilv_world_free(world_);
}

void Lv2Host::checkFeatures() {
  LilvNodes* required = lilv_plugin_get_required_features(plugin_);
  std::string missing;
  // Collects every unsupported required feature, so the message lists all of them at once.
  LILV_FOREACH(nodes, i, required) {
    const char* feature = lilv_node_as_uri(lilv_nodes_get(required, i));
    const bool supported = std::any_of(std::begin(kSupportedFeatures), std::end(kSupportedFeatures),
                                       [&](const char* s) { return std::strcmp(s, feature) == 0; });
    if (!supported) {
      missing += std::string(missing.empty() ? "" : ", ") + feature;
    }
  }
  lilv_nodes_free(required);
  if (!missing.empty()) {
    failPlugin(what_, "the plug-in requires features this host lacks: " + missing);
  }
}

void Lv2Host::readPorts() {
  const std::uint32_t count = lilv_plugin_get_num_ports(plugin_);
  portValues_.assign(count, 0.0f);
  // NaN marks a bound that lilv did not give.
  minimum_.assign(count, NAN);
  maximum_.assign(count, NAN);
  std::vector<float> defaults(count, NAN);
  lilv_plugin_get_port_ranges_float(plugin_, minimum_.data(), maximum_.data(), defaults.data());

  const Node input(world_, LV2_CORE__InputPort);
  const Node output(world_, LV2_CORE__OutputPort);
  const Node audio(world_, LV2_CORE__AudioPort);
  const Node control(world_, LV2_CORE__ControlPort);
  const Node atom(world_, LV2_ATOM__AtomPort);
  const Node optional(world_, LV2_CORE__connectionOptional);
  const Node midi(world_, LV2_MIDI__MidiEvent);
  for (std::uint32_t index = 0; index < count; ++index) {
    const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, index);
    const bool isInput = lilv_port_is_a(plugin_, port, input.get());
    const bool isOutput = lilv_port_is_a(plugin_, port, output.get());
    if (lilv_port_is_a(plugin_, port, audio.get()) && (isInput || isOutput)) {
      (isInput ? audioInputs_ : audioOutputs_).push_back(index);
    } else if (lilv_port_is_a(plugin_, port, control.get()) && (isInput || isOutput)) {
      (isInput ? controlInputs_ : controlOutputs_).push_back(index);
      // A port starts at its default, else its minimum, else 0.
      const float initial = !std::isnan(defaults[index])   ? defaults[index]
                            : !std::isnan(minimum_[index]) ? minimum_[index]
                                                           : 0.0f;
      portValues_[index] = initial;
    } else if (lilv_port_is_a(plugin_, port, atom.get()) && (isInput || isOutput)) {
      // The first atom input that accepts MIDI events becomes the MIDI port; every other atom port
      // gets a plain sequence buffer.
      if (isInput && midiPort_ == kNoPort && lilv_port_supports_event(plugin_, port, midi.get())) {
        midiPort_ = index;
      } else {
        (isInput ? atomInputs_ : atomOutputs_).push_back(index);
      }
    } else if (lilv_port_has_property(plugin_, port, optional.get())) {
      unconnected_.push_back(index);
    } else {
      // Any other port kind refuses the plug-in.
      failPlugin(what_, "port " + std::to_string(index) + " (" +
                            lilv_node_as_string(lilv_port_get_symbol(plugin_, port)) +
                            ") is of a kind this host does not drive");
    }
  }
  if (audioOutputs_.empty()) {
    failPlugin(what_, "the plug-in has no audio output");
  }
}

std::vector<std::uint64_t> Lv2Host::sequenceBuffer(std::size_t bytes) {
  // Built from 64-bit words to give the 8-byte alignment that atoms need; sized for the sequence
  // header plus `bytes`.
  return std::vector<std::uint64_t>((sizeof(LV2_Atom_Sequence) + bytes) / sizeof(std::uint64_t), 0);
}

void Lv2Host::clearSequence(std::vector<std::uint64_t>& buffer, LV2_URID type) {
  auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(buffer.data());
  // An empty sequence: its size counts only the body header. Unit 0 means events are stamped in
  // frames.
  sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
  sequence->atom.type = type;
  sequence->body.unit = 0;
  sequence->body.pad = 0;
}

void Lv2Host::start(int sampleRate, int blockSize) {
  if (instance_ != nullptr) {
    return;
  }
  // The option values are members because the options array points at them and must outlive
  // instantiation.
  optionRate_ = static_cast<float>(sampleRate);
  optionBlock_ = blockSize;
  optionSequenceSize_ = static_cast<std::int32_t>(kAtomOutputBytes);
  const LV2_URID floatType = UridTable::map(&urids_, LV2_ATOM__Float);
  const LV2_URID intType = UridTable::map(&urids_, LV2_ATOM__Int);
  auto option = [&](const char* key, LV2_URID type, const void* value) {
    options_.push_back(
        {LV2_OPTIONS_INSTANCE, 0, UridTable::map(&urids_, key), sizeof(std::int32_t), type, value});
  };
  option(LV2_PARAMETERS__sampleRate, floatType, &optionRate_);
  option(LV2_BUF_SIZE__minBlockLength, intType, &optionMinBlock_);
  option(LV2_BUF_SIZE__maxBlockLength, intType, &optionBlock_);
  option(LV2_BUF_SIZE__nominalBlockLength, intType, &optionBlock_);
  option(LV2_BUF_SIZE__sequenceSize, intType, &optionSequenceSize_);
  // The all-zero entry ends the options array.
  options_.push_back({LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr});

  const LV2_Feature mapFeature{LV2_URID__map, &map_};
  const LV2_Feature unmapFeature{LV2_URID__unmap, &unmap_};
  const LV2_Feature optionsFeature{LV2_OPTIONS__options, options_.data()};
  const LV2_Feature boundedFeature{LV2_BUF_SIZE__boundedBlockLength, nullptr};
  const LV2_Feature* const features[] = {&mapFeature, &unmapFeature, &optionsFeature,
                                         &boundedFeature, nullptr};
  instance_ = lilv_plugin_instantiate(plugin_, sampleRate, features);
  if (instance_ == nullptr) {
    failPlugin(what_, "the plug-in made no instance (instantiate failed)");
  }

  // Holds up to kMaxEventsPerCall MIDI events of at most 8 padded bytes each.
  midiBuffer_ = sequenceBuffer(static_cast<std::size_t>(kMaxEventsPerCall) * kMidiEventBytes);
  clearSequence(midiBuffer_, sequenceType_);
  if (midiPort_ != kNoPort) {
    lilv_instance_connect_port(instance_, midiPort_, midiBuffer_.data());
  }
  for (std::uint32_t port : atomInputs_) {
    // Inputs come before outputs in atomBuffers_, and process() relies on this order. Inputs get
    // an empty sequence with no spare room.
    atomBuffers_.push_back(sequenceBuffer(0));
    clearSequence(atomBuffers_.back(), sequenceType_);
    lilv_instance_connect_port(instance_, port, atomBuffers_.back().data());
  }
  for (std::uint32_t port : atomOutputs_) {
    atomBuffers_.push_back(sequenceBuffer(kAtomOutputBytes));
    lilv_instance_connect_port(instance_, port, atomBuffers_.back().data());
  }
  for (const std::vector<std::uint32_t>* ports : {&controlInputs_, &controlOutputs_}) {
    for (std::uint32_t port : *ports) {
      // The plug-in keeps these addresses, so portValues_ must not be resized after start.
      lilv_instance_connect_port(instance_, port, &portValues_[port]);
    }
  }
  for (std::uint32_t port : unconnected_) {
    lilv_instance_connect_port(instance_, port, nullptr);
  }
}

void Lv2Host::setParameter(int index, float value) {
  // `index` counts control inputs only.
  if (index < 0 || index >= numParams()) {
    return;
  }
  const std::uint32_t port = controlInputs_[static_cast<std::size_t>(index)];
  const float low = minimum_[port];
  const float high = maximum_[port];
  // A value from 0 to 1 is spread over the port's range when both bounds are finite: 0.5 over
  // 20..20000 gives 10010. Otherwise the value is used as it is.
  portValues_[port] =
      std::isfinite(low) && std::isfinite(high) ? low + value * (high - low) : value;
}

bool Lv2Host::setControl(const std::string& symbol, float value) {
  const std::optional<std::uint32_t> port = portNamed(symbol, controlInputs_);
  if (port) {
    // Unlike setParameter, the value is stored unscaled.
    portValues_[*port] = value;
  }
  return port.has_value();
}

const float* Lv2Host::controlOutput(const std::string& symbol) const {
  const std::optional<std::uint32_t> port = portNamed(symbol, controlOutputs_);
  // The pointer stays valid across blocks, and the plug-in writes the port's value there on each
  // run.
  return port ? &portValues_[*port] : nullptr;
}

float* Lv2Host::controlInput(const std::string& symbol) {
  const std::optional<std::uint32_t> port = portNamed(symbol, controlInputs_);
  return port ? &portValues_[*port] : nullptr;
}

const LV2_State_Interface* Lv2Host::stateInterface() const {
  if (instance_ == nullptr || !keepsState_) {
    return nullptr;
  }
  return static_cast<const LV2_State_Interface*>(
      lilv_instance_get_extension_data(instance_, LV2_STATE__interface));
}

// Asks the plug-in to save, and TableTransfer::store picks out the table. An empty vector means no
// state interface or no matching property.
std::vector<float> Lv2Host::table() {
  const LV2_State_Interface* state = stateInterface();
  if (state == nullptr || state->save == nullptr) {
    return {};
  }
  TableTransfer transfer{UridTable::map(&urids_, kTableStateKey), chunkType_, {}, false};
  const LV2_Feature mapFeature{LV2_URID__map, &map_};
  const LV2_Feature* const features[] = {&mapFeature, nullptr};
  state->save(lilv_instance_get_handle(instance_), TableTransfer::store, &transfer, kStateFlags,
              features);
  if (!transfer.found) {
    return {};
  }
  std::vector<float> table(kTableSize);
  decodeTable(transfer.bytes.data(), table.data());
  return table;
}

bool Lv2Host::setTable(const std::vector<float>& table) {
  const LV2_State_Interface* state = stateInterface();
  if (state == nullptr || state->restore == nullptr ||
      table.size() != static_cast<std::size_t>(kTableSize)) {
    return false;
  }
  TableTransfer transfer{UridTable::map(&urids_, kTableStateKey), chunkType_,
                         std::vector<std::uint8_t>(kSavedTableBytes), true};
  encodeTable(table.data(), transfer.bytes.data());
  const LV2_Feature mapFeature{LV2_URID__map, &map_};
  const LV2_Feature* const features[] = {&mapFeature, nullptr};
  // True only when the plug-in's restore reports success.
  return state->restore(lilv_instance_get_handle(instance_), TableTransfer::retrieve, &transfer, 0,
                        features) == LV2_STATE_SUCCESS;
}

void Lv2Host::reconfigure(int sampleRate, int blockSize) {
  // The instance is rebuilt only for a new rate; a new block size alone changes nothing.
  if (instance_ == nullptr || static_cast<float>(sampleRate) == optionRate_) {
    return;
  }
  const bool wasOn = active_;
  switchOff();
  // The state goes over to the new instance (Morvel's captured wavetable
  // and hold); the controls stay in portValues_, where the new instance
  // reads them too.
  const LV2_Feature mapFeature{LV2_URID__map, &map_};
  const LV2_Feature unmapFeature{LV2_URID__unmap, &unmap_};
  const LV2_Feature* const features[] = {&mapFeature, &unmapFeature, nullptr};
  // The state is taken before the old instance is freed.
  LilvState* state = keepsState_ ? lilv_state_new_from_instance(plugin_, instance_, &map_, nullptr,
                                                                nullptr, nullptr, nullptr, nullptr,
                                                                nullptr, kStateFlags, features)
                                 : nullptr;
  lilv_instance_free(instance_);
  instance_ = nullptr;
  // Cleared because start() appends to both, and the old buffers belonged to the freed instance.
  options_.clear();
  atomBuffers_.clear();
  try {
    // The block length never shrinks below the one already announced.
    start(sampleRate, std::max(blockSize, optionBlock_));
  } catch (...) {
    // On failure instance_ stays null and the saved state is freed before the error passes on.
    lilv_state_free(state);
    throw;
  }
  if (state != nullptr) {
    lilv_state_restore(state, instance_, nullptr, nullptr, 0, features);
    lilv_state_free(state);
  }
  // Activates the new instance only if the old one was on.
  if (wasOn) {
    switchOn();
  }
}

std::optional<std::uint32_t> Lv2Host::portNamed(const std::string& symbol,
                                                const std::vector<std::uint32_t>& ports) const {
  // A linear search matching the port's symbol.
  for (std::uint32_t port : ports) {
    const LilvPort* p = lilv_plugin_get_port_by_index(plugin_, port);
    if (symbol == lilv_node_as_string(lilv_port_get_symbol(plugin_, p))) {
      return port;
    }
  }
  return std::nullopt;
}

void Lv2Host::switchOn() {
  if (instance_ == nullptr || active_) {
    return;
  }
  // Both switchOn and switchOff do nothing when the instance is already in that state.
  lilv_instance_activate(instance_);
  active_ = true;
}

void Lv2Host::switchOff() {
  if (!active_) {
    return;
  }
  lilv_instance_deactivate(instance_);
  active_ = false;
}

void Lv2Host::sendMidi(const MidiMessage* messages, int count, std::int64_t blockStart) {
  if (midiPort_ == kNoPort) {
    return;
  }
  clearSequence(midiBuffer_, sequenceType_);
  auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(midiBuffer_.data());
  auto* at = reinterpret_cast<std::uint8_t*>(sequence + 1);
  // Messages beyond kMaxEventsPerCall are dropped, so the buffer sized in start() is never
  // overrun.
  count = std::min(count, kMaxEventsPerCall);
  for (int i = 0; i < count; ++i) {
    auto* event = reinterpret_cast<LV2_Atom_Event*>(at);
    // Times are relative to the block's first sample.
    event->time.frames = messages[i].sample - blockStart;
    event->body.size = messages[i].size;
    event->body.type = midiEvent_;
    std::memcpy(event + 1, messages[i].bytes, messages[i].size);
    // Each event takes its 16-byte header plus a size padded to 8 bytes: a 3-byte message takes 24
    // bytes.
    at += sizeof(LV2_Atom_Event) + lv2_atom_pad_size(messages[i].size);
  }
  // The sequence size counts the body header and every event written.
  sequence->atom.size =
      static_cast<std::uint32_t>(at - reinterpret_cast<std::uint8_t*>(&sequence->body));
}

void Lv2Host::process(float** inputs, float** outputs, int frames, bool adding) {
  (void)adding;  // the render asks for it only when hasAddingCall()
  // `inputs` and `outputs` must hold at least as many buffers as there are audio ports of each
  // kind.
  for (std::size_t i = 0; i < audioInputs_.size(); ++i) {
    lilv_instance_connect_port(instance_, audioInputs_[i], inputs[i]);
  }
  for (std::size_t i = 0; i < audioOutputs_.size(); ++i) {
    lilv_instance_connect_port(instance_, audioOutputs_[i], outputs[i]);
  }
  // Output sequences start each block empty with their whole room free.
  for (std::size_t i = atomInputs_.size(); i < atomBuffers_.size(); ++i) {
    auto* sequence = reinterpret_cast<LV2_Atom*>(atomBuffers_[i].data());
    // An output's size announces its free room to the plug-in, typed as a Chunk before the run.
    sequence->size = static_cast<std::uint32_t>(kAtomOutputBytes + sizeof(LV2_Atom_Sequence_Body));
    sequence->type = chunkType_;
  }
  lilv_instance_run(instance_, static_cast<std::uint32_t>(frames));
  // The messages belong to this block only.
  clearSequence(midiBuffer_, sequenceType_);
}

}  // namespace morvel
