#include "programs/common/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "programs/common/render_error.h"

namespace morvel {
namespace {

[[noreturn]] void usageError(const std::string& what) { throw RenderError(kExitUsage, what); }

}  // namespace

double parseNumber(const std::string& option, const std::string& text, double low, double high) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(value)) {
    usageError(option + ": '" + text + "' is not a number");
  }
  if (value < low || value > high) {
    char range[96];
    std::snprintf(range, sizeof range, " is outside %g to %g", low, high);
    usageError(option + ": " + text + range);
  }
  return value;
}

int parseWholeNumber(const std::string& option, const std::string& text, int low, int high) {
  const double value = parseNumber(option, text, low, high);
  if (value != std::floor(value)) {
    usageError(option + ": '" + text + "' is not a whole number");
  }
  return static_cast<int>(value);
}

void OptionParser::valued(const std::string& name, ValueAction action, bool repeatable) {
  valued_[name] = Valued{std::move(action), repeatable};
}

void OptionParser::flag(const std::string& name, FlagAction action) {
  flags_[name] = std::move(action);
}

void OptionParser::optionalValue(const std::string& name, ValueTest takesValue,
                                 OptionalValueAction action) {
  optionalValued_[name] = OptionalValued{std::move(takesValue), std::move(action)};
}

void OptionParser::parse(const std::vector<std::string>& args, const std::string& strayHint) const {
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inlineValue = false;
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    if (auto flag = flags_.find(name); flag != flags_.end()) {
      if (++seen[name] > 1) {
        usageError(name + " is given twice");
      }
      if (inlineValue) {
        usageError(name + " takes no value");
      }
      flag->second();
    } else if (auto option = valued_.find(name); option != valued_.end()) {
      if (++seen[name] > 1 && !option->second.repeatable) {
        usageError(name + " is given twice");
      }
      if (!inlineValue) {
        if (i + 1 >= args.size()) {
          usageError(name + " needs a value");
        }
        value = args[++i];
      }
      if (value.empty()) {
        usageError(name + " needs a value");
      }
      option->second.action(value);
    } else if (auto optional = optionalValued_.find(name); optional != optionalValued_.end()) {
      if (++seen[name] > 1) {
        usageError(name + " is given twice");
      }
      if (!inlineValue && i + 1 < args.size() && optional->second.takesValue(args[i + 1])) {
        value = args[++i];
        inlineValue = true;
      }
      optional->second.action(inlineValue ? std::optional<std::string>(value) : std::nullopt);
    } else if (name.rfind("-", 0) == 0 && name != "-") {
      usageError("unknown option " + name);
    } else {
      usageError("unexpected argument '" + name + "'" + strayHint);
    }
  }
}

}  // namespace morvel
