// SPDX-License-Identifier: ISC
// lv2_host_check: a small LV2 host built on lilv that loads the morvel.lv2
// bundle the way LV2 hosts do, with nothing but the bundle's folder on its
// LV2 path (no LV2 core bundle, as in a host whose machine lacks it), checks
// what its Turtle files say (class, features, ports, ranges, defaults,
// units), checks that the module refuses
// to start without the URID map, and then plays the host check's fixed
// session through it: the same input, the same notes at the same offsets and
// the same parameter changes between blocks, the controls in the units the
// ports show. It prints the hash of the output's bits, which must equal the
// clean voices' (clean_session's), which the bundle plays.
//
// The session is played twice, once with separate input and output buffers
// and once in place (the output buffer is the input buffer), as many hosts
// do; both must give the same hash.
//
// Usage: lv2_host_check BUNDLE   (exit 0: every check passed; 1: a check
//                                failed; 2: bad usage or nothing to load)
#include <cairo.h>
#include <dlfcn.h>
#include <lilv/lilv.h>
#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/port-props/port-props.h>
#include <lv2/presets/presets.h>
#include <lv2/units/units.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lv2/lv2_inline_display.h"
#include "tests/host_check/fixed_session.h"

namespace {

constexpr char kPluginUri[] = "urn:vantrelmuskar:morvel";
constexpr float kDecaySecondsPerValue = 5.0f;  // the VST value 1 is 5 seconds

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::fprintf(stderr, "lv2_host_check: FAIL: %s\n", what.c_str());
  }
}

// ---- The host's URID map ----------------------------------------------------

struct UridMap {
  std::vector<std::string> uris;
  LV2_URID_Map feature{this, map};

  static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri) {
    auto* self = static_cast<UridMap*>(handle);
    for (std::size_t i = 0; i < self->uris.size(); ++i) {
      if (self->uris[i] == uri) {
        return static_cast<LV2_URID>(i + 1);
      }
    }
    self->uris.emplace_back(uri);
    return static_cast<LV2_URID>(self->uris.size());
  }
};

// ---- Metadata -----------------------------------------------------------------

