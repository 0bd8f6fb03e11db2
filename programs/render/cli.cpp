// SPDX-License-Identifier: ISC
#include "programs/render/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "instrument/clean_voices.h"
#include "instrument/midi_bytes.h"
#include "programs/common/command_line.h"
#include "programs/common/render_error.h"
#include "programs/media/audio_format.h"
#include "programs/media/output_file.h"
#include "programs/plugin_hosting/render_plugin.h"

namespace morvel {

const char kUsageLine[] =
    "usage: morvel-render [-i AUDIO] [-m FILE.mid] [-o FILE] [--plot FILE.png] [options]";

const char kHelpText[] =
    "Renders a MIDI file through the plug-in, which takes its timbre from the input audio.\n"
    "With neither --input nor --midi it renders a built-in demo to morvel-demo.wav and\n"
    "morvel-demo.png.\n"
    "\n"
    "A good timbre has one clear pitch whose fundamental is its strongest partial: a saw,\n"
    "a square, a bass line, a vowel sung on a low note. Chords, noise and vowels whose\n"
    "formants outweigh the fundamental give no steady timbre. Pitches from rate/599 to\n"
    "rate/21 are captured: 74 Hz to 2.1 kHz at 44.1 kHz, 80 Hz to 2.3 kHz at 48 kHz,\n"
    "160 Hz to 4.6 kHz at 96 kHz. The summary says what was captured.\n"
    "Dynamics (0 to 1, default 0.1): how much of the input's own loudness the timbre\n"
    "keeps (0: every cycle at one level). Decay (0 to 1 = 0 to 5 s, default 0.2 = 1 s):\n"
    "the release, the time a released note takes to fall 60 dB.\n"
    "\n"
    "Material\n"
    "  -i, --input FILE audio whose timbre the instrument takes (WAV, FLAC, OGG, AIFF...);\n"
    "                   channels are mixed to one, the render runs at its sample rate;\n"
    "                   - reads standard input\n"
    "  -m, --midi FILE  Standard MIDI File (type 0 or 1) to play; - reads standard input\n"
    "  --loop-input     repeat the input until the MIDI ends (for short samples)\n"
    "  --channel LIST   play only these MIDI channels, 1 to 16: 10, 1-9,11-16 (default all)\n"
    "  -r, --rate HZ    sample rate of the render (default: the input's, else 44100); an\n"
    "                   input at another rate is resampled\n"
    "\n"
    "Length: with --midi the render lasts until the MIDI ends (its last End of Track),\n"
    "whatever the input's length, and then the release tail; without --midi it lasts as\n"
    "long as the input and the tail. --length sets it outright.\n"
    "  --tail SECONDS   release tail after the MIDI's end (default 2, or Decay's release\n"
    "                   time when that is longer); it ends early once\n"
    "                   the output has been silent for 0.1 s\n"
    "  --length SECONDS\n"
    "                   the render's whole length, tail included, exactly\n"
    "\n"
    "Output\n"
    "  -o, --output FILE\n"
    "                   audio to write (default out.wav); - writes standard output. The type\n"
    "                   follows the extension: wav, flac, ogg, opus, aiff, au, caf, w64,\n"
    "                   rf64, raw, mp3 and the other types libsndfile writes; no extension\n"
    "                   gives WAV (AU on a pipe or a device, which cannot seek)\n"
    "  --format TYPE    the type by name; it must agree with a file's extension\n"
    "  --encoding E     float (32-bit float, the default where the type holds it), 8, 16,\n"
    "                   24 or 32 (bits of integer samples; FLAC defaults to 24). --format 16,\n"
    "                   24 and float are taken as --encoding, as before\n"
    "  -g, --gain DB    scale the output by DB decibels\n"
    "  --normalize [DBFS]  (or --normalise) scale the finished render so that its peak\n"
    "                   is DBFS (default -1)\n"
    "  --plot FILE      draw the input, notes, output and single cycles as PNG\n"
    "\n"
    "Plug-in\n"
    "  --plugin PATH    VST plug-in binary, or LV2 bundle folder such as morvel.lv2\n"
    "                   (default: the LV2 bundle morvel.lv2 of this build, else the\n"
    "                   installed one, ../lib/lv2/morvel.lv2 from this program's folder;\n"
    "                   without either, the VST plug-in morvel.so beside this program or\n"
    "                   in ../lib/vst. The VST 2 build's timbre depends on the block\n"
    "                   length: use --block 512 or more with it)\n"
    "  --lv2 URI        LV2 plug-in by its URI, found on LV2_PATH (or lilv's default\n"
    "                   folders); Morvel's is urn:vantrelmuskar:morvel\n"
    "  --dynamics X     parameter 0, Dynamics, 0 to 1\n"
    "  --decay X        parameter 1, Decay, 0 to 1 (0 to 5 seconds), or in seconds: 1.5s;\n"
    "                   for an LV2 plug-in, 0 to 1 spans the control's range (Decay's\n"
    "                   0 to 5 seconds)\n"
    "  --param I=X      parameter I set to X, 0 to 1; may be given several times (for an\n"
    "                   LV2 plug-in, its control inputs in port order, each over its range)\n"
    "  --block N        samples per block, 1 to 8192 (default 256)\n"
    "  --gate DB        cycles whose peak is below DB dBFS are not captured, so noise lets\n"
    "                   the timbre drift back (default -60; -120 turns it off; LV2 build)\n"
    "  --per-block-drift  one drift step per block without an input cycle, as the VST 2\n"
    "                   build does, instead of one per 1024 samples at 44.1 kHz (LV2 build)\n"
    "  --capture pitch|peaks  pitch (default): one cycle per period of the input's pitch,\n"
    "                   40 Hz to 2 kHz; peaks: a cycle at each of the waveform's largest\n"
    "                   peaks, as the VST 2 build does (LV2 build)\n"
    "  --follow MS      with --capture pitch: how fast the timbre follows the input, the\n"
    "                   time to move 63 % of the way to a new sound, 1 to 2000 (default\n"
    "                   30; LV2 build)\n"
    "  --attack MS      each note rises to its level over MS milliseconds (default 3;\n"
    "                   LV2 build)\n"
    "  --bend-range SEMITONES  how far pitch bend moves a note, up and down (default 2;\n"
    "                   RPN 0 in the MIDI sets a channel's own; LV2 build)\n"
    "  --adding         use the adding process call on a cleared buffer (VST only)\n"
    "  --hold-after S   hold the timbre from S seconds on: nothing more is captured and\n"
    "                   nothing drifts (LV2 build)\n"
    "  --table FILE     start from the wavetable in FILE, a single-cycle WAV (or any audio\n"
    "                   file of one cycle, 256 to 4096 samples); with --hold-after 0 the\n"
    "                   render plays only it (LV2 build)\n"
    "  --save-table FILE  write the wavetable as the render leaves it to FILE, a 1024-sample\n"
    "                   single-cycle WAV, 32-bit float (LV2 build)\n"
    "\n"
    "  --quiet          no progress bar and no summary (warnings still show)\n"
    "  --help           this text\n"
    "  --version        the version\n"
    "\n"
    "The summary gives the peak and the samples beyond full scale: an integer type clips\n"
    "them, a float file keeps them (a warning says they would clip in a 16/24-bit file).\n"
    "A regular file is written under a temporary name and renamed into place when\n"
    "complete; links are written through; devices, FIFOs and - are written directly.\n"
    "\n"
    "Exit status: 0 done, 1 bad arguments, 2 unreadable or invalid input or unwritable\n"
    "output, 3 plug-in fails to load or creates no effect, 128+N ended by signal N.\n";

namespace {

// Upper bound for the index half of --param, so "--param 10000=0.5" is refused by parameter()
// below while any index from 0 to 9999 passes.
constexpr int kMaxParameterIndex = 9999;
// Must agree with the literal index 1 that --decay is stored under further down; the default-tail
// loop finds Decay's value by this index, whether it came from --decay or from --param 1=X.
constexpr int kDecayParameterIndex = 1;

// Every argument check in this file fails through here, so each failure carries the bad-arguments
// exit status along with its message; being noreturn lets callers use it inside value-returning
// branches.
[[noreturn]] void usageError(const std::string& what) { throw RenderError(kExitUsage, what); }

// A yes-or-no test of whether the whole text is one finite number, with no range or option name;
// only the --normalize lookahead uses it, to decide whether the next argument is a level.
bool parseNumber(const std::string& text, double& value) {
  char* end = nullptr;
  // strtod sets errno only on failure, so a stale ERANGE from an earlier call would otherwise
  // reject a good number.
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  // "-3" passes; "3dB" fails because end stops at the 'd'; "" fails on the empty check; "1e999"
  // fails on ERANGE; "inf" and "nan" fail on isfinite.
  return !text.empty() && end == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
}

// The checks shared with the other programs (command_line.h).
double number(const std::string& option, const std::string& text, double low, double high) {
  // Overload resolution on four arguments picks the shared, range-checking version rather than the
  // two-argument test above.
  return morvel::parseNumber(option, text, low, high);
}

int integer(const std::string& option, const std::string& text, int low, int high) {
  // A thin wrapper so the option handlers read alike; the range check and its message are
  // parseWholeNumber's.
  return parseWholeNumber(option, text, low, high);
}

// "10", "1-9,11-16": channels 1 to 16 as a set of bits.
ChannelSet channelSet(const std::string& text) {
  // Bit c-1 stands for channel c: channel 1 is bit 0, channel 16 is bit 15. Overlapping items only
  // set a bit twice.
  ChannelSet set = 0;
  std::size_t from = 0;
  // The test is <= so the text after the last comma, or the whole text when there is none, is
  // still read; an empty item, as from a trailing comma "10,", reaches integer as empty text.
  while (from <= text.size()) {
    std::size_t comma = text.find(',', from);
    if (comma == std::string::npos) {
      comma = text.size();
    }
    const std::string item = text.substr(from, comma - from);
    // The search starts at index 1, so a leading minus stays part of the first number ("-3" is
    // then refused as below 1) instead of being read as a range with an empty start.
    const std::size_t dash = item.find('-', 1);
    const int first = integer("--channel", item.substr(0, dash), 1, midi::kChannels);
    const int last = dash == std::string::npos
                         ? first
                         : integer("--channel", item.substr(dash + 1), 1, midi::kChannels);
    // "5-3" names no channel and is refused rather than giving an empty set.
    if (last < first) {
      usageError("--channel: " + item + " is an empty range");
    }
    for (int c = first; c <= last; ++c) {
      // The OR is done in unsigned, so the result is cast back to ChannelSet.
      set = static_cast<ChannelSet>(set | (1u << (c - 1)));
    }
    // Tracing "1-9,11-16": the first item sets bits 0 to 8, from moves to 4, the second sets bits
    // 10 to 15, and from becomes size+1, which ends the loop.
    from = comma + 1;
  }
  return set;
}

// "3=0.25" gives index 3 and value 0.25. Only the first '=' splits, so in "3=0.5=1" the value text
// "0.5=1" is refused by number. The whole option text is kept for the duplicate-index message.
ParameterSetting parameter(const std::string& text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos) {
    usageError("--param: '" + text + "' is not INDEX=VALUE");
  }
  ParameterSetting p;
  p.index = integer("--param", text.substr(0, eq), 0, kMaxParameterIndex);
  p.value = static_cast<float>(number("--param " + text, text.substr(eq + 1), 0, 1));
  p.option = "--param " + text;
  return p;
}

}  // namespace

