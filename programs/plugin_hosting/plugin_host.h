// SPDX-License-Identifier: ISC
// The renderer's side of the VST plug-in interface: loads a plug-in binary,
// answers its host callback as an offline host and drives it block by block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/aeffect.h"
#include "programs/plugin_hosting/render_plugin.h"

namespace morvel {

class PluginHost final : public RenderPlugin {
public:
  // Opens the binary and creates the effect through `VSTPluginMain` or
  // `main`. Throws RenderError (kExitBadPlugin) naming the path. `product`
  // is the host's name as the plug-in asks for it.
  explicit PluginHost(const std::string& path, const char* product = "morvel-render");
  ~PluginHost() override;
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  const std::string& path() const { return path_; }
  AEffect* effect() const { return effect_; }
  int numInputs() const override { return effect_->numInputs; }
  int numOutputs() const override { return effect_->numOutputs; }
  int numParams() const override { return effect_->numParams; }
  bool canReplacing() const override;
  bool hasAddingCall() const override { return effect_->process != nullptr; }

  // Opens the effect and gives it the session's rate and block size.
  void start(int sampleRate, int blockSize) override;
  void setParameter(int index, float value) override;
  // The effect's product string; after start().
  std::string productName() override;
  // Switches the effect on (it may ask for MIDI now) and off again.
  void switchOn() override;
  void switchOff() override;
  // A new rate or block size for a started effect: switched off, told the
  // new values, and switched on again if it was on. Not for the audio thread.
  void reconfigure(int sampleRate, int blockSize) override;
  int sampleRate() const { return sampleRate_; }
  int blockSize() const { return blockSize_; }

  // True once the plug-in has asked for MIDI with audioMasterWantMidi, or
  // declared itself an instrument or a receiver of events when switched on.
  bool wantsMidi() const override { return wantsMidi_; }
  bool midiByDeclaration() const { return midiByDeclaration_; }

  // Each message gets its offset in the block as deltaFrames; at most
  // kMaxEventsPerCall go in one effProcessEvents call.
  void sendMidi(const MidiMessage* messages, int count, std::int64_t blockStart) override;
  void process(float** inputs, float** outputs, int frames, bool adding) override;

  // The host callback given to the plug-in.
  static intptr callback(AEffect* effect, int32 opcode, int32 index, intptr value, void* ptr,
                         float opt);

private:
  intptr answer(int32 opcode, int32 index, intptr value, void* ptr, float opt);
  intptr dispatch(int32 opcode, int32 index = 0, intptr value = 0, void* ptr = nullptr,
                  float opt = 0.0f);

  std::string path_;
  const char* product_;
  void* library_ = nullptr;
  AEffect* effect_ = nullptr;
  bool started_ = false;
  bool wantsMidi_ = false;
  bool midiByDeclaration_ = false;
  int sampleRate_ = 44100;
  int blockSize_ = 256;
  std::vector<VstMidiEvent> eventStore_;
  std::vector<unsigned char> eventList_;  // a VstEvents with room for kMaxEventsPerCall
};

}  // namespace morvel
