// SPDX-License-Identifier: ISC
// morvel-render: plays a MIDI file through the plug-in, with the timbre
// taken from an input recording, and writes the audio (and a picture).
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>

#include "morvel/config.h"
#include "programs/common/render_error.h"
#include "programs/plugin_hosting/program_path.h"
#include "programs/plugin_hosting/render_plugin.h"
#include "programs/render/cli.h"
#include "programs/render/render.h"

namespace {

void onSignal(int signal) { morvel::interruptRender(signal); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const std::string fallback = morvel::defaultPlugin(morvel::playsLv2());
    const morvel::Command command = morvel::parseCommand(args, fallback);
    if (command.help) {
      std::printf("%s\n\n%s", morvel::kUsageLine, morvel::kHelpText);
      return morvel::kExitOk;
    }
    if (command.version) {
      std::printf("morvel-render %s\n", morvel::kVersion);
      return morvel::kExitOk;
    }
    morvel::requireDefaultPlugin(command.options.plugin, fallback, morvel::playsLv2());
    // A signal stops the render cleanly: no temporary file is left behind.
    // A reader that goes away from a pipe ends it the same way.
    // Without SA_RESTART, so that a wait (for a FIFO's reader, say) ends too.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      ::sigaction(signal, &action, nullptr);
    }
    const morvel::RenderOptions& options = command.options;
    const morvel::RenderSummary summary = morvel::render(options);
    if (!summary.midiDelivered) {
      morvel::warn(options.plugin +
                   " never asked for MIDI (audioMasterWantMidi), so no notes were played");
    }
    if (summary.overFullScale > 0 && !summary.keepsOverFullScale) {
      morvel::warn(morvel::displayName(options.output, true) + ": " +
                   std::to_string(summary.overFullScale) +
                   " samples were clipped at full scale (peak " +
                   morvel::describePeak(summary.peak) + "); lower it with --gain or --normalize");
    }
    if (summary.overFullScale > 0 && summary.keepsOverFullScale) {
      morvel::warn(morvel::displayName(options.output, true) + " holds " +
                   std::to_string(summary.overFullScale) + " samples beyond full scale (peak " +
                   morvel::describePeak(summary.peak) +
                   "), which would clip in a 16/24-bit file; lower it with --gain or --normalize");
    }
    if (summary.capture) {
      for (const std::string& warning : summary.capture->warnings()) {
        morvel::warn(warning);
      }
    }
    if (!command.quiet) {
      // The summary stays off standard output when the audio or picture goes there.
      const bool streaming = options.outputTarget.standardOutput ||
                             (options.plotTarget && options.plotTarget->standardOutput);
      std::fprintf(streaming ? stderr : stdout, "%s\n", morvel::describe(options, summary).c_str());
    }
    return morvel::kExitOk;
  } catch (const morvel::RenderError& error) {
    std::fprintf(stderr, "morvel-render: %s\n", error.what());
    if (error.code() == morvel::kExitUsage) {
      std::fprintf(stderr, "%s\n", morvel::kUsageLine);
    }
    return error.code();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "morvel-render: %s\n", error.what());
    return morvel::kExitBadFile;
  }
}
