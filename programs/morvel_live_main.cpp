// morvel-live: plays the plug-in live as a JACK client, MIDI and audio in,
// audio out, until Ctrl-C.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "morvel/config.h"
#include "programs/live_options.h"
#include "programs/live_run.h"
#include "programs/program_path.h"
#include "programs/render_error.h"

namespace {

// Runs the live program. It parses the command line, answers --help or --version, and routes
// SIGINT and SIGTERM to stopRun. It then returns runLive's status. A RenderError exits with its
// own code, followed by the usage line when the code is kExitUsage. Any other exception exits with
// kExitBadFile.
void onSignal(int) { morvel::stopRun(); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const morvel::LiveOptions options = morvel::parseLiveCommand(args, morvel::defaultVstPlugin());
    if (options.help) {
      std::printf("%s\n\n%s", morvel::kLiveUsageLine, morvel::kLiveHelpText);
      return morvel::kExitOk;
    }
    if (options.version) {
      std::printf("morvel-live %s\n", morvel::kVersion);
      return morvel::kExitOk;
    }
    // The handlers are installed only after help and version are answered, with an empty mask and
    // no flags.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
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
