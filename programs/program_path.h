// Where a program finds what was built beside it.
#pragma once

#include <string>

namespace morvel {

// The plug-in binary morvel.so in the running program's folder (just
// "morvel.so" if that folder cannot be found).
std::string pluginBesideProgram();

}  // namespace morvel
