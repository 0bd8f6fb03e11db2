// SPDX-License-Identifier: ISC
// A minimal loader of 32-bit Windows DLLs for 32-bit Linux, so that the host
// check can run the shipped DLL's own machine code where no 32-bit Windows
// (or Wine) runs: under qemu-i386, or on a 32-bit Linux machine.
//
// It maps the image, applies its base relocations, binds its imports to a
// small set of stand-ins for the system DLLs, runs its TLS callbacks and its
// entry point, and finds exports by name. The stand-ins cover what the
// MinGW-w64 runtime and the plug-in call on one thread: memory, strings, the
// C runtime's start-up, critical sections and thread-local slots. Any other
// import is bound to a stub that names it and aborts, so a DLL that needs
// more fails loudly instead of computing something else.
#pragma once

#include <string>
#include <vector>

namespace pe {

struct Image {
  unsigned char* base = nullptr;
  std::vector<std::string> exportNames;
  unsigned exportedFunctions = 0;
};

// Loads the DLL at `path` and runs its start-up. On failure answers false and
// describes the problem in `error`.
bool load(const char* path, Image& image, std::string& error);

// The address of the export named `name`, or null.
void* exportAddress(const Image& image, const char* name);

}  // namespace pe
