// SPDX-License-Identifier: ISC
// A whole morvel-live run: checks, the JACK client, playing until a signal
// or the server ends it, and the orderly end.
#pragma once

#include "programs/live/live_options.h"

namespace morvel {

// The demo voice is made at this rate and resampled to the server's.
constexpr int kDemoVoiceRate = 48000;

// Checks everything the options name (plug-in, files, server, ports) before
// anything starts, plays until stopRun() or the server's end, then stops the
// client, switches the plug-in off, closes it and finishes the recordings.
// Answers kExitOk after stopRun(), kExitNoServer if the server went away,
// kExitBadFile if a recording could not be written (it stopped alone, and
// playing went on until the end). Throws RenderError for
// whatever fails before playing.
int runLive(const LiveOptions& options);

// Asks a running runLive() to stop; async-signal-safe.
void stopRun();
// True once stopRun() was called; async-signal-safe.
bool stopRunRequested();

// Lets SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE through to the calling
// thread. The program calls it at its start, and runLive() again once JACK
// has opened the client (libjack blocks SIGPIPE in the thread that opens
// it), so that the main thread receives them.
void unblockStopSignals();

}  // namespace morvel
