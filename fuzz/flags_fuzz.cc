// The command line: base::FlagSet with the recorder's one option -dir.
//
// Input: the arguments after the program name, separated by NUL bytes.
//
// Invariants, against the rules of the command line (one or two dashes,
// the value after "=" or as the next argument, parsing stops at the first
// argument that is not an option or after "--", a later -dir replaces an
// earlier one, -h and -help ask for the usage text):
//  - the outcome, the value of -dir and the arguments left over;
//  - what is printed: the usage text for help, the message and the usage
//    text for an error, nothing otherwise.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/base/flags.h"

namespace {

using Outcome = base::FlagSet::Outcome;

struct Expected {
  Outcome outcome = Outcome::kOk;
  std::string dir;
  std::vector<std::string> rest;
  std::string message;  // for kError; empty when only "bad flag syntax" is known
};

Expected Rules(const std::vector<std::string>& args, std::string dir) {
  Expected e;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    ++i;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return {Outcome::kError, {}, {}, {}};
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "h" || name == "help") return {Outcome::kHelp, {}, {}, {}};
    if (name != "dir") return {Outcome::kError, {}, {}, "flag provided but not defined: -" + name};
    if (!has_value) {
      if (i == args.size()) return {Outcome::kError, {}, {}, "flag needs an argument: -dir"};
      value = args[i++];
    }
    dir = value;
  }
  e.dir = dir;
  e.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!input.empty()) {
    for (size_t at = 0;;) {
      size_t nul = input.find('\0', at);
      args.emplace_back(input.substr(at, nul - at));
      if (nul == std::string_view::npos) break;
      at = nul + 1;
    }
  }

  const std::string program = "/usr/bin/kestrelvault-writer";
  std::string dir = "/default";
  base::FlagSet flags(program);
  flags.String("dir", &dir, "directory");
  std::ostringstream out;
  const auto result = flags.Parse(args, out);

  std::ostringstream usage;
  flags.PrintUsage(usage);
  KV_FUZZ_CHECK(usage.str() == "Usage of " + program + ":\n  -dir string\n    \tdirectory (default \"/default\")\n" ||
                usage.str() == "Usage of " + program + ":\n  -dir string\n    \tdirectory\n");

  const Expected expected = Rules(args, "/default");
  KV_FUZZ_CHECK_MSG(result.outcome == expected.outcome, "outcome differs from the rules");
  switch (result.outcome) {
    case Outcome::kOk:
      KV_FUZZ_CHECK(result.ExitStatus() == 0);
      KV_FUZZ_CHECK_MSG(dir == expected.dir, "-dir is \"" + dir + "\", not \"" + expected.dir + "\"");
      KV_FUZZ_CHECK(result.args == expected.rest);
      KV_FUZZ_CHECK_MSG(out.str().empty(), "printed: " + out.str());
      break;
    case Outcome::kHelp:
      KV_FUZZ_CHECK(result.ExitStatus() == 0);
      KV_FUZZ_CHECK(out.str() == usage.str());
      break;
    case Outcome::kError:
      KV_FUZZ_CHECK(result.ExitStatus() == 2);
      if (!expected.message.empty()) {
        KV_FUZZ_CHECK_MSG(out.str() == expected.message + "\n" + usage.str(), "printed: " + out.str());
      } else {
        KV_FUZZ_CHECK(out.str().ends_with("\n" + usage.str()));
      }
      break;
  }
  return 0;
}