// The handlers only record what they see. The cross-checks, defaults and plug-in parameter list
// are built after parse, so they do not depend on the order in which options were given.
Command parseCommand(const std::vector<std::string>& args, const std::string& defaultPlugin) {
  Command command;
  RenderOptions& o = command.options;
  std::string type;
  Encoding encoding = Encoding::kDefault;
  // Kept optional so the code can tell an explicit --tail from none: an explicit one conflicts
  // with --length, and without one the tail is derived from Decay.
  std::optional<double> tail;
  // Held apart from --param values so they can be entered first under their fixed indices 0 and 1,
  // which makes any later --param for the same index the one reported as the duplicate.
  std::optional<float> dynamics;
  std::optional<float> decay;
  std::vector<ParameterSetting> parameters;
  // Both --plugin and --lv2 write o.plugin, so the later one would silently win; these flags let
  // the check after parsing refuse the pair.
  bool pluginGiven = false;
  bool lv2Given = false;
  // Lets --gain be refused alongside --normalize; o.gainDb alone cannot show whether it was given,
  // since 0 dB is a valid value.
  bool gainGiven = false;
  OptionParser parser;
  parser.valued("--input", [&](const std::string& v) { o.input = v; });
  parser.valued("--midi", [&](const std::string& v) { o.midi = v; });
  parser.valued("--output", [&](const std::string& v) { o.output = v; });
  parser.valued("--plot", [&](const std::string& v) { o.plot = v; });
  parser.valued("--plugin", [&](const std::string& v) {
    o.plugin = v;
    pluginGiven = true;
  });
  parser.valued("--lv2", [&](const std::string& v) {
    o.plugin = v;
    o.lv2Uri = true;
    lv2Given = true;
  });
  parser.valued("--rate", [&](const std::string& v) {
    o.sampleRate = integer("--rate", v, kMinSampleRate, kMaxSampleRate);
  });
  parser.valued("--block", [&](const std::string& v) {
    o.blockSize = integer("--block", v, 1, kMaxBlockSize);
  });
  parser.valued("--tail",
                [&](const std::string& v) { tail = number("--tail", v, 0.0, kMaxTailSeconds); });
  parser.valued("--length", [&](const std::string& v) {
    o.lengthSeconds = number("--length", v, 0.0, kMaxLengthSeconds);
    // The range accepts 0, so zero is refused here: a render of no length.
    if (*o.lengthSeconds <= 0.0) {
      usageError("--length: " + v + " is not above 0");
    }
  });
  parser.valued("--dynamics", [&](const std::string& v) {
    dynamics = static_cast<float>(number("--dynamics", v, 0, 1));
  });
  parser.valued("--decay", [&](const std::string& v) { decay = parseDecay("--decay", v); });
  parser.valued(
      "--param", [&](const std::string& v) { parameters.push_back(parameter(v)); }, true);
  parser.valued("--channel", [&](const std::string& v) { o.channels = channelSet(v); });
  parser.valued("--gain", [&](const std::string& v) {
    o.gainDb = number("--gain", v, -kMaxGainDb, kMaxGainDb);
    gainGiven = true;
  });
  // "--format 24" sets a 24-bit encoding, while "--format flac" is kept as a type name, which
  // chooseOutputFormat later weighs against the extension.
  parser.valued("--format", [&](const std::string& v) {
    // The old values name an encoding of WAV (or of the extension's type).
    if (!parseEncoding(v, encoding)) {
      type = v;
    }
  });
  parser.valued("--encoding", [&](const std::string& v) {
    if (!parseEncoding(v, encoding)) {
      usageError("--encoding: '" + v + "' is not one of float, 8, 16, 24, 32");
    }
  });
  parser.flag("--adding", [&] { o.adding = true; });
  // The flag switches steady drift off, giving one drift step per block.
  parser.flag("--per-block-drift", [&] { o.steadyDrift = false; });
  parser.valued("--gate", [&](const std::string& v) {
    o.gateDecibels = static_cast<float>(number("--gate", v, kGateOffDecibels, 0.0));
    o.gateGiven = true;
  });
  parser.valued("--capture", [&](const std::string& v) {
    if (!parseCaptureMode(v, o.pitchCapture)) {
      usageError("--capture: '" + v + "' is not pitch or peaks");
    }
    o.captureGiven = true;
  });
  parser.valued("--follow", [&](const std::string& v) {
    // --follow counts as a capture setting too, so captureGiven is set by either option.
    o.followMilliseconds = static_cast<float>(
        number("--follow", v, kShortestFollowMilliseconds, kLongestFollowMilliseconds));
    o.captureGiven = true;
  });
  parser.valued("--hold-after", [&](const std::string& v) {
    o.holdAfterSeconds = number("--hold-after", v, 0.0, kMaxLengthSeconds);
  });
  parser.valued("--table", [&](const std::string& v) { o.table = v; });
  parser.valued("--save-table", [&](const std::string& v) { o.saveTable = v; });
  parser.valued("--attack", [&](const std::string& v) {
    o.attackMilliseconds = static_cast<float>(number("--attack", v, 0.0, kMaxAttackMilliseconds));
  });
  parser.valued("--bend-range", [&](const std::string& v) {
    o.bendRange = static_cast<float>(number("--bend-range", v, 0.0, kMaxBendSemitones));
  });
  parser.flag("--loop-input", [&] { o.loopInput = true; });
  parser.flag("--quiet", [&] { command.quiet = true; });
  parser.flag("--help", [&] { command.help = true; });
  parser.flag("-h", [&] { command.help = true; });
  parser.flag("--version", [&] { command.version = true; });
  // The level is optional: taken from the next argument if that is a number.
  parser.optionalValue(
      "--normalize",
      [](const std::string& next) {
        double level = 0.0;
        return parseNumber(next, level);
      },
      [&](const std::optional<std::string>& v) {
        o.normalizeDbfs = v ? number("--normalize", *v, -kMaxGainDb, 0.0) : kDefaultNormalizeDbfs;
      });
  parser.alias("--normalise", "--normalize");
  // Short forms of the options of almost every run.
  parser.alias("-i", "--input");
  parser.alias("-m", "--midi");
  parser.alias("-o", "--output");
  parser.alias("-r", "--rate");
  parser.alias("-g", "--gain");
  parser.parse(args, " (files are given with --input and --midi)");
  // Help and version skip every later check, so they answer even with conflicting options such as
  // --plugin and --lv2 together.
  if (command.help || command.version) {
    return command;
  }
  if (pluginGiven && lv2Given) {
    usageError("--plugin and --lv2 both name the plug-in; give one");
  }

  // Neither --input nor --midi means the demo, which also changes the default output name and
  // supplies a default plot.
  o.demo = o.input.empty() && o.midi.empty();
  if (o.output.empty()) {
    o.output = o.demo ? kDemoOutput : kDefaultOutput;
  }
  if (o.plot.empty() && o.demo) {
    o.plot = kDemoPlot;
  }
  if (o.plugin.empty()) {
    o.plugin = defaultPlugin;
  }
  // Both destinations equal to "-" would interleave the sound and the picture on one stream.
  if (o.output == kStandardStream && o.plot == kStandardStream) {
    usageError("--output and --plot cannot both write standard output");
  }
  // The same file under two names (./x.wav and x.wav, a link) counts too.
  if (sameDestination(o.output, o.plot)) {
    usageError("--output and --plot name the same file " + o.output);
  }
  if (o.input == kStandardStream && o.midi == kStandardStream) {
    usageError("--input and --midi cannot both read standard input");
  }
  // An input or MIDI file reached under the output's or plot's name would be replaced while it may
  // still be read.
  for (const std::string* in : {&o.input, &o.midi}) {
    if (sameDestination(*in, o.output) || sameDestination(*in, o.plot)) {
      usageError(*in + " would be overwritten by the output");
    }
  }
  for (const std::string* out : {&o.output, &o.plot}) {
    if (sameDestination(o.saveTable, *out)) {
      usageError("--save-table " + o.saveTable + " names the same file as " + *out);
    }
  }
  for (const std::string* in : {&o.input, &o.midi}) {
    if (sameDestination(*in, o.saveTable)) {
      usageError(*in + " would be overwritten by --save-table");
    }
  }
  // --length fixes the whole length, tail included, so a --tail given with it could never take
  // effect.
  if (o.lengthSeconds && tail) {
    usageError("--tail has no effect with --length, which sets the whole length");
  }
  if (tail) {
    o.tailSeconds = *tail;
  }
  if (o.loopInput && o.input.empty()) {
    usageError("--loop-input needs --input");
  }
  // A looped input never runs out, so without MIDI or --length the render would have no end.
  if (o.loopInput && o.midi.empty() && !o.lengthSeconds) {
    usageError("--loop-input needs --midi or --length to know when to stop");
  }
  // Channel filtering acts only on MIDI, so any set other than all channels needs --midi.
  if (o.channels != kAllChannels && o.midi.empty()) {
    usageError("--channel needs --midi");
  }
  if (o.normalizeDbfs && gainGiven) {
    usageError("--gain and --normalize both set the level; give one of them");
  }

  // Plug-in parameters, each at most once.
  if (dynamics) {
    // Decay's index here is the literal 1, the same value as kDecayParameterIndex.
    o.parameters.push_back({0, *dynamics, "--dynamics"});
  }
  if (decay) {
    o.parameters.push_back({1, *decay, "--decay"});
  }
  // Each --param is checked against everything entered so far, including earlier --param entries.
  // So "--decay 0.5 --param 1=0.3" is refused as already set by --decay, and so is a second
  // --param with the same index.
  for (const ParameterSetting& p : parameters) {
    for (const ParameterSetting& q : o.parameters) {
      if (q.index == p.index) {
        usageError(p.option + ": parameter " + std::to_string(p.index) + " is already set by " +
                   q.option);
      }
    }
    o.parameters.push_back(p);
  }
  // The default tail lasts as long as Decay's release takes to fall 60 dB
  // (Decay 1 is 5 seconds), and at least kDefaultTailSeconds.
  if (!tail) {
    // The last matching entry wins, though the duplicate check leaves at most one. At 5 seconds
    // per unit of Decay, Decay 0.6 gives 5 × 0.6 + 0.1 = 3.1 s, above the 2 s default; Decay 0.2
    // gives 1.1 s, so 2 s stays. The added kSilenceSeconds leaves room for the silence window that
    // ends the tail.
    for (const ParameterSetting& p : o.parameters) {
      if (p.index == kDecayParameterIndex) {
        o.tailSeconds = std::max(kDefaultTailSeconds, static_cast<double>(kSecondsPerDecayValue) *
                                                              static_cast<double>(p.value) +
                                                          kSilenceSeconds);
      }
    }
  }

  // Where the output and the picture go, and in which format.
  o.outputTarget = examineOutput(o.output);
  // Sound or a picture on a terminal is noise whatever the type, so no
  // --format helps: a player on a pipe or a file takes it.
  if (o.outputTarget.standardOutput && ::isatty(STDOUT_FILENO)) {
    // Checked only after the target is known, since it is examineOutput that recognises "-" as
    // standard output.
    usageError(
        "--output -: standard output is a terminal; play the sound through a pipe "
        "(-o - | play -t au -) or name a file with --output");
  }
  // The output target, the --format type name and the encoding are combined only here, once every
  // option has been read.
  o.format = chooseOutputFormat(o.outputTarget, type, encoding);
  if (!o.plot.empty()) {
    // plotTarget is filled only when there is a plot, which is why it is accessed through the
    // optional.
    o.plotTarget = examineOutput(o.plot);
    if (o.plotTarget->standardOutput && ::isatty(STDOUT_FILENO)) {
      usageError(
          "--plot -: standard output is a terminal; send the picture to a file "
          "(--plot - > picture.png) or name it with --plot");
    }
    const std::string extension = extensionOf(o.plot);
    // Only a regular file with some other extension is refused. A plot name with no extension, "-"
    // or a device is accepted as it is.
    if (o.plotTarget->kind == OutputKind::kFile && !extension.empty() && extension != "png") {
      usageError("--plot " + o.plot + ": the picture is a PNG; name it ." + "png");
    }
  }
  // --quiet turns off the progress bar here; warnings are not controlled by this flag.
  o.progress = !command.quiet;
  return command;
}

}  // namespace morvel
