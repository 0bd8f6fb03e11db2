// SPDX-License-Identifier: ISC
// morvel-live's command line: every argument checked before any work.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "instrument/cycle_synth.h"

namespace morvel {

// The plug-in's parameters that the command line and controllers reach.
enum LiveParameter : int { kDynamicsParameter = 0, kDecayParameter = 1 };

// A MIDI controller that sets a parameter to value / 127 at its frame.
struct ControllerMapping {
  int controller = 0;  // 0 to kLastMappableController
  int parameter = 0;   // a LiveParameter
};

// Controllers 120 to 127 are channel mode messages (all sound off, all notes
// off...), which go to the plug-in as they are.
constexpr int kLastMappableController = 119;
constexpr char kDefaultClientName[] = "morvel";
constexpr double kDefaultRecordBufferSeconds = 4.0;
constexpr double kMinRecordBufferSeconds = 0.1;
constexpr double kMaxRecordBufferSeconds = 60.0;
constexpr double kLongestHoldAfterSeconds = 1e6;

struct LiveOptions {
  std::string plugin;
  std::string name = kDefaultClientName;
  bool connect = false;                  // physical ports
  std::vector<std::string> inputPorts;   // connected to the input
  std::vector<std::string> midiPorts;    // connected to the MIDI input
  std::vector<std::string> outputPorts;  // fed by the output
  std::string inputFile;                 // looped into the input instead of a live input
  bool demoVoice = false;                // the built-in demo voice looped into the input
  bool demoNotes = false;                // the built-in demo melody looped into the MIDI
  std::optional<float> dynamics;
  std::optional<float> decay;
  // Morvel's LV2 controls (the VST 2 build has neither): steady drift, and
  // the gate in dBFS.
  bool steadyDrift = true;
  float gateDecibels = kDefaultGateDecibels;
  bool gateGiven = false;
  bool pitchCapture = true;  // --capture pitch (or peaks)
  float followMilliseconds = kDefaultFollowMilliseconds;
  bool captureGiven = false;  // --capture or --follow was given
  // The clean voices' controls, when given.
  std::optional<float> attackMilliseconds;
  std::optional<float> bendRange;
  std::vector<ControllerMapping> controllers;
  // Morvel's kept timbre (its LV2 build): hold from this many seconds of
  // playing on, the table to start from, and where the table is written at
  // the end and on the S key.
  std::optional<double> holdAfterSeconds;
  std::string table;
  std::string saveTable;
  std::string record;       // output recording; empty for none
  std::string recordInput;  // input recording; empty for none
  // Audio each recording's ring holds while the disk is busy.
  double recordBufferSeconds = kDefaultRecordBufferSeconds;
  bool quiet = false;
  bool help = false;
  bool version = false;

  bool fileInput() const { return demoVoice || !inputFile.empty(); }
};

// Parses the arguments after the program name; `defaultPlugin` is used
// without --plugin. Throws RenderError (kExitUsage) on any bad argument.
LiveOptions parseLiveCommand(const std::vector<std::string>& args,
                             const std::string& defaultPlugin);

// The parameter's name on the command line.
const char* parameterName(int parameter);

extern const char kLiveUsageLine[];
extern const char kLiveHelpText[];

}  // namespace morvel
