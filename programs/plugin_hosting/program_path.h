// SPDX-License-Identifier: ISC
// Where a program finds the plug-in it plays by default.
#pragma once

#include <string>
#include <vector>

namespace morvel {

// The plug-in binary morvel.so in the running program's folder (a build
// tree), else the installed one, ../lib/vst/morvel.so from that folder (an
// installed program); the one beside it when neither is there, and just
// "morvel.so" if the program's folder cannot be found.
std::string defaultVstPlugin();

// What the programs play by default: where this build plays LV2 plug-ins,
// the LV2 bundle of the build tree (../lv2/morvel.lv2 from the program's
// folder) or the installed one (../lib/lv2/morvel.lv2), whose timbre holds
// at any block length; otherwise, or where neither is there, the VST
// plug-in of defaultVstPlugin().
std::string defaultPlugin(bool playsLv2);

// Every place defaultPlugin looks, in the order it looks.
std::vector<std::string> defaultPluginPlaces(bool playsLv2);

// Before any work: where the program plays its default plug-in (`plugin` is
// `fallback`, what defaultPlugin answered) and nothing is there, throws
// RenderError (kExitBadPlugin) naming every place searched.
void requireDefaultPlugin(const std::string& plugin, const std::string& fallback, bool playsLv2);

}  // namespace morvel
