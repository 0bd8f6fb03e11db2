// SPDX-License-Identifier: ISC
// The LV2 side of openRenderPlugin. Which file defines it is chosen where
// the library is built: lv2_format.cpp (through lilv) wherever the LV2
// bundle is built, no_lv2_format.cpp (a refusal) elsewhere.
#pragma once

#include <memory>
#include <string>

#include "programs/plugin_hosting/render_plugin.h"

namespace morvel {

// The LV2 plug-in of URI `what` (when `lv2Uri`), or of the bundle folder
// `what`. Throws RenderError (kExitBadPlugin) naming `what`.
std::unique_ptr<RenderPlugin> openLv2Plugin(const std::string& what, bool lv2Uri);

}  // namespace morvel
