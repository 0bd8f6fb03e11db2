// SPDX-License-Identifier: ISC
#include "programs/live/live_options.h"

#include <algorithm>
#include <cctype>

#include "instrument/clean_voices.h"
#include "programs/common/command_line.h"
#include "programs/common/render_error.h"
#include "programs/plugin_hosting/render_plugin.h"

namespace morvel {

// The usage line names only the options that connect, feed or record the client; every other
// option is folded into [options], which kLiveHelpText spells out.
const char kLiveUsageLine[] =
    "usage: morvel-live [--connect] [--input PORT] [--midi PORT] [--output PORT] "
    "[--input-file FILE] [--record FILE] [options]";

// Printed for --help. Each option described here has a handler registered in parseLiveCommand, and
// the defaults it quotes, such as the client name morvel and the 4-second record buffer, are
// kDefaultClientName and kDefaultRecordBufferSeconds.
const char kLiveHelpText[] =
    "Plays the plug-in live as a JACK client: audio in, MIDI in, audio out. Nothing is\n"
    "connected unless asked; Ctrl-C stops it.\n"
    "\n"
    "  --plugin PATH        plug-in binary or LV2 bundle (default: the LV2 bundle\n"
    "                       morvel.lv2 of this build or the installed one,\n"
    "                       ../lib/lv2/morvel.lv2 from this program's folder; else\n"
    "                       morvel.so beside this program or in ../lib/vst). The VST 2\n"
    "                       build's timbre depends on the period: use 512 or more with it\n"
    "  --gate DB            cycles whose peak is below DB dBFS are not captured, so noise\n"
    "                       lets the timbre drift back (default -60; -120 turns it off)\n"
    "  --attack MS          each note rises to its level over MS milliseconds (default 3)\n"
    "  --bend-range SEMITONES  how far pitch bend moves a note, up and down (default 2;\n"
    "                       RPN 0 sets a channel's own)\n"
    "  --per-block-drift    one drift step per period without an input cycle, as the VST 2\n"
    "                       build does, instead of one per 1024 samples at 44.1 kHz\n"
    "  --capture pitch|peaks  pitch (default): one cycle per period of the input's pitch,\n"
    "                       40 Hz to 2 kHz; peaks: a cycle at each of the waveform's\n"
    "                       largest peaks, as the VST 2 build does\n"
    "  --follow MS          with --capture pitch: how fast the timbre follows the input,\n"
    "                       the time to move 63 % of the way to a new sound, 1 to 2000\n"
    "                       (default 30)\n"
    "  --hold-after S       hold the timbre after S seconds of playing: nothing more is\n"
    "                       captured and nothing drifts (the H key toggles hold)\n"
    "  --table FILE         start from the wavetable in FILE, a single-cycle WAV (or any\n"
    "                       audio file of one cycle, 256 to 4096 samples)\n"
    "  --save-table FILE    write the wavetable to FILE (a 1024-sample single-cycle WAV,\n"
    "                       32-bit float) at the end, and whenever the S key is pressed\n"
    "  --name NAME          JACK client name (default morvel)\n"
    "  --connect            first physical capture port to the input, the physical\n"
    "                       playback ports to the output, every physical MIDI source\n"
    "                       to the MIDI input\n"
    "  --input PORT         connect PORT to the input (repeatable)\n"
    "  --midi PORT          connect PORT to the MIDI input (repeatable)\n"
    "  --output PORT        connect the output to PORT (repeatable)\n"
    "  --input-file FILE    loop an audio file (WAV, FLAC, OGG, AIFF...) into the input\n"
    "                       instead of a live input, resampled to the server's rate\n"
    "  --demo-voice         loop the built-in demo voice into the input\n"
    "  --demo-notes         loop the built-in demo melody into the MIDI input, beside\n"
    "                       what the MIDI ports bring (with --demo-voice, in step)\n"
    "  --dynamics X         parameter 0, Dynamics, 0 to 1, at start\n"
    "  --decay X            parameter 1, Decay, 0 to 1 (0 to 5 seconds) or in seconds\n"
    "                       (1.5s), at start\n"
    "  --cc N=PARAM         MIDI controller N (0 to 119) sets PARAM (dynamics or decay)\n"
    "                       to value/127 at its frame (repeatable)\n"
    "  --record FILE        write the output while playing; the type from the name's\n"
    "                       extension as morvel-render's output (32-bit float WAV\n"
    "                       without one)\n"
    "  --record-input FILE  write the input while playing\n"
    "  --record-buffer S    seconds of audio each recording holds while the disk is\n"
    "                       busy (0.1 to 60, default 4); what does not fit is lost,\n"
    "                       reported, and written as silence\n"
    "  --quiet              no status line and no summary\n"
    "  --help               this text\n"
    "  --version            the version\n"
    "\n"
    "A second Ctrl-C or SIGTERM ends it at once.\n"
    "\n"
    "Exit status: 0 stopped with Ctrl-C, SIGTERM, SIGHUP, SIGQUIT or SIGPIPE, 1 bad\n"
    "arguments or port names, 2 unreadable input file or a recording that could not be\n"
    "written (it stops, playing goes on), 3 plug-in fails to load or does not\n"
    "fit (more than 8 inputs or outputs), 4 no JACK server, or the server went away.\n";

namespace {

// Every command-line error goes through here so that it carries kExitUsage; [[noreturn]] lets
// parseMapping end an else branch with it and still return a mapping on every other path.
[[noreturn]] void usageError(const std::string& what) { throw RenderError(kExitUsage, what); }

// Lowers byte by byte. The cast to unsigned char before std::tolower keeps bytes above 127 defined
// where char is signed. It is used so that "7=Decay" and "7=decay" are read alike.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Splits "N=PARAM" at its first '=': "7=Dynamics" gives controller 7 and kDynamicsParameter. The
// number is read within 0 to kLastMappableController, so 120 to 127, the channel mode messages,
// cannot be mapped.
ControllerMapping parseMapping(const std::string& text) {
  // find gives the first '=', so in "7=a=b" the name is "a=b", which matches neither parameter and
  // is refused by the last branch.
  const auto eq = text.find('=');
  if (eq == std::string::npos) {
    usageError("--cc: '" + text + "' is not N=dynamics or N=decay");
  }
  ControllerMapping mapping;
  mapping.controller = parseWholeNumber("--cc", text.substr(0, eq), 0, kLastMappableController);
  const std::string name = lowered(text.substr(eq + 1));
  // The name is compared with parameterName's text, so the spellings accepted are the ones that
  // messages such as loadPlugin's print.
  if (name == parameterName(kDynamicsParameter)) {
    mapping.parameter = kDynamicsParameter;
  } else if (name == parameterName(kDecayParameter)) {
    mapping.parameter = kDecayParameter;
  } else {
    usageError("--cc: '" + text.substr(eq + 1) + "' is not a parameter (dynamics or decay)");
  }
  return mapping;
}

}  // namespace

// Any value other than kDynamicsParameter answers "decay"; the callers shown pass only the two
// LiveParameter values.
const char* parameterName(int parameter) {
  return parameter == kDynamicsParameter ? "dynamics" : "decay";
}

// Each option gets a handler that checks its value as it arrives; the checks that need the whole
// command line run after parse. With --help or --version it returns before those checks and before
// the default plug-in is filled in.
LiveOptions parseLiveCommand(const std::vector<std::string>& args,
                             const std::string& defaultPlugin) {
  LiveOptions o;
  OptionParser parser;
  parser.valued("--plugin", [&](const std::string& v) { o.plugin = v; });
  // JACK's full port names take the form client:port, so a colon in the client name is refused.
  parser.valued("--name", [&](const std::string& v) {
    if (v.find(':') != std::string::npos) {
      usageError("--name: '" + v + "' contains a colon");
    }
    o.name = v;
  });
  // The third argument is true for just the options the help calls repeatable; each use appends
  // another port.
  parser.valued(
      "--input", [&](const std::string& v) { o.inputPorts.push_back(v); }, true);
  parser.valued(
      "--midi", [&](const std::string& v) { o.midiPorts.push_back(v); }, true);
  parser.valued(
      "--output", [&](const std::string& v) { o.outputPorts.push_back(v); }, true);
  parser.valued("--input-file", [&](const std::string& v) { o.inputFile = v; });
  parser.valued("--dynamics", [&](const std::string& v) {
    o.dynamics = static_cast<float>(parseNumber("--dynamics", v, 0, 1));
  });
  parser.valued("--decay", [&](const std::string& v) { o.decay = parseDecay("--decay", v); });
  parser.valued(
      "--cc",
      [&](const std::string& v) {
        const ControllerMapping mapping = parseMapping(v);
        // A linear scan of the mappings so far: a controller given twice is refused even when both
        // uses name the same parameter.
        for (const ControllerMapping& m : o.controllers) {
          if (m.controller == mapping.controller) {
            usageError("--cc: controller " + std::to_string(m.controller) + " is mapped twice");
          }
        }
        o.controllers.push_back(mapping);
      },
      true);
  // Standard output carries the summary: recordings go to files.
  const auto recording = [](const std::string& option, const std::string& v) {
    // Only the literal "-" is refused here. Standard output stays free for the summary that
    // runLive prints.
    if (v == "-") {
      usageError(option + ": standard output is not for recordings; name a file");
    }
    return v;
  };
  parser.valued("--record", [&](const std::string& v) { o.record = recording("--record", v); });
  parser.valued("--record-input",
                [&](const std::string& v) { o.recordInput = recording("--record-input", v); });
  parser.valued("--record-buffer", [&](const std::string& v) {
    o.recordBufferSeconds =
        parseNumber("--record-buffer", v, kMinRecordBufferSeconds, kMaxRecordBufferSeconds);
  });
  parser.flag("--connect", [&] { o.connect = true; });
  // steadyDrift starts true, so this flag can only turn it off.
  parser.flag("--per-block-drift", [&] { o.steadyDrift = false; });
  parser.valued("--gate", [&](const std::string& v) {
    // Accepted from kGateOffDecibels up to 0 dBFS. gateGiven records that the user asked, so
    // runLive can warn when the plug-in turns out to have no gate.
    o.gateDecibels = static_cast<float>(parseNumber("--gate", v, kGateOffDecibels, 0.0));
    o.gateGiven = true;
  });
  parser.valued("--capture", [&](const std::string& v) {
    // parseCaptureMode writes its answer into o.pitchCapture; a false return means the word was
    // neither pitch nor peaks.
    if (!parseCaptureMode(v, o.pitchCapture)) {
      usageError("--capture: '" + v + "' is not pitch or peaks");
    }
    o.captureGiven = true;
  });
  parser.valued("--follow", [&](const std::string& v) {
    o.followMilliseconds = static_cast<float>(
        parseNumber("--follow", v, kShortestFollowMilliseconds, kLongestFollowMilliseconds));
    // --follow also sets captureGiven: it is a setting of pitch capture, and runLive warns about
    // both options alike when the plug-in captures at peaks only.
    o.captureGiven = true;
  });
  parser.valued("--hold-after", [&](const std::string& v) {
    // Kept in seconds here; runLive turns it into frames at the server's rate.
    o.holdAfterSeconds = parseNumber("--hold-after", v, 0.0, kLongestHoldAfterSeconds);
  });
  parser.valued("--table", [&](const std::string& v) { o.table = v; });
  parser.valued("--save-table", [&](const std::string& v) { o.saveTable = v; });
  parser.valued("--attack", [&](const std::string& v) {
    o.attackMilliseconds =
        static_cast<float>(parseNumber("--attack", v, 0.0, kMaxAttackMilliseconds));
  });
  parser.valued("--bend-range", [&](const std::string& v) {
    o.bendRange = static_cast<float>(parseNumber("--bend-range", v, 0.0, kMaxBendSemitones));
  });
  parser.flag("--demo-voice", [&] { o.demoVoice = true; });
  parser.flag("--demo-notes", [&] { o.demoNotes = true; });
  parser.flag("--quiet", [&] { o.quiet = true; });
  parser.flag("--help", [&] { o.help = true; });
  // -h is the only short alias.
  parser.flag("-h", [&] { o.help = true; });
  parser.flag("--version", [&] { o.version = true; });
  parser.parse(args, " (ports are named with --input, --midi and --output)");
  if (o.help || o.version) {
    return o;
  }

  // Only emptiness is tested, so an explicit --plugin "" also falls back to the default.
  if (o.plugin.empty()) {
    o.plugin = defaultPlugin;
  }
  // The input sources exclude each other; once this passes, at most one of demoVoice and inputFile
  // is set.
  if (o.demoVoice && !o.inputFile.empty()) {
    usageError("--demo-voice and --input-file both name the input; give one");
  }
  // Because of the check above, the message names whichever of the two file inputs was given.
  if (o.fileInput() && !o.inputPorts.empty()) {
    usageError(std::string(o.demoVoice ? "--demo-voice" : "--input-file") +
               " replaces the live input; --input " + o.inputPorts.front() +
               " has no port to go to");
  }
  // These checks compare names as text. The same file under two spellings, such as ./a.wav and
  // a.wav, is caught later by checkDistinctFiles in runLive.
  if (!o.record.empty() && o.record == o.recordInput) {
    usageError("--record and --record-input name the same file " + o.record);
  }
  // Both recording paths are tested in turn. The !out->empty() tests keep two absent options, both
  // empty strings, from counting as a clash.
  for (const std::string* out : {&o.record, &o.recordInput}) {
    if (!out->empty() && *out == o.inputFile) {
      usageError(o.inputFile + " would be overwritten by the recording");
    }
    if (!out->empty() && *out == o.saveTable) {
      usageError("--save-table " + o.saveTable + " names the same file as a recording");
    }
  }
  // --table may name the same file as --save-table; only the input file is protected from the
  // saved table.
  if (!o.saveTable.empty() && o.saveTable == o.inputFile) {
    usageError(o.inputFile + " would be overwritten by --save-table");
  }
  return o;
}

}  // namespace morvel