// Owns one node.
struct Node {
  LilvNode* node;
  explicit Node(LilvNode* n) : node(n) {}
  ~Node() { lilv_node_free(node); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
};

enum class Kind { kAudio, kAtom, kControl };

struct ExpectedPort {
  std::uint32_t index;
  const char* symbol;
  const char* name;
  bool input;
  Kind kind;
  float minimum, maximum, defaultValue;  // control ports only
  const char* unit;                      // control ports only; null for none
};

// Output controls have no default.
constexpr float kNoDefault = -1.0f;

constexpr ExpectedPort kPorts[] = {
    {0, "timbre", "Timbre", true, Kind::kAudio, 0, 0, 0, nullptr},
    {1, "out", "Output", false, Kind::kAudio, 0, 0, 0, nullptr},
    {2, "midi_in", "MIDI In", true, Kind::kAtom, 0, 0, 0, nullptr},
    {3, "dynamics", "Dynamics", true, Kind::kControl, 0.0f, 1.0f, 0.1f, nullptr},
    {4, "decay", "Decay", true, Kind::kControl, 0.0f, 5.0f, 1.0f, LV2_UNITS__s},
    {5, "steady", "Steady timbre", true, Kind::kControl, 0.0f, 1.0f, 1.0f, nullptr},
    {6, "gate", "Gate", true, Kind::kControl, -120.0f, 0.0f, -60.0f, LV2_UNITS__db},
    {7, "pitch", "Captured pitch", false, Kind::kControl, 0.0f, 20000.0f, kNoDefault,
     LV2_UNITS__hz},
    {8, "gated", "Gated", false, Kind::kControl, 0.0f, 1.0f, kNoDefault, nullptr},
    {9, "too_low", "Pitch too low", false, Kind::kControl, 0.0f, 1.0f, kNoDefault, nullptr},
    {10, "capture", "Capture", true, Kind::kControl, 0.0f, 1.0f, 1.0f, nullptr},
    {11, "follow", "Follow", true, Kind::kControl, 1.0f, 2000.0f, 30.0f, LV2_UNITS__ms},
    {12, "hold", "Hold", true, Kind::kControl, 0.0f, 1.0f, 0.0f, nullptr},
    {13, "attack", "Attack", true, Kind::kControl, 0.0f, 1000.0f, 3.0f, LV2_UNITS__ms},
    {14, "bend_range", "Bend range", true, Kind::kControl, 0.0f, 48.0f, 2.0f,
     LV2_UNITS__semitone12TET},
};
constexpr std::uint32_t kPortCount = sizeof kPorts / sizeof kPorts[0];

bool hasValue(LilvWorld* world, const LilvNode* subject, const char* predicate,
              const char* object) {
  Node p(lilv_new_uri(world, predicate));
  Node o(lilv_new_uri(world, object));
  return lilv_world_ask(world, subject, p.node, o.node);
}

void checkPort(LilvWorld* world, const LilvPlugin* plugin, const ExpectedPort& expected) {
  const std::string where = "port " + std::to_string(expected.index) + " ";
  const LilvPort* port = lilv_plugin_get_port_by_index(plugin, expected.index);
  if (port == nullptr) {
    check(false, where + "is missing");
    return;
  }
  check(std::strcmp(lilv_node_as_string(lilv_port_get_symbol(plugin, port)), expected.symbol) == 0,
        where + "symbol is " + expected.symbol);
  Node name(lilv_port_get_name(plugin, port));
  check(name.node != nullptr && std::strcmp(lilv_node_as_string(name.node), expected.name) == 0,
        where + "name is " + expected.name);

  Node inputClass(lilv_new_uri(world, LV2_CORE__InputPort));
  Node outputClass(lilv_new_uri(world, LV2_CORE__OutputPort));
  check(lilv_port_is_a(plugin, port, expected.input ? inputClass.node : outputClass.node),
        where + (expected.input ? "is an input" : "is an output"));
  const char* kindUri = expected.kind == Kind::kAudio  ? LV2_CORE__AudioPort
                        : expected.kind == Kind::kAtom ? LV2_ATOM__AtomPort
                                                       : LV2_CORE__ControlPort;
  Node kind(lilv_new_uri(world, kindUri));
  check(lilv_port_is_a(plugin, port, kind.node), where + "is a " + kindUri);

  if (expected.kind == Kind::kControl) {
    LilvNode* def = nullptr;
    LilvNode* min = nullptr;
    LilvNode* max = nullptr;
    lilv_port_get_range(plugin, port, &def, &min, &max);
    check(min != nullptr && lilv_node_as_float(min) == expected.minimum, where + "minimum");
    check(max != nullptr && lilv_node_as_float(max) == expected.maximum, where + "maximum");
    if (expected.defaultValue == kNoDefault) {
      check(def == nullptr, where + "has no default");
    } else {
      check(def != nullptr && lilv_node_as_float(def) == expected.defaultValue, where + "default");
    }
    lilv_node_free(def);
    lilv_node_free(min);
    lilv_node_free(max);
    Node unitPredicate(lilv_new_uri(world, LV2_UNITS__unit));
    LilvNodes* units = lilv_port_get_value(plugin, port, unitPredicate.node);
    if (expected.unit == nullptr) {
      check(units == nullptr || lilv_nodes_size(units) == 0, where + "has no unit");
    } else {
      Node unit(lilv_new_uri(world, expected.unit));
      check(units != nullptr && lilv_nodes_contains(units, unit.node),
            where + "unit is " + expected.unit);
    }
    lilv_nodes_free(units);
  }
  if (expected.kind == Kind::kAtom) {
    Node midiEvent(lilv_new_uri(world, LV2_MIDI__MidiEvent));
    check(lilv_port_supports_event(plugin, port, midiEvent.node), where + "takes MIDI events");
  }
}

void checkMetadata(LilvWorld* world, const LilvPlugin* plugin) {
  Node name(lilv_plugin_get_name(plugin));
  check(name.node != nullptr && std::strcmp(lilv_node_as_string(name.node), "Morvel") == 0,
        "the plug-in's name is Morvel");
  check(
      hasValue(world, lilv_plugin_get_uri(plugin), LILV_NS_RDF "type", LV2_CORE__InstrumentPlugin),
      "the plug-in is an lv2:InstrumentPlugin");
  // The class a host files it under: known only where some loaded bundle
  // defines it, otherwise lilv answers the plain lv2:Plugin.
  const LilvPluginClass* pluginClass = lilv_plugin_get_class(plugin);
  const LilvNode* classLabel = lilv_plugin_class_get_label(pluginClass);
  check(std::strcmp(lilv_node_as_uri(lilv_plugin_class_get_uri(pluginClass)),
                    LV2_CORE__InstrumentPlugin) == 0 &&
            classLabel != nullptr &&
            std::strcmp(lilv_node_as_string(classLabel), "Instrument Plugin") == 0,
        "a host files the plug-in under its class \"Instrument Plugin\"");
  const LilvNode* parent = lilv_plugin_class_get_parent_uri(pluginClass);
  check(parent != nullptr && std::strcmp(lilv_node_as_uri(parent), LV2_CORE__GeneratorPlugin) == 0,
        "the instrument class is a generator's");

  LilvNodes* required = lilv_plugin_get_required_features(plugin);
  Node map(lilv_new_uri(world, LV2_URID__map));
  check(required != nullptr && lilv_nodes_size(required) == 1 &&
            lilv_nodes_contains(required, map.node),
        "the URID map is the one required feature");
  lilv_nodes_free(required);

  check(lilv_plugin_get_num_ports(plugin) == kPortCount, std::to_string(kPortCount) + " ports");
  for (const ExpectedPort& port : kPorts) {
    checkPort(world, plugin, port);
  }
  Node display(lilv_new_uri(world, morvel::lv2::kInlineDisplayInterfaceUri));
  check(lilv_plugin_has_extension_data(plugin, display.node),
        "the plug-in lists the inline display's interface");
  Node queueDraw(lilv_new_uri(world, morvel::lv2::kQueueDrawUri));
  LilvNodes* optional = lilv_plugin_get_optional_features(plugin);
  check(optional != nullptr && lilv_nodes_contains(optional, queueDraw.node),
        "queue_draw is an optional feature");
  lilv_nodes_free(optional);

  const LilvPort* timbre = lilv_plugin_get_port_by_index(plugin, 0);
  Node sideChain(lilv_new_uri(world, LV2_CORE_PREFIX "isSideChain"));
  check(timbre != nullptr && lilv_port_has_property(plugin, timbre, sideChain.node),
        "the timbre input is a sidechain");
}

// ---- Bad use ------------------------------------------------------------------

// The module itself, not lilv (which may refuse first), must answer null to
// an instantiate without the URID map.
// The factory presets: each is listed for the plug-in, has a label, and sets
// only controls the plug-in has, within their ranges.
struct PresetCheck {
  LilvWorld* world;
  const LilvPlugin* plugin;
  std::string label;
};

void checkPresetValue(const char* symbol, void* data, const void* value, std::uint32_t size,
                      std::uint32_t type) {
  auto* c = static_cast<PresetCheck*>(data);
  const std::string where = "preset \"" + c->label + "\", control " + symbol + ": ";
  Node name(lilv_new_string(c->world, symbol));
  const LilvPort* port = lilv_plugin_get_port_by_symbol(c->plugin, name.node);
  check(port != nullptr, where + "the plug-in has it");
  check(size == sizeof(float) && type != 0, where + "a float");
  if (port == nullptr || size != sizeof(float)) {
    return;
  }
  float v = 0.0f;
  std::memcpy(&v, value, sizeof v);
  LilvNode* min = nullptr;
  LilvNode* max = nullptr;
  lilv_port_get_range(c->plugin, port, nullptr, &min, &max);
  check(min != nullptr && max != nullptr && v >= lilv_node_as_float(min) &&
            v <= lilv_node_as_float(max),
        where + "within its range");
  lilv_node_free(min);
  lilv_node_free(max);
}

void checkPresets(LilvWorld* world, const LilvPlugin* plugin, UridMap& uridMap) {
  Node presetClass(lilv_new_uri(world, LV2_PRESETS__Preset));
  LilvNodes* presets = lilv_plugin_get_related(plugin, presetClass.node);
  const char* const kLabels[] = {"Voice", "Bass line", "Slow pad", "Held timbre"};
  check(presets != nullptr && lilv_nodes_size(presets) == std::size(kLabels),
        "the four factory presets are listed");
  std::vector<std::string> found;
  Node labelPredicate(lilv_new_uri(world, LILV_NS_RDFS "label"));
  LILV_FOREACH(nodes, i, presets) {
    const LilvNode* preset = lilv_nodes_get(presets, i);
    lilv_world_load_resource(world, preset);
    LilvNodes* labels = lilv_world_find_nodes(world, preset, labelPredicate.node, nullptr);
    PresetCheck c{world, plugin, labels ? lilv_node_as_string(lilv_nodes_get_first(labels)) : ""};
    lilv_nodes_free(labels);
    found.push_back(c.label);
    LilvState* state = lilv_state_new_from_world(world, &uridMap.feature, preset);
    check(state != nullptr, "preset \"" + c.label + "\" loads");
    if (state != nullptr) {
      check(lilv_state_get_num_properties(state) == 0,
            "preset \"" + c.label + "\" sets ports only");
      lilv_state_emit_port_values(state, checkPresetValue, &c);
      lilv_state_free(state);
    }
  }
  lilv_nodes_free(presets);
  for (const char* label : kLabels) {
    check(std::find(found.begin(), found.end(), label) != found.end(),
          std::string("a preset \"") + label + "\"");
  }
}

void checkRefusals(const LilvPlugin* plugin, UridMap& uridMap) {
  char* path = lilv_file_uri_parse(lilv_node_as_uri(lilv_plugin_get_library_uri(plugin)), nullptr);
  void* module = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  lilv_free(path);
  check(module != nullptr, "the module opens");
  if (module == nullptr) {
    return;
  }
  using Entry = const LV2_Descriptor* (*)(std::uint32_t);
  Entry entry;
  void* symbol = dlsym(module, "lv2_descriptor");
  std::memcpy(&entry, &symbol, sizeof entry);
  const LV2_Descriptor* descriptor = symbol != nullptr ? entry(0) : nullptr;
  check(descriptor != nullptr && std::strcmp(descriptor->URI, kPluginUri) == 0,
        "lv2_descriptor(0) is Morvel");
  check(symbol == nullptr || entry(1) == nullptr, "lv2_descriptor(1) is null");
  if (descriptor != nullptr) {
    const LV2_Feature* const none[] = {nullptr};
    LV2_Feature unmapped{LV2_URID__unmap, nullptr};
    const LV2_Feature* const otherOnly[] = {&unmapped, nullptr};
    LV2_Feature emptyMap{LV2_URID__map, nullptr};
    const LV2_Feature* const nullMap[] = {&emptyMap, nullptr};
    check(descriptor->instantiate(descriptor, fixed_session::kSampleRate, "", nullptr) == nullptr,
          "instantiate without a feature list answers null");
    check(descriptor->instantiate(descriptor, fixed_session::kSampleRate, "", none) == nullptr,
          "instantiate with no features answers null");
    check(descriptor->instantiate(descriptor, fixed_session::kSampleRate, "", otherOnly) == nullptr,
          "instantiate without the URID map answers null");
    check(descriptor->instantiate(descriptor, fixed_session::kSampleRate, "", nullMap) == nullptr,
          "instantiate with a URID map feature without data answers null");
    const LV2_Feature mapFeature{LV2_URID__map, &uridMap.feature};
    const LV2_Feature* const withMap[] = {&mapFeature, nullptr};
    LV2_Handle handle =
        descriptor->instantiate(descriptor, fixed_session::kSampleRate, "", withMap);
    check(handle != nullptr, "instantiate with the URID map gives an instance");
    if (handle != nullptr) {
      descriptor->cleanup(handle);
    }
  }
  dlclose(module);
}

// ---- The fixed session --------------------------------------------------------

// The Decay port value, in seconds, for the VST value v: 5 v in single
// precision, the seconds that the VST build shows and releases with. (Not
// every v is seconds / 5 of some float, but the release only depends on the
// seconds, which this value gives back exactly.)
float decaySecondsFor(float v) { return v * kDecaySecondsPerValue; }

constexpr std::size_t kSequenceBytes = 4096;

class SessionPlayer {
public:
  SessionPlayer(const LilvPlugin* plugin, UridMap& uridMap) : plugin_(plugin), uridMap_(uridMap) {
    midiEvent_ = UridMap::map(&uridMap, LV2_MIDI__MidiEvent);
    lv2_atom_forge_init(&forge_, &uridMap.feature);
  }

