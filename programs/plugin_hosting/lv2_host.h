// SPDX-License-Identifier: ISC
// The renderer's side of LV2: finds a plug-in through lilv (the one plug-in
// of a bundle, or a URI on the LV2 path), gives it the features and buffers
// it asks for, and drives it block by block like any RenderPlugin.
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "programs/plugin_hosting/render_plugin.h"

namespace morvel {

class Lv2Host final : public RenderPlugin {
public:
  // `what` is a bundle folder or, with `isUri`, a plug-in URI. Reads the
  // plug-in's data and checks that this host can run it (features, ports);
  // throws RenderError (kExitBadPlugin) naming `what` otherwise.
  Lv2Host(const std::string& what, bool isUri);
  ~Lv2Host() override;
  Lv2Host(const Lv2Host&) = delete;
  Lv2Host& operator=(const Lv2Host&) = delete;

  const std::string& uri() const { return uri_; }
  int numInputs() const override { return static_cast<int>(audioInputs_.size()); }
  int numOutputs() const override { return static_cast<int>(audioOutputs_.size()); }
  int numParams() const override { return static_cast<int>(controlInputs_.size()); }
  bool canReplacing() const override { return true; }
  bool hasAddingCall() const override { return false; }

  // Makes the instance: LV2 gives a plug-in its rate when it is created.
  void start(int sampleRate, int blockSize) override;
  // Parameter i is the i-th control input in port order; the value 0..1
  // spans the port's range: minimum + value × (maximum − minimum), in single
  // precision. Before start() it becomes the value the instance starts with.
  void setParameter(int index, float value) override;
  bool setControl(const std::string& symbol, float value) override;
  const float* controlOutput(const std::string& symbol) const override;
  float* controlInput(const std::string& symbol) override;
  bool keepsState() const override { return keepsState_; }
  std::vector<float> table() override;
  bool setTable(const std::vector<float>& table) override;
  // LV2 gives a plug-in its rate when it is made: a new rate makes a new
  // instance, its controls as they were and, for a plug-in that keeps state,
  // its state carried over (saved from the old instance and restored into
  // the new one through lilv's state snapshot); a new block length needs
  // nothing.
  void reconfigure(int sampleRate, int blockSize) override;
  void switchOn() override;
  void switchOff() override;
  bool wantsMidi() const override { return midiPort_ != kNoPort; }

  // Writes the block's messages into the MIDI input's atom sequence, each at
  // its offset in the block; allocates nothing.
  void sendMidi(const MidiMessage* messages, int count, std::int64_t blockStart) override;
  // Runs one block; the adding call does not exist in LV2.
  void process(float** inputs, float** outputs, int frames, bool adding) override;

private:
  static constexpr std::uint32_t kNoPort = UINT32_MAX;

  // URIs numbered from 1 in the order first asked; used while the plug-in
  // is made and by its own non-real-time calls only.
  struct UridTable {
    std::vector<std::string> uris;
    static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri);
    static const char* unmap(LV2_URID_Unmap_Handle handle, LV2_URID urid);
  };

  void readPorts();
  // The state interface of the instance, or null.
  const LV2_State_Interface* stateInterface() const;
  void checkFeatures();
  // The port among `ports` whose symbol is `symbol`.
  std::optional<std::uint32_t> portNamed(const std::string& symbol,
                                         const std::vector<std::uint32_t>& ports) const;
  // An atom sequence buffer: the header, then room for `bytes` of events.
  static std::vector<std::uint64_t> sequenceBuffer(std::size_t bytes);
  static void clearSequence(std::vector<std::uint64_t>& buffer, LV2_URID type);

  std::string what_;
  std::string uri_;
  LilvWorld* world_ = nullptr;
  const LilvPlugin* plugin_ = nullptr;
  LilvInstance* instance_ = nullptr;
  bool active_ = false;
  bool keepsState_ = false;

  UridTable urids_;
  LV2_URID_Map map_{&urids_, UridTable::map};
  LV2_URID_Unmap unmap_{&urids_, UridTable::unmap};
  LV2_URID midiEvent_ = 0;
  LV2_URID sequenceType_ = 0;
  LV2_URID chunkType_ = 0;

  std::vector<float> portValues_;  // control ports, indexed by port
  std::vector<float> minimum_;
  std::vector<float> maximum_;
  std::vector<std::uint32_t> audioInputs_;
  std::vector<std::uint32_t> audioOutputs_;
  std::vector<std::uint32_t> controlInputs_;
  std::vector<std::uint32_t> controlOutputs_;
  std::vector<std::uint32_t> atomInputs_;   // besides the MIDI input
  std::vector<std::uint32_t> atomOutputs_;  // each with a buffer below
  std::vector<std::uint32_t> unconnected_;  // optional ports of other kinds
  std::uint32_t midiPort_ = kNoPort;
  std::vector<std::uint64_t> midiBuffer_;
  std::vector<std::vector<std::uint64_t>> atomBuffers_;  // atomInputs_, then atomOutputs_

  // Options given to instantiate: the rate and the block lengths.
  float optionRate_ = 0.0f;
  std::int32_t optionBlock_ = 0;
  std::int32_t optionMinBlock_ = 1;
  std::int32_t optionSequenceSize_ = 0;
  std::vector<LV2_Options_Option> options_;
};

}  // namespace morvel
