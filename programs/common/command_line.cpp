// SPDX-License-Identifier: ISC
#include "programs/common/command_line.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "instrument/cycle_synth.h"
#include "programs/common/render_error.h"

namespace morvel {
namespace {

[[noreturn]] void usageError(const std::string& what) { throw RenderError(kExitUsage, what); }

// The whole of `text` as a finite number.
bool readNumber(const std::string& text, double& value) {
  // errno is cleared first because strtod only ever sets it; ERANGE on an overflow such as 1e999
  // then rejects the text.
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  // All of text must be used, so "3x" and a trailing space fail, while the leading spaces strtod
  // skips pass; isfinite rejects "inf" and "nan", which strtod accepts.
  return !text.empty() && end == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
}

}  // namespace

double parseNumber(const std::string& option, const std::string& text, double low, double high) {
  double value = 0.0;
  if (!readNumber(text, value)) {
    usageError(option + ": '" + text + "' is not a number");
  }
  // %g keeps the range short in the message: low 1 and high 8192 read " is outside 1 to 8192".
  if (value < low || value > high) {
    char range[96];
    std::snprintf(range, sizeof range, " is outside %g to %g", low, high);
    usageError(option + ": " + text + range);
  }
  return value;
}

int parseWholeNumber(const std::string& option, const std::string& text, int low, int high) {
  const double value = parseNumber(option, text, low, high);
  // The range check has already run, so the cast below stays within low..high; 2.5 fails here
  // while 2.0 and 2e3 pass.
  if (value != std::floor(value)) {
    usageError(option + ": '" + text + "' is not a whole number");
  }
  return static_cast<int>(value);
}

float parseDecay(const std::string& option, const std::string& text) {
  // A trailing 's' after at least one character marks seconds; a lone "s" falls through to
  // parseNumber and fails there as not a number.
  if (text.size() > 1 && text.back() == 's') {
    double seconds = 0.0;
    if (!readNumber(text.substr(0, text.size() - 1), seconds)) {
      usageError(option + ": '" + text + "' is not a number of seconds");
    }
    if (seconds < 0.0 || seconds > static_cast<double>(kSecondsPerDecayValue)) {
      char range[64];
      std::snprintf(range, sizeof range, " is outside 0s to %gs",
                    static_cast<double>(kSecondsPerDecayValue));
      usageError(option + ": " + text + range);
    }
    // The division is done in float; if kSecondsPerDecayValue is 5, then 1.5s gives 0.3.
    return static_cast<float>(seconds) / kSecondsPerDecayValue;
  }
  return static_cast<float>(parseNumber(option, text, 0.0, 1.0));
}

std::size_t editDistance(const std::string& a, const std::string& b) {
  // One row of the Levenshtein table at a time: row[j] is the distance
  // between the first i characters of a and the first j of b.
  std::vector<std::size_t> row(b.size() + 1);
  // Row 0 is the cost of building each prefix of b from nothing, which is j insertions.
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // diagonal carries the previous row's value at j-1, which the update of row[j-1] has already
    // overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitute = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      // Deletion, insertion or substitution, whichever costs least; for --lop against --loop the
      // total comes to 1.
      row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
      diagonal = above;
    }
  }
  return row[b.size()];
}

void OptionParser::valued(const std::string& name, ValueAction action, bool repeatable) {
  // Declaring a name again replaces its action; a name put in two tables is resolved by parse's
  // lookup order: flags, then valued, then optional.
  valued_[name] = Valued{std::move(action), repeatable};
}

void OptionParser::flag(const std::string& name, FlagAction action) {
  flags_[name] = std::move(action);
}

void OptionParser::optionalValue(const std::string& name, ValueTest takesValue,
                                 OptionalValueAction action) {
  optionalValued_[name] = OptionalValued{std::move(takesValue), std::move(action)};
}

void OptionParser::alias(const std::string& other, const std::string& name) {
  // The alias is resolved once in parse, so an alias that points at another alias is not followed
  // further.
  aliases_[other] = name;
}

std::string OptionParser::nearest(const std::string& name) const {
  // A typo lies within this many edits; a longer gap counts only when the
  // name given is the start of an option (--loop for --loop-input).
  constexpr std::size_t kTypoEdits = 2;
  constexpr std::size_t kShortestStart = 4;  // "--" and two letters
  std::string best;
  std::size_t bestDistance = 0;
  auto consider = [&](const std::string& option) {
    // Short names such as -i are never suggested.
    if (option.rfind("--", 0) != 0) {
      return;
    }
    const std::size_t distance = editDistance(name, option);
    // A prefix counts from four characters: --loop can suggest --loop-input at any distance, but
    // --l cannot.
    const bool start = name.size() >= kShortestStart && option.rfind(name, 0) == 0;
    // Only a strictly smaller distance replaces the best, so on a tie the first one found wins:
    // flags, then valued, optional and aliases, each in sorted order.
    if ((distance <= kTypoEdits || start) && (best.empty() || distance < bestDistance)) {
      best = option;
      bestDistance = distance;
    }
  };
  for (const auto& [option, action] : flags_) {
    consider(option);
  }
  for (const auto& [option, action] : valued_) {
    consider(option);
  }
  for (const auto& [option, action] : optionalValued_) {
    consider(option);
  }
  for (const auto& [other, option] : aliases_) {
    consider(other);
  }
  return best;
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
    // Aliases resolve before counting, so -i a --input b is reported as given twice.
    if (auto alias = aliases_.find(name); alias != aliases_.end()) {
      name = alias->second;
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
      // The count still rises for repeatable options, but only the non-repeatable ones are
      // refused.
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
      // Without '=', the following argument is taken only when takesValue accepts it; --name=
      // passes an empty string to the action, not nullopt.
      if (!inlineValue && i + 1 < args.size() && optional->second.takesValue(args[i + 1])) {
        value = args[++i];
        inlineValue = true;
      }
      optional->second.action(inlineValue ? std::optional<std::string>(value) : std::nullopt);
    } else if (name.rfind("-", 0) == 0 && name != "-") {
      const std::string meant = nearest(name);
      usageError("unknown option " + name + (meant.empty() ? "" : ": did you mean " + meant + "?"));
    } else {
      usageError("unexpected argument '" + name + "'" + strayHint);
    }
  }
}

}  // namespace morvel
