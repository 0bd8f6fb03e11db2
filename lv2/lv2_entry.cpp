// SPDX-License-Identifier: ISC
// The LV2 module's entry point, its one exported symbol.
#include "lv2/lv2_plugin.h"

// Called by the host on a non-real-time thread while it scans the bundle:
// the plug-in's descriptor for index 0, null past the end of the list.
// LV2_SYMBOL_EXPORT gives it C linkage and default visibility; everything
// else in the module is hidden.
LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
  return index == 0 ? morvel::lv2::descriptor() : nullptr;
}
