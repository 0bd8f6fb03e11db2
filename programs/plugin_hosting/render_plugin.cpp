// SPDX-License-Identifier: ISC
#include "programs/plugin_hosting/render_plugin.h"

#include <filesystem>

#include "programs/plugin_hosting/lv2_format.h"
#include "programs/plugin_hosting/plugin_host.h"

namespace morvel {

const char kVstTimbreNote[] =
    "is the VST 2 build: its timbre depends on the block length (it drifts back to the built-in "
    "timbre once per block without an input cycle), so use blocks of 512 samples or more, or the "
    "LV2 build";

std::unique_ptr<RenderPlugin> openRenderPlugin(const std::string& what, bool lv2Uri,
                                               const char* product) {
  std::error_code error;
  // A path that does not exist is no directory (the error form answers false), so it goes to the
  // VST host, which reports it.
  const bool folder = std::filesystem::is_directory(what, error);
  if (!lv2Uri && !folder) {
    return std::make_unique<PluginHost>(what, product);
  }
  return openLv2Plugin(what, lv2Uri);
}

// Writes `pitch` only on success, so an unknown mode leaves the caller's value as it was.
bool parseCaptureMode(const std::string& text, bool& pitch) {
  if (text == "pitch" || text == "peaks") {
    pitch = text == "pitch";
    return true;
  }
  return false;
}

TimbreControls applyTimbreControls(RenderPlugin& host, const TimbreSettings& settings) {
  TimbreControls done;
  done.steady = host.setControl(kSteadyControl, settings.steadyDrift ? 1.0f : 0.0f);
  done.gate = host.setControl(kGateControl, settings.gateDecibels);
  // The && short-circuits: the follow time is set only when the capture control was taken, and
  // capture is true only when both were.
  done.capture = host.setControl(kCaptureControl, settings.pitchCapture ? 1.0f : 0.0f) &&
                 host.setControl(kFollowControl, settings.followMilliseconds);
  // Morvel's VST 2 build has no named controls, so steady stays false there; its product name is
  // what identifies it.
  done.morvel = done.steady || host.productName() == kProductName;
  return done;
}

std::vector<std::string> applyVoiceControls(RenderPlugin& host, std::optional<float> attack,
                                            std::optional<float> bendRange) {
  std::vector<std::string> missing;
  // Each option is tried only when given; e.g. attack given to a plug-in lacking that control
  // answers {"--attack"}.
  if (attack && !host.setControl(kAttackControl, *attack)) {
    missing.emplace_back("--attack");
  }
  if (bendRange && !host.setControl(kBendRangeControl, *bendRange)) {
    missing.emplace_back("--bend-range");
  }
  return missing;
}

}  // namespace morvel
