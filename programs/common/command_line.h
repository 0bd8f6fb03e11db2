// Pieces shared by the programs' command lines: numbers checked against
// their range, and a walk over `--name VALUE` / `--name=VALUE` options.
#pragma once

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

  // Runs the actions in the order of `args`. Throws RenderError (kExitUsage)
  // on an unknown option, a missing or empty value, a value given to a flag,
  // an option given twice, or a stray argument (the message then ends with
  // `strayHint`).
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
};

}  // namespace morvel
