// SPDX-License-Identifier: ISC
// The renderer's command line: every argument checked before any work.
#pragma once

#include <string>
#include <vector>

#include "programs/render/render.h"

namespace morvel {

struct Command {
  RenderOptions options;
  bool help = false;
  bool version = false;
  bool quiet = false;
};

constexpr char kDemoOutput[] = "morvel-demo.wav";
constexpr char kDemoPlot[] = "morvel-demo.png";
constexpr char kDefaultOutput[] = "out.wav";

// Parses the arguments after the program name. `defaultPlugin` is used
// without --plugin. Throws RenderError (kExitUsage) on any bad argument.
Command parseCommand(const std::vector<std::string>& args, const std::string& defaultPlugin);

extern const char kUsageLine[];
extern const char kHelpText[];

}  // namespace morvel
