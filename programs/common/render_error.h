// SPDX-License-Identifier: ISC
// Errors of the renderer: a message that names the file and what is wrong,
// and the exit status that the command ends with.
#pragma once

#include <stdexcept>
#include <string>

namespace morvel {

enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 1,      // bad arguments
  kExitBadFile = 2,    // input unreadable or invalid, output not writable
  kExitBadPlugin = 3,  // plug-in fails to load or answers null
  kExitNoServer = 4,   // live: no JACK server answers, or it went away
};

// A run ended by signal N exits with 128 + N, as shells report it.
constexpr int kExitSignalBase = 128;

class RenderError : public std::runtime_error {
public:
  RenderError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

private:
  int code_;
};

}  // namespace morvel
