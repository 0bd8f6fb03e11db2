// SPDX-License-Identifier: ISC
// morvel-live's command line: what it accepts and what it refuses, and that
// every refusal names the argument at fault.
#include <gtest/gtest.h>

#include "programs/common/render_error.h"
#include "programs/live/live_options.h"

namespace {

using morvel::LiveOptions;
using morvel::parseLiveCommand;
using morvel::RenderError;
using Args = std::vector<std::string>;

// Parsing an empty argument list takes the plugin from the second argument, names the client
// "morvel", and leaves every port list and both recordings empty.
TEST(LiveOptions, DefaultsConnectNothingAndUseThePluginBesideTheProgram) {
  const LiveOptions o = parseLiveCommand({}, "/opt/morvel.so");
  EXPECT_EQ(o.plugin, "/opt/morvel.so");
  EXPECT_EQ(o.name, "morvel");
  EXPECT_FALSE(o.connect);
  EXPECT_TRUE(o.inputPorts.empty() && o.midiPorts.empty() && o.outputPorts.empty());
  EXPECT_FALSE(o.fileInput());
  EXPECT_TRUE(o.record.empty() && o.recordInput.empty());
}

TEST(LiveOptions, RepeatableOptionsKeepEveryValueInOrder) {
  // The separate-value and "=" forms of one option are mixed here, and both must end up in the
  // same list in command-line order.
  const LiveOptions o = parseLiveCommand(
      {"--output", "system:playback_1", "--output=system:playback_2", "--midi", "a2j:kbd", "--midi",
       "a2j:pads", "--cc", "1=dynamics", "--cc=74=Decay", "--input", "system:capture_1",
       "--dynamics", "0.25", "--decay=1", "--name", "voice"},
      "morvel.so");
  EXPECT_EQ(o.outputPorts, (Args{"system:playback_1", "system:playback_2"}));
  EXPECT_EQ(o.midiPorts, (Args{"a2j:kbd", "a2j:pads"}));
  EXPECT_EQ(o.inputPorts, (Args{"system:capture_1"}));
  ASSERT_EQ(o.controllers.size(), 2u);
  EXPECT_EQ(o.controllers[0].controller, 1);
  EXPECT_EQ(o.controllers[0].parameter, morvel::kDynamicsParameter);
  EXPECT_EQ(o.controllers[1].controller, 74);
  // The capitalised "Decay" in "--cc=74=Decay" still maps to kDecayParameter.
  EXPECT_EQ(o.controllers[1].parameter, morvel::kDecayParameter);
  // Exact float equality is sound here because 0.25 and 1 are both exactly representable.
  EXPECT_EQ(o.dynamics, 0.25f);
  EXPECT_EQ(o.decay, 1.0f);
  EXPECT_EQ(o.name, "voice");
}

// Decay in seconds is the value whose display shows them; a plain number
// stays the 0..1 value.
TEST(LiveOptions, DecayTakesSecondsOrTheValue) {
  // The "s" form is scaled onto the 0..1 range over 0s to 5s, so 1.5s must equal the plain 0.3, 5s
  // gives 1 and 0s gives 0.
  EXPECT_EQ(parseLiveCommand({"--decay", "1.5s"}, "morvel.so").decay,
            parseLiveCommand({"--decay", "0.3"}, "morvel.so").decay);
  EXPECT_EQ(parseLiveCommand({"--decay=5s"}, "morvel.so").decay, 1.0f);
  EXPECT_EQ(parseLiveCommand({"--decay", "0s"}, "morvel.so").decay, 0.0f);
}

// One refused command line, together with the text that the refusal's message must contain.
struct BadCase {
  Args args;
  const char* says;  // part of the message
};

TEST(LiveOptions, RefusesBadArgumentsNamingThem) {
  // Each message is checked for a substring only, so wording may change around the named argument.
  // Some cases are refused only in combination, such as a recording whose file is also the input
  // file.
  const BadCase cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"voice.wav"}, "unexpected argument 'voice.wav'"},
      {{"--record"}, "--record needs a value"},
      {{"--record="}, "--record needs a value"},
      {{"--connect=yes"}, "--connect takes no value"},
      {{"--name", "a", "--name", "b"}, "--name is given twice"},
      {{"--name", "a:b"}, "--name: 'a:b' contains a colon"},
      {{"--dynamics", "1.5"}, "--dynamics: 1.5 is outside 0 to 1"},
      {{"--decay", "slow"}, "--decay: 'slow' is not a number"},
      {{"--decay", "6s"}, "--decay: 6s is outside 0s to 5s"},
      {{"--conect"}, "unknown option --conect: did you mean --connect?"},
      {{"--demo"}, "did you mean --demo-"},
      {{"--cc", "1"}, "--cc: '1' is not N=dynamics or N=decay"},
      {{"--cc", "1=volume"}, "'volume' is not a parameter"},
      {{"--cc", "120=decay"}, "--cc: 120 is outside 0 to 119"},
      {{"--cc", "1.5=decay"}, "--cc: '1.5' is not a whole number"},
      {{"--cc", "7=decay", "--cc", "7=dynamics"}, "controller 7 is mapped twice"},
      {{"--input-file", "a.wav", "--demo-voice"}, "give one"},
      {{"--input-file", "a.wav", "--input", "system:capture_1"}, "--input system:capture_1"},
      {{"--demo-voice", "--input", "x:y"}, "--demo-voice replaces the live input"},
      {{"--record", "a.wav", "--record-input", "a.wav"}, "name the same file a.wav"},
      {{"--input-file", "a.wav", "--record", "a.wav"}, "a.wav would be overwritten"},
  };
  for (const BadCase& c : cases) {
    // The arguments are joined with spaces only to label a failure with the command line that
    // caused it.
    std::string joined;
    for (const std::string& a : c.args) {
      joined += a + " ";
    }
    // Reaching ADD_FAILURE means nothing was thrown. An exception other than RenderError is not
    // caught here, so it leaves the loop and fails the whole test.
    try {
      parseLiveCommand(c.args, "morvel.so");
      ADD_FAILURE() << joined << "was accepted";
    } catch (const RenderError& error) {
      // Every refusal, whatever its cause, carries the usage exit code.
      EXPECT_EQ(error.code(), morvel::kExitUsage) << joined;
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos)
          << joined << "-> " << error.what();
    }
  }
}

// --version answers without the checks that need a run (it is what
// packaging tools call); a word it does not know is still refused.
TEST(LiveOptions, VersionSkipsTheChecksOfARun) {
  // "--input-file" with "--demo-voice" is refused as "give one" in the table above, but after
  // --version the same conflict goes through.
  const LiveOptions o =
      parseLiveCommand({"--version", "--input-file", "a.wav", "--demo-voice"}, "morvel.so");
  EXPECT_TRUE(o.version);
  // Unknown options are still checked when --version is given.
  EXPECT_THROW(parseLiveCommand({"--version", "--bogus"}, "morvel.so"), RenderError);
}

}  // namespace
