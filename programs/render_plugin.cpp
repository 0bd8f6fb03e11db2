/*
 * Chooses how a plug-in is opened for a render: a plain file goes to PluginHost, while an LV2 URI
 * or a bundle folder goes to Lv2Host when the build has LV2 support.
 */
#include "programs/render_plugin.h"

#include <filesystem>

#include "programs/plugin_host.h"
#include "programs/render_error.h"
#ifdef MORVEL_RENDER_LV2
#include "programs/lv2_host.h"
#endif

namespace morvel {

std::unique_ptr<RenderPlugin> openRenderPlugin(const std::string& what, bool lv2Uri) {
  std::error_code error;
  // Passing an error code keeps is_directory from throwing, so a path that cannot be examined
  // counts as no folder and goes to PluginHost.
  const bool folder = std::filesystem::is_directory(what, error);
  if (!lv2Uri && !folder) {
    return std::make_unique<PluginHost>(what);
  }
#ifdef MORVEL_RENDER_LV2
  return std::make_unique<Lv2Host>(what, lv2Uri);
#else
  throw RenderError(kExitBadPlugin, what + ": this build of the renderer plays no LV2 plug-ins");
#endif
}

bool playsLv2() {
#ifdef MORVEL_RENDER_LV2
  return true;
#else
  return false;
#endif
}

}  // namespace morvel
