// Where a program finds the plug-in it plays by default.
#pragma once

#include <string>

namespace morvel {

// The plug-in binary morvel.so in the running program's folder (a build
// tree), else the installed one, ../lib/vst/morvel.so from that folder (an
// installed program); the one beside it when neither is there, and just
// "morvel.so" if the program's folder cannot be found.
std::string defaultPlugin();

}  // namespace morvel
