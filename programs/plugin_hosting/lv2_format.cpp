// SPDX-License-Identifier: ISC
// This build plays LV2 plug-ins, through lilv (Lv2Host).
#include "programs/plugin_hosting/lv2_format.h"

#include "programs/plugin_hosting/lv2_host.h"

namespace morvel {

std::unique_ptr<RenderPlugin> openLv2Plugin(const std::string& what, bool lv2Uri) {
  return std::make_unique<Lv2Host>(what, lv2Uri);
}

bool playsLv2() { return true; }

}  // namespace morvel
