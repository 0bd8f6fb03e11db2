// morvel-render: plays a MIDI file through the plug-in, with the timbre
// taken from an input recording, and writes the audio (and a picture).
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>

#include "programs/cli.h"
#include "programs/program_path.h"
#include "programs/render_error.h"

namespace {

// Runs the render program. It parses the arguments, with the plug-in beside the program as the
// default, prints help, and routes SIGINT and SIGTERM to interruptRender. It then renders and
// warns on stderr when the plug-in never received MIDI. The summary is printed unless quiet. A
// RenderError exits with its code and adds the usage line for usage errors; other exceptions exit
// with kExitBadFile.
void onSignal(int) { morvel::interruptRender(); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const morvel::Command command = morvel::parseCommand(args, morvel::pluginBesideProgram());
    if (command.help) {
      std::printf("%s\n\n%s", morvel::kUsageLine, morvel::kHelpText);
      return morvel::kExitOk;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    const morvel::RenderSummary summary = morvel::render(command.options);
    if (!summary.midiDelivered) {
      std::fprintf(stderr,
                   "morvel-render: warning: %s never asked for MIDI (audioMasterWantMidi), so "
                   "no notes were played\n",
                   command.options.plugin.c_str());
    }
    if (!command.quiet) std::printf("%s\n", morvel::describe(command.options, summary).c_str());
    return morvel::kExitOk;
  } catch (const morvel::RenderError& error) {
    std::fprintf(stderr, "morvel-render: %s\n", error.what());
    if (error.code() == morvel::kExitUsage) std::fprintf(stderr, "%s\n", morvel::kUsageLine);
    return error.code();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "morvel-render: %s\n", error.what());
    return morvel::kExitBadFile;
  }
}
