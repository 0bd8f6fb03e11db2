// SPDX-License-Identifier: ISC
// This build plays no LV2 plug-ins (no LV2 bundle is built for its target):
// an LV2 plug-in asked for is refused with the exit status of a plug-in
// that fails to load.
#include "programs/common/render_error.h"
#include "programs/plugin_hosting/lv2_format.h"

namespace morvel {

std::unique_ptr<RenderPlugin> openLv2Plugin(const std::string& what, bool /*lv2Uri*/) {
  throw RenderError(kExitBadPlugin, what + ": this build of the renderer plays no LV2 plug-ins");
}

bool playsLv2() { return false; }

}  // namespace morvel
