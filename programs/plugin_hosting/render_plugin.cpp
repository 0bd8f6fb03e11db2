#include "programs/plugin_hosting/render_plugin.h"

#include <filesystem>

#include "programs/common/render_error.h"
#include "programs/plugin_hosting/plugin_host.h"
#ifdef MORVEL_RENDER_LV2
#include "programs/plugin_hosting/lv2_host.h"
#endif

namespace morvel {

const char kVstTimbreNote[] =
    "is the VST 2 build: its timbre depends on the block length (it drifts back to the built-in "
    "timbre once per block without an input cycle), so use blocks of 512 samples or more, or the "
    "LV2 build";

std::unique_ptr<RenderPlugin> openRenderPlugin(const std::string& what, bool lv2Uri,
                                               const char* product) {
  std::error_code error;
  const bool folder = std::filesystem::is_directory(what, error);
  if (!lv2Uri && !folder) {
    return std::make_unique<PluginHost>(what, product);
  }
#ifdef MORVEL_RENDER_LV2
  return std::make_unique<Lv2Host>(what, lv2Uri);
#else
  throw RenderError(kExitBadPlugin, what + ": this build of the renderer plays no LV2 plug-ins");
#endif
}

TimbreControls applyTimbreControls(RenderPlugin& host, bool steadyDrift, float gateDecibels) {
  TimbreControls done;
  done.steady = host.setControl(kSteadyControl, steadyDrift ? 1.0f : 0.0f);
  done.gate = host.setControl(kGateControl, gateDecibels);
  done.morvel = done.steady || host.productName() == kProductName;
  return done;
}

bool playsLv2() {
#ifdef MORVEL_RENDER_LV2
  return true;
#else
  return false;
#endif
}

}  // namespace morvel