  // Plays the session; in place, the output buffer is the input buffer.
  bool play(bool inPlace, fixed_session::Result& result) {
    const LV2_Feature mapFeature{LV2_URID__map, &uridMap_.feature};
    const LV2_Feature* const features[] = {&mapFeature, nullptr};
    LilvInstance* instance = lilv_plugin_instantiate(plugin_, fixed_session::kSampleRate, features);
    if (instance == nullptr) {
      check(false, "instantiate with the URID map");
      return false;
    }
    std::vector<float> input(fixed_session::kMaxBlock);
    std::vector<float> separate(fixed_session::kMaxBlock);
    float* output = inPlace ? input.data() : separate.data();
    float dynamics = 0.1f;  // the ports' defaults
    float decaySeconds = 1.0f;
    // The VST build's pace: one drift step per block without a cycle, no
    // gate, cycles at the peaks.
    float steady = 0.0f;
    float gate = -120.0f;
    float capture = 0.0f;
    float follow = 30.0f;
    float pitch = 0.0f;
    float gated = 0.0f;
    float attack = 3.0f;  // the clean voices' defaults
    float bendRange = 2.0f;
    lilv_instance_connect_port(instance, 0, input.data());
    lilv_instance_connect_port(instance, 1, output);
    lilv_instance_connect_port(instance, 2, sequence_);
    lilv_instance_connect_port(instance, 3, &dynamics);
    lilv_instance_connect_port(instance, 4, &decaySeconds);
    lilv_instance_connect_port(instance, 5, &steady);
    lilv_instance_connect_port(instance, 6, &gate);
    lilv_instance_connect_port(instance, 7, &pitch);
    lilv_instance_connect_port(instance, 8, &gated);
    lilv_instance_connect_port(instance, 10, &capture);
    lilv_instance_connect_port(instance, 11, &follow);
    lilv_instance_connect_port(instance, 13, &attack);
    lilv_instance_connect_port(instance, 14, &bendRange);
    lilv_instance_activate(instance);

    const std::vector<fixed_session::MidiNote> phrase = fixed_session::midiPhrase();
    std::size_t nextNote = 0;
    fixed_session::Fnv1a hash;
    std::int32_t position = 0;
    for (int block = 0; position < fixed_session::kSessionLength; ++block) {
      const std::int32_t length = fixed_session::blockLength(block, position);
      for (const fixed_session::ParameterChange& change : fixed_session::kParameterChanges) {
        if (change.block != block) {
          continue;
        }
        if (change.index == 0) {
          dynamics = change.value;
        } else {
          decaySeconds = decaySecondsFor(change.value);
        }
      }

      lv2_atom_forge_set_buffer(&forge_, reinterpret_cast<std::uint8_t*>(sequence_),
                                sizeof sequence_);
      LV2_Atom_Forge_Frame frame;
      lv2_atom_forge_sequence_head(&forge_, &frame, 0);
      while (nextNote < phrase.size() && phrase[nextNote].time < position + length) {
        const fixed_session::MidiNote& note = phrase[nextNote++];
        const std::uint8_t bytes[] = {note.status, note.data1, note.data2};
        lv2_atom_forge_frame_time(&forge_, fixed_session::deliveryOffset(note, position));
        lv2_atom_forge_atom(&forge_, sizeof bytes, midiEvent_);
        lv2_atom_forge_write(&forge_, bytes, sizeof bytes);
      }
      lv2_atom_forge_pop(&forge_, &frame);

      for (std::int32_t i = 0; i < length; ++i) {
        input[i] = fixed_session::inputSample(position + i);
      }
      if (!inPlace) {
        std::fill(separate.begin(), separate.end(), 12345.0f);  // must be overwritten
      }
      lilv_instance_run(instance, static_cast<std::uint32_t>(length));
      fixed_session::account(hash, result, output, length);
      if (block % kBlocksPerPicture == 0) {
        renderPictures(instance);
      }
      position += length;
    }
    result.hash = hash.h;
    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
    return true;
  }

private:
  static constexpr int kBlocksPerPicture = 16;

