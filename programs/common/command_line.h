// SPDX-License-Identifier: ISC
// Pieces shared by the programs' command lines: numbers checked against
// their range, and a walk over `--name VALUE` / `--name=VALUE` options.
//
// Written by hand rather than with an option library: the programs' messages
// and exit statuses are part of what they promise (scripts and the tests
// read them), and this walk is all the two command lines need.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvel {

// The number in `text`, given for `option`. Throws RenderError (kExitUsage)
// naming the option when it is not a number or lies outside low..high.
double parseNumber(const std::string& option, const std::string& text, double low, double high);
// The same for a whole number.
int parseWholeNumber(const std::string& option, const std::string& text, int low, int high);
// Decay given for `option`: a plain number is the parameter's value 0..1; a
// number of seconds ends in "s" (1.5s), 0 to 5 seconds, and gives the value
// whose display shows those seconds (seconds / 5 in single precision).
float parseDecay(const std::string& option, const std::string& text);

// Edits (insertions, deletions, substitutions) that turn `a` into `b`.
std::size_t editDistance(const std::string& a, const std::string& b);

// Options of one program. Each option may be given once unless declared
// repeatable; values come as the next argument or after '='. A lone "-"
// (standard input or output) is an argument, not an option.
class OptionParser {
public:
  using ValueAction = std::function<void(const std::string&)>;
  using FlagAction = std::function<void()>;
  using OptionalValueAction = std::function<void(const std::optional<std::string>&)>;
  using ValueTest = std::function<bool(const std::string&)>;

  void valued(const std::string& name, ValueAction action, bool repeatable = false);
  void flag(const std::string& name, FlagAction action);
  // An option whose value may be left out: it has one when given after '=',
  // or when the next argument passes `takesValue`.
  void optionalValue(const std::string& name, ValueTest takesValue, OptionalValueAction action);
  // Another name for an option declared above (a short form such as -i, or
  // a spelling such as --normalise); messages use the option's own name.
  void alias(const std::string& other, const std::string& name);

  // The option an unknown `name` was probably meant to be: the nearest by
  // edit distance of those within two edits of it or that it begins; empty
  // when none is.
  std::string nearest(const std::string& name) const;

  // Runs the actions in the order of `args`. Throws RenderError (kExitUsage)
  // on an unknown option (naming the nearest known one where there is one), a missing or empty
  // value, a value given to a flag, an option given twice, or a stray argument (the message then
  // ends with `strayHint`).
  void parse(const std::vector<std::string>& args, const std::string& strayHint) const;

private:
  struct Valued {
    ValueAction action;
    bool repeatable;
  };
  struct OptionalValued {
    ValueTest takesValue;
    OptionalValueAction action;
  };
  std::map<std::string, Valued> valued_;
  std::map<std::string, FlagAction> flags_;
  std::map<std::string, OptionalValued> optionalValued_;
  std::map<std::string, std::string> aliases_;
};

}  // namespace morvel
