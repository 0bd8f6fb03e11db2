// SPDX-License-Identifier: ISC
// morvel-live: plays the plug-in live as a JACK client, MIDI and audio in,
// audio out, until Ctrl-C.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "morvel/config.h"
#include "programs/common/render_error.h"
#include "programs/live/live_options.h"
#include "programs/live/live_run.h"
#include "programs/live/terminal_keys.h"
#include "programs/plugin_hosting/program_path.h"
#include "programs/plugin_hosting/render_plugin.h"

namespace {

// The first stop signal asks for the orderly end (the recordings complete);
// a second SIGINT, SIGTERM, SIGHUP or SIGQUIT, for a program that does not
// end soon enough (a disk that does not answer), ends it at once, with the
// takes as their last header update left them. SIGPIPE (standard output or
// error gone with the terminal or the ssh connection) only asks for the end.
void onSignal(int number) {
  if (number != SIGPIPE && morvel::stopRunRequested()) {
    morvel::restoreTerminal();
    ::_exit(128 + number);
  }
  morvel::stopRun();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const std::string fallback = morvel::defaultPlugin(morvel::playsLv2());
    const morvel::LiveOptions options = morvel::parseLiveCommand(args, fallback);
    if (options.help) {
      std::printf("%s\n\n%s", morvel::kLiveUsageLine, morvel::kLiveHelpText);
      return morvel::kExitOk;
    }
    if (options.version) {
      std::printf("morvel-live %s\n", morvel::kVersion);
      return morvel::kExitOk;
    }
    morvel::requireDefaultPlugin(options.plugin, fallback, morvel::playsLv2());
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Closing the terminal (SIGHUP), a broken pipe or ssh connection
    // (SIGPIPE) and Ctrl+Backslash (SIGQUIT) end the program as Ctrl-C does.
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
      sigaction(number, &action, nullptr);
    }
    // A mask inherited from the program that started this one would hold
    // them back.
    morvel::unblockStopSignals();
    return morvel::runLive(options);
  } catch (const morvel::RenderError& error) {
    std::fprintf(stderr, "morvel-live: %s\n", error.what());
    if (error.code() == morvel::kExitUsage) {
      std::fprintf(stderr, "%s\n", morvel::kLiveUsageLine);
    }
    return error.code();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "morvel-live: %s\n", error.what());
    return morvel::kExitBadFile;
  }
}
