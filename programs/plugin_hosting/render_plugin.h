// SPDX-License-Identifier: ISC
// What the programs' block loops need of a plug-in, whatever its format:
// the VST side is PluginHost (plugin_host.h), the LV2 side Lv2Host
// (lv2_host.h). openRenderPlugin picks one for what the command line names;
// which formats a build plays is decided where this library is built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvel {

// One MIDI channel message at an absolute sample of the render.
struct MidiMessage {
  std::int64_t sample = 0;
  std::uint8_t size = 0;
  std::uint8_t bytes[3] = {0, 0, 0};
};

// Morvel's own controls and outputs, by their LV2 port symbols, and the
// name its VST 2 build gives itself.
inline constexpr char kSteadyControl[] = "steady";
inline constexpr char kGateControl[] = "gate";
inline constexpr char kCaptureControl[] = "capture";
inline constexpr char kFollowControl[] = "follow";
inline constexpr char kAttackControl[] = "attack";
inline constexpr char kBendRangeControl[] = "bend_range";
inline constexpr char kPitchOutput[] = "pitch";
inline constexpr char kGatedOutput[] = "gated";
inline constexpr char kTooLowOutput[] = "too_low";
inline constexpr char kHoldControl[] = "hold";
// The key under which Morvel's LV2 build saves its wavetable in its state.
inline constexpr char kTableStateKey[] = "urn:vantrelmuskar:morvel#table";
inline constexpr char kProductName[] = "Morvel";

constexpr int kMaxBlockSize = 8192;
// Messages handed over for one block at most; event storage is sized for
// this once, so the block loop allocates nothing.
constexpr int kMaxEventsPerCall = 4096;

class RenderPlugin {
public:
  virtual ~RenderPlugin() = default;

  virtual int numInputs() const = 0;
  virtual int numOutputs() const = 0;
  // Parameters that setParameter reaches, indexed from 0.
  virtual int numParams() const = 0;
  virtual bool canReplacing() const = 0;
  virtual bool hasAddingCall() const = 0;

  // Gives the plug-in the session's rate and block size (at most
  // kMaxBlockSize); before switchOn.
  virtual void start(int sampleRate, int blockSize) = 0;
  // Sets parameter `index` to `value` in 0..1, as a VST host passes it.
  virtual void setParameter(int index, float value) = 0;
  // Sets the control input named `symbol` to `value` in its own units;
  // answers false where the plug-in has no such control (a VST plug-in has
  // none by name). Any time but during a block.
  virtual bool setControl(const std::string& /*symbol*/, float /*value*/) { return false; }
  // The plug-in's own name for itself, where it gives one (empty otherwise).
  virtual std::string productName() { return {}; }
  // Where the control output named `symbol` holds its value after each
  // block, for the audio thread to read; null where there is no such output.
  // Valid while the plug-in lives.
  virtual const float* controlOutput(const std::string& /*symbol*/) const { return nullptr; }
  // Where the plug-in reads the control input named `symbol` at each block:
  // the thread that runs the blocks may write a new value there between
  // them. Null where there is no such input. Valid while the plug-in lives.
  virtual float* controlInput(const std::string& /*symbol*/) { return nullptr; }

  // Morvel's wavetable, reached through the plug-in's LV2 state (save and
  // restore), as a host keeps it with a session. Whether the plug-in keeps
  // state at all (known before start):
  virtual bool keepsState() const { return false; }
  // The live table, kTableSize entries, or empty where the plug-in saved no
  // wavetable. After start; may run while blocks play on another thread.
  virtual std::vector<float> table() { return {}; }
  // Makes `table` (kTableSize entries) the live one. After start, never
  // while a block plays. Answers false where the plug-in keeps no state or
  // refused the table.
  virtual bool setTable(const std::vector<float>& /*table*/) { return false; }
  // A new rate or largest block for a started plug-in (not on the audio
  // thread): it is switched off, given them, and switched on again if it was.
  virtual void reconfigure(int sampleRate, int blockSize) = 0;
  // Switches the plug-in on and off again; the destructor switches it off
  // if need be.
  virtual void switchOn() = 0;
  virtual void switchOff() = 0;
  // True once the plug-in takes MIDI (it asked for it, or declares an input
  // for it).
  virtual bool wantsMidi() const = 0;

  // The block loop, in this order for each block; neither allocates.
  // Hands over the coming block's messages; the block starts at the
  // absolute sample `blockStart`, and each message gets its offset in it.
  virtual void sendMidi(const MidiMessage* messages, int count, std::int64_t blockStart) = 0;
  // One audio block through the replacing call, or through the adding call
  // into the output buffers as they are.
  virtual void process(float** inputs, float** outputs, int frames, bool adding) = 0;
};

// The plug-in that `what` names: when `lv2Uri` is set, the LV2 plug-in of
// that URI on the LV2 path (LV2_PATH, or lilv's default folders); otherwise a
// folder holding manifest.ttl is an LV2 bundle, and anything else a VST
// plug-in binary. Throws RenderError (kExitBadPlugin) naming `what`.
// `product` is the host's name as the plug-in may ask for it.
std::unique_ptr<RenderPlugin> openRenderPlugin(const std::string& what, bool lv2Uri,
                                               const char* product = "morvel-render");

// How the programs ask Morvel to take its timbre: steady drift, the gate, the
// capture (following the pitch, or at the peaks) and its follow time.
struct TimbreSettings {
  bool steadyDrift = true;
  float gateDecibels = -60.0f;
  bool pitchCapture = true;
  float followMilliseconds = 30.0f;
};
// --capture's value: "pitch" or "peaks"; answers false for anything else.
bool parseCaptureMode(const std::string& text, bool& pitch);

// What the instrument's own controls did on a plug-in: steady drift, the
// gate and the capture are Morvel's LV2 controls; its VST 2 build is told
// apart by its name.
struct TimbreControls {
  bool steady = false;   // the plug-in took the steady-drift setting
  bool gate = false;     // and the gate
  bool capture = false;  // and the capture and its follow time
  bool morvel = false;   // the plug-in is Morvel, in either build
};
TimbreControls applyTimbreControls(RenderPlugin& host, const TimbreSettings& settings);
// The clean voices' controls of Morvel's LV2 build, each only when given:
// the attack in ms and pitch bend's range in semitones. Answers the names of
// the options given that the plug-in has no control for ("--attack").
std::vector<std::string> applyVoiceControls(RenderPlugin& host, std::optional<float> attack,
                                            std::optional<float> bendRange);
// The note a program prints once when it plays Morvel's VST 2 build with
// steady drift asked for.
extern const char kVstTimbreNote[];

// Whether this build plays LV2 plug-ins (it does wherever the LV2 bundle is
// built); defined beside the LV2 side, lv2_format.cpp or no_lv2_format.cpp.
bool playsLv2();

}  // namespace morvel
