/*
 * Turns an argument list into values written straight through the pointers registered with String
 * and Bool, so options must be defined before Parse runs. Parse walks the arguments once from left
 * to right and returns at the first failure, leaving the values already stored in place.
 * PrintUsage shows the defaults captured at definition, whatever Parse has stored since.
 */
#include "platform/base/flags.h"

#include <utility>

namespace base {

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::String(const std::string& name, std::string* target, std::string usage) {
  flags_[name] = Flag{target, nullptr, std::move(usage), *target};
}

void FlagSet::Bool(const std::string& name, bool* target, std::string usage) {
  // A switch that starts out false gets an empty default, which PrintUsage leaves out.
  flags_[name] = Flag{nullptr, target, std::move(usage), *target ? "true" : ""};
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << program_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    out << "  -" << name << (flag.boolean ? "" : " string") << "\n    \t" << flag.usage;
    if (flag.boolean && !flag.default_value.empty()) out << " (default " << flag.default_value << ")";
    if (!flag.boolean && !flag.default_value.empty()) out << " (default \"" << flag.default_value << "\")";
    out << "\n";
  }
}

FlagSet::Result FlagSet::Fail(std::ostream& out, const std::string& message) const {
  out << message << "\n";
  PrintUsage(out);
  return Result{Outcome::kError, {}};
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args, std::ostream& out) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg.size() == 2 && dashes == 2) {  // "--" ends the options and is consumed
      ++i;
      break;
    }
    ++i;
    std::string name = arg.substr(dashes);
    // With at most two dashes removed, "---x" leaves "-x" and "-=v" leaves "=v"; neither is a
    // name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(out, "bad flag syntax: " + arg);

    std::string value;
    bool has_value = false;
    if (size_t equals = name.find('='); equals != std::string::npos) {
      // Splits at the first "=" only: "--dir=a=b" gives the value "a=b". "-dir=" counts as having
      // a value, the empty text, so the next argument is not consumed.
      value = name.substr(equals + 1);
      name.resize(equals);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the lookup fails, so a program that defines h or help itself gets its
      // own option.
      if (name == "h" || name == "help") {
        PrintUsage(out);
        return Result{Outcome::kHelp, {}};
      }
      return Fail(out, "flag provided but not defined: -" + name);
    }
    if (bool* boolean = it->second.boolean) {
      if (!has_value) {
        *boolean = true;
      } else if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
                 value == "True") {
        *boolean = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                 value == "False") {
        *boolean = false;
      } else {
        return Fail(out, "invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      continue;
    }
    if (!has_value) {
      // A text option takes the next argument whatever it looks like.
      if (i == args.size()) return Fail(out, "flag needs an argument: -" + name);
      value = args[i++];
    }
    *it->second.target = std::move(value);
  }
  // For "-v", "--", "-x" with v a switch, i ends at 2 and the result holds "-x".
  return Result{Outcome::kOk, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end())};
}

}  // namespace base