  // The inline display as a host's mixer strip asks for it, at a few sizes:
  // a picture of the width asked for, no taller than allowed, whose pixels
  // are all painted (valgrind, which the lv2 stage runs this under, sees
  // any write outside the surface).
  void renderPictures(LilvInstance* instance) {
    const auto* display = static_cast<const morvel::lv2::DisplayInterface*>(
        lilv_instance_get_extension_data(instance, morvel::lv2::kInlineDisplayInterfaceUri));
    check(display != nullptr && display->render != nullptr,
          "extension_data answers the inline display");
    if (display == nullptr || display->render == nullptr) {
      return;
    }
    struct Size {
      std::uint32_t width, maxHeight;
    };
    for (const Size size : {Size{1, 1}, Size{33, 80}, Size{120, 40}, Size{250, 500}}) {
      const morvel::lv2::DisplaySurface* picture =
          display->render(lilv_instance_get_handle(instance), size.width, size.maxHeight);
      const bool fits = picture != nullptr && picture->data != nullptr &&
                        picture->width == static_cast<int>(size.width) && picture->height > 0 &&
                        picture->height <= static_cast<int>(size.maxHeight) &&
                        picture->stride >= 4 * picture->width;
      check(fits, "a picture of " + std::to_string(size.width) + " x at most " +
                      std::to_string(size.maxHeight) + " pixels");
      if (!fits) {
        continue;
      }
      bool painted = true;
      for (int y = 0; y < picture->height; ++y) {
        const unsigned char* row = picture->data + static_cast<std::ptrdiff_t>(y) * picture->stride;
        for (int x = 0; x < picture->width; ++x) {
          std::uint32_t pixel;
          std::memcpy(&pixel, row + 4 * x, sizeof pixel);
          painted = painted && (pixel >> 24) == 0xff;
        }
      }
      check(painted, "every pixel of the picture painted");
    }
  }

