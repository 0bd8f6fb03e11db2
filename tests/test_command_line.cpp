// SPDX-License-Identifier: ISC
// The programs' shared command-line pieces: Decay in seconds as the
// instrument shows it, short forms and other spellings of an option, and the
// option an unknown one was probably meant to be.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "instrument/cycle_synth.h"
#include "instrument_fixture.h"
#include "programs/common/command_line.h"
#include "programs/common/render_error.h"

namespace {

using morvel::OptionParser;
using morvel::parseDecay;
using morvel::RenderError;
using Args = std::vector<std::string>;

// A value given in seconds is the one whose display shows those seconds, to
// the instrument's own printing; a plain number stays the 0..1 value.
TEST(CommandLineDecay, SecondsGiveTheValueTheDisplayShows) {
  struct Case {
    const char* text;
    const char* display;  // what the instrument's Decay display then reads
  };
  const Case cases[] = {
      {"1.5s", "1.500000"}, {"0s", "0.000000"},  {"5s", "5.000000"}, {"0.25s", "0.250000"},
      {"2.2s", "2.200000"}, {"0.3", "1.500000"}, {"1", "5.000000"},
  };
  for (const Case& c : cases) {
    Instrument instrument;
    instrument->setParameter(kDecay, parseDecay("--decay", c.text));
    char display[32];
    instrument->getParameterDisplay(kDecay, display);
    EXPECT_STREQ(display, c.display) << c.text;
  }
}

TEST(CommandLineDecay, RefusesWhatIsNeitherAValueNorSeconds) {
  struct Case {
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {"5.5s", "--decay: 5.5s is outside 0s to 5s"},
      {"-1s", "--decay: -1s is outside 0s to 5s"},
      {"fasts", "--decay: 'fasts' is not a number of seconds"},
      {"1.5 s", "--decay: '1.5 s' is not a number of seconds"},
      {"s", "--decay: 's' is not a number"},
      {"1.5", "--decay: 1.5 is outside 0 to 1"},
      {"1.5ms", "--decay: '1.5ms' is not a number of seconds"},
  };
  for (const Case& c : cases) {
    try {
      parseDecay("--decay", c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const RenderError& error) {
      EXPECT_EQ(error.code(), morvel::kExitUsage) << c.text;
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos)
          << c.text << " -> " << error.what();
    }
  }
}

// A parser with a few options of each kind, recording what ran.
struct Recorder {
  std::vector<std::string> ran;
  OptionParser parser;
  Recorder() {
    parser.valued("--input", [this](const std::string& v) { ran.push_back("input " + v); });
    parser.valued("--loop-input", [this](const std::string& v) { ran.push_back("loop " + v); });
    parser.flag("--quiet", [this] { ran.push_back("quiet"); });
    parser.optionalValue(
        "--normalize", [](const std::string& next) { return next.rfind("--", 0) != 0; },
        [this](const std::optional<std::string>& v) {
          ran.push_back("normalize " + v.value_or("default"));
        });
    parser.alias("-i", "--input");
    parser.alias("--normalise", "--normalize");
  }
};

TEST(CommandLineOptions, OtherNamesActAsTheOptionAndCountAsIt) {
  struct Case {
    Args args;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {{"-i", "a.wav"}, {"input a.wav"}},
      {{"-i", "-"}, {"input -"}},
      {{"--normalise"}, {"normalize default"}},
      {{"--normalise", "-3", "--quiet"}, {"normalize -3", "quiet"}},
      {{"--normalise=-2"}, {"normalize -2"}},
  };
  for (const Case& c : cases) {
    Recorder r;
    r.parser.parse(c.args, "");
    EXPECT_EQ(r.ran, c.ran) << c.args[0];
  }
  // Twice under two names is still twice, and the message uses the
  // option's own name.
  for (const Args& twice : {Args{"-i", "a", "--input", "b"}, Args{"--normalize", "--normalise"}}) {
    Recorder r;
    try {
      r.parser.parse(twice, "");
      ADD_FAILURE() << twice.front() << " ... " << twice.back() << " was accepted";
    } catch (const RenderError& error) {
      EXPECT_NE(std::string(error.what()).find(" is given twice"), std::string::npos)
          << error.what();
      EXPECT_EQ(std::string(error.what()).rfind("--", 0), 0u) << error.what();
    }
  }
}

TEST(CommandLineOptions, AnUnknownOptionNamesTheNearestKnownOne) {
  struct Case {
    const char* given;
    const char* message;  // the whole message
  };
  const Case cases[] = {
      {"--loop", "unknown option --loop: did you mean --loop-input?"},
      {"--inptu", "unknown option --inptu: did you mean --input?"},
      {"--qiet", "unknown option --qiet: did you mean --quiet?"},
      {"--normalis", "unknown option --normalis: did you mean --normalise?"},
      {"--Quiet", "unknown option --Quiet: did you mean --quiet?"},
      // Too far from every option, or too short to be the start of one.
      {"--bogus", "unknown option --bogus"},
      {"--l", "unknown option --l"},
      {"--looping-input-file", "unknown option --looping-input-file"},
      {"-x", "unknown option -x"},
  };
  for (const Case& c : cases) {
    Recorder r;
    try {
      r.parser.parse({c.given}, "");
      ADD_FAILURE() << c.given << " was accepted";
    } catch (const RenderError& error) {
      EXPECT_EQ(error.code(), morvel::kExitUsage) << c.given;
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

}  // namespace
