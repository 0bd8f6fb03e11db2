/*
 * Turns the renderer's argument list into a Command. Two tables map each option name to a lambda
 * that writes into command.options, or into quiet and help; the valued ones run their own range or
 * spelling check. One pass over the arguments splits `--name=value`, refuses repeats and
 * dispatches. After that pass, unless help was asked for, the derived settings are filled in: demo
 * mode, the default output, plot and plug-in paths, and FLAC from the output's extension. Last
 * come the checks that no two of the named files are the same.
 */
#include "programs/cli.h"

#include <cmath>
#include <functional>
#include <map>

#include "programs/command_line.h"
#include "programs/render_error.h"

namespace morvel {

const char kUsageLine[] =
    "usage: morvel-render [--input AUDIO] [--midi FILE.mid] [--output FILE] [--plot FILE.png] "
    "[options]";

// The ranges this text gives (--block 1 to 8192, --dynamics and --decay 0 to 1) are the ones the
// lambdas in parseCommand check.
const char kHelpText[] =
    "Renders a MIDI file through the plug-in, which takes its timbre from the input audio.\n"
    "With neither --input nor --midi it renders a built-in demo to morvel-demo.wav and\n"
    "morvel-demo.png.\n"
    "\n"
    "  --input FILE     audio whose timbre the instrument takes (WAV, FLAC, OGG, AIFF...);\n"
    "                   channels are mixed to one, the render runs at its sample rate\n"
    "  --midi FILE      Standard MIDI File (type 0 or 1) to play\n"
    "  --output FILE    audio to write (default out.wav)\n"
    "  --format F       float (32-bit float WAV, default), 16, 24 (PCM WAV) or flac\n"
    "  --plot FILE      draw the input, notes, output and single cycles as PNG\n"
    "  --plugin PATH    plug-in binary (default: morvel.so beside this program)\n"
    "  --rate HZ        sample rate when there is no input (default 44100)\n"
    "  --block N        samples per block, 1 to 8192 (default 256)\n"
    "  --tail SECONDS   release tail after the last note or the input's end (default 2);\n"
    "                   it ends early once the output has been silent for 0.1 s\n"
    "  --dynamics X     parameter 0, Dynamics, 0 to 1\n"
    "  --decay X        parameter 1, Decay, 0 to 1 (0 to 5 seconds)\n"
    "  --adding         use the adding process call on a cleared buffer\n"
    "  --quiet          no progress bar and no summary\n"
    "  --help           this text\n"
    "\n"
    "Exit status: 0 done, 1 bad arguments, 2 unreadable or invalid input or unwritable\n"
    "output, 3 plug-in fails to load or creates no effect.\n";

namespace {

[[noreturn]] void usageError(const std::string& what) { throw RenderError(kExitUsage, what); }

// The shared checks, under the short names used below.
double number(const std::string& option, const std::string& text, double low, double high) {
  return parseNumber(option, text, low, high);
}
int integer(const std::string& option, const std::string& text, int low, int high) {
  return parseWholeNumber(option, text, low, high);
}

// True when s ends with tail, compared byte for byte; a tail longer than s gives false before
// compare could run out of range.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

Command parseCommand(const std::vector<std::string>& args, const std::string& defaultPlugin) {
  Command command;
  RenderOptions& o = command.options;
  // Set by --format so that the extension rule after the loop never overrides a format the user
  // chose.
  bool formatGiven = false;
  // The raw --rate text, kept so that --rate alongside --input is refused after the loop,
  // whichever order the two came in.
  std::string rateText;
  // Times each name was given after the '=' split: --rate=1 and --rate 2 both count as --rate, but
  // -h and --help are counted apart.
  std::map<std::string, int> seen;
  const std::map<std::string, std::function<void(const std::string&)>> valued = {
      {"--input", [&](const std::string& v) { o.input = v; }},
      {"--midi", [&](const std::string& v) { o.midi = v; }},
      {"--output", [&](const std::string& v) { o.output = v; }},
      {"--plot", [&](const std::string& v) { o.plot = v; }},
      {"--plugin", [&](const std::string& v) { o.plugin = v; }},
      {"--rate",
       [&](const std::string& v) {
         rateText = v;
         o.sampleRate = integer("--rate", v, kMinSampleRate, kMaxSampleRate);
       }},
      {"--block", [&](const std::string& v) { o.blockSize = integer("--block", v, 1, 8192); }},
      {"--tail",
       [&](const std::string& v) { o.tailSeconds = number("--tail", v, 0.0, kMaxTailSeconds); }},
      {"--dynamics",
       [&](const std::string& v) {
         o.dynamics = static_cast<float>(number("--dynamics", v, 0, 1));
       }},
      {"--decay",
       [&](const std::string& v) { o.decay = static_cast<float>(number("--decay", v, 0, 1)); }},
      {"--format",
       [&](const std::string& v) {
         formatGiven = true;
         if (v == "float") {
           o.format = OutputFormat::kFloat;
         } else if (v == "16") {
           o.format = OutputFormat::kPcm16;
         } else if (v == "24") {
           o.format = OutputFormat::kPcm24;
         } else if (v == "flac") {
           o.format = OutputFormat::kFlac;
         } else {
           usageError("--format: '" + v + "' is not one of float, 16, 24, flac");
         }
       }},
  };
  const std::map<std::string, std::function<void()>> flags = {
      {"--adding", [&] { o.adding = true; }},
      {"--quiet", [&] { command.quiet = true; }},
      {"--help", [&] { command.help = true; }},
      {"-h", [&] { command.help = true; }},
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inlineValue = false;
    // Only arguments starting with "--" are split, at the first '=': --output=a=b.wav gives name
    // --output and value a=b.wav, while -h=1 stays whole and is an unknown option.
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    if (++seen[name] > 1) usageError(name + " is given twice");
    if (auto flag = flags.find(name); flag != flags.end()) {
      if (inlineValue) usageError(name + " takes no value");
      flag->second();
    } else if (auto option = valued.find(name); option != valued.end()) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) usageError(name + " needs a value");
        // The next argument is taken as the value whatever it looks like, so --output --quiet
        // names a file called --quiet.
        value = args[++i];
      }
      // Both --output= and an empty following argument are refused here, before any lambda sees
      // them.
      if (value.empty()) usageError(name + " needs a value");
      option->second(value);
    } else if (name.rfind("-", 0) == 0) {
      usageError("unknown option " + name);
    } else {
      usageError("unexpected argument '" + name + "' (files are given with --input and --midi)");
    }
  }
  // Help still waits for the whole list to be parsed, so a bad option anywhere is reported, but it
  // skips every default and conflict check below.
  if (command.help) return command;

  o.demo = o.input.empty() && o.midi.empty();
  // --rate was range-checked when read; here it is refused outright because an input file sets the
  // rate.
  if (!o.input.empty() && !rateText.empty()) {
    usageError(
        "--rate: the render runs at the input's sample rate; --rate is only for "
        "renders without --input");
  }
  if (o.output.empty()) o.output = o.demo ? kDemoOutput : kDefaultOutput;
  if (o.plot.empty() && o.demo) o.plot = kDemoPlot;
  if (o.plugin.empty()) o.plugin = defaultPlugin;
  // The extension test is case-sensitive, so out.FLAC keeps the format already set.
  if (!formatGiven && endsWith(o.output, ".flac")) o.format = OutputFormat::kFlac;
  // Paths are compared as strings, after the defaults above are filled in, so a default plot name
  // can clash too.
  if (o.output == o.plot) usageError("--output and --plot name the same file " + o.output);
  // Neither the input nor the MIDI file may share a name with the output or the plot; one that was
  // not given is empty and skipped.
  for (const std::string* in : {&o.input, &o.midi}) {
    if (!in->empty() && (*in == o.output || *in == o.plot)) {
      usageError(*in + " would be overwritten by the output");
    }
  }
  o.progress = !command.quiet;
  return command;
}

}  // namespace morvel