  const LilvPlugin* plugin_;
  UridMap& uridMap_;
  LV2_URID midiEvent_;
  LV2_Atom_Forge forge_;
  alignas(8) std::uint64_t sequence_[kSequenceBytes / sizeof(std::uint64_t)];
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lv2_host_check BUNDLE\n");
    return 2;
  }
  // lilv wants absolute paths, and names bundles with a closing slash.
  std::error_code error;
  const std::filesystem::path bundlePath = std::filesystem::canonical(argv[1], error);
  if (error) {
    std::fprintf(stderr, "lv2_host_check: %s: %s\n", argv[1], error.message().c_str());
    return 2;
  }
  const std::string bundle = bundlePath.string() + '/';

  // The LV2 path: the bundle's folder alone, whatever LV2_PATH says.
  const std::string folder = bundlePath.parent_path().string();

  LilvWorld* world = lilv_world_new();
  LilvNode* lv2Path = lilv_new_string(world, folder.c_str());
  lilv_world_set_option(world, LILV_OPTION_LV2_PATH, lv2Path);
  lilv_node_free(lv2Path);
  lilv_world_load_all(world);
  LilvNode* bundleUri = lilv_new_file_uri(world, nullptr, bundle.c_str());
  LilvNode* pluginUri = lilv_new_uri(world, kPluginUri);
  const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), pluginUri);
  lilv_node_free(pluginUri);
  if (plugin == nullptr || !lilv_node_equals(lilv_plugin_get_bundle_uri(plugin), bundleUri)) {
    std::fprintf(stderr, "lv2_host_check: %s: no plug-in %s in the bundle\n", bundle.c_str(),
                 kPluginUri);
    lilv_node_free(bundleUri);
    lilv_world_free(world);
    return 2;
  }

  // cairo, loaded with this host (see CMakeLists.txt), as a GUI host has it.
  check(cairo_version() > 0, "cairo is loaded");
  UridMap uridMap;
  checkMetadata(world, plugin);
  checkPresets(world, plugin, uridMap);
  checkRefusals(plugin, uridMap);

  SessionPlayer player(plugin, uridMap);
  fixed_session::Result separate;
  fixed_session::Result inPlace;
  const bool played = player.play(false, separate) && player.play(true, inPlace);
  if (played) {
    check(separate.finite, "every output sample is finite");
    check(separate.peak > 0.001f, "the session is audible");
    check(separate.peak < 8.0f, "the output stays in range");
    check(inPlace.hash == separate.hash, "in place, the session gives the same output");
  }

  lilv_node_free(bundleUri);
  lilv_world_free(world);
  if (played) {
    std::printf("output-hash %016llx samples %d peak %.6f\n",
                static_cast<unsigned long long>(separate.hash), fixed_session::kSessionLength,
                static_cast<double>(separate.peak));
  }
  if (failures > 0) {
    std::fprintf(stderr, "lv2_host_check: %s: %d check(s) failed\n", bundle.c_str(), failures);
    return 1;
  }
  std::printf("lv2_host_check: %s: all checks passed\n", bundle.c_str());
  return 0;
}
