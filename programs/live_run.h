// A whole morvel-live run: checks, the JACK client, playing until a signal
// or the server ends it, and the orderly end.
#pragma once

#include "programs/live_options.h"

namespace morvel {

// Audio the recordings' rings hold while the disk is busy.
constexpr double kRecordingBufferSeconds = 4.0;
// The demo voice is made at this rate and resampled to the server's.
constexpr int kDemoVoiceRate = 48000;

// Checks everything the options name (plug-in, files, server, ports) before
// anything starts, plays until stopRun() or the server's end, then stops the
// client, switches the plug-in off, closes it and finishes the recordings.
// Answers kExitOk after stopRun(), kExitNoServer if the server went away,
// kExitBadFile if a recording could not be written. Throws RenderError for
// whatever fails before playing.
int runLive(const LiveOptions& options);

// Asks a running runLive() to stop; async-signal-safe.
void stopRun();

}  // namespace morvel
