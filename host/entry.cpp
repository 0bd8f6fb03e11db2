// SPDX-License-Identifier: ISC
// The plug-in binary's entry point: the one exported function, and on Windows
// the library's load notification.
#include "host/aeffect.h"
#include "instrument/cycle_synth.h"

#include <new>

#ifdef _WIN32
#include <windows.h>
#endif

// Called by the host on its interface thread, once per instance it wants.
// Asks the host for its version and answers null if it gives none; otherwise
// allocates one instrument and hands out its record.
//
// The symbol is exported as `main`, a name C++ reserves for the program's
// entry: on Linux through an assembler label, on Windows through the
// module-definition file.
#ifdef _WIN32
extern "C" AEffect* pluginMain(audioMasterCallback audioMaster);
#else
extern "C" __attribute__((visibility("default"))) AEffect* pluginMain(
    audioMasterCallback audioMaster) __asm__("main");
#endif

extern "C" AEffect* pluginMain(audioMasterCallback audioMaster) {
  if (audioMaster(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) {
    return nullptr;
  }
  auto* effect = new (std::nothrow) CycleSynthEffect(audioMaster);
  if (effect == nullptr) {
    return nullptr;
  }
  return effect->getAeffect();
}

#ifdef _WIN32
// Loading and unloading always succeed; the library keeps no state of its own.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
