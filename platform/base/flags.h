#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace base {

// A command-line parser with the conventions of the recorder's command
// line:
//   - an option is written "-name" or "--name", its value either as the
//     next argument or after "=" ("-dir /srv", "--dir=/srv");
//   - parsing stops at the first argument that is not an option ("-" alone
//     is not one) or after "--"; the rest is returned untouched;
//   - a later value replaces an earlier one;
//   - -h and -help print the usage text;
//   - messages and the usage text go to the given stream, never to the log.
// The parser never ends the process: the caller acts on the result.
class FlagSet {
 public:
  // program is the program's path as invoked (argv[0]); the usage text
  // names it.
  explicit FlagSet(std::string program);

  // Defines the text option -name, stored into *target, whose current
  // value is the default. usage is the one-word description of the usage
  // text. target must outlive Parse.
  void String(const std::string& name, std::string* target, std::string usage);
  // Defines the switch -name: "-name" alone sets *target to true,
  // "-name=false" (or 0, f, F, FALSE, False; true alike) sets it as
  // written. It never takes the next argument as its value.
  void Bool(const std::string& name, bool* target, std::string usage);

  enum class Outcome {
    kOk,     // every option was read; args holds what follows them
    kHelp,   // -h or -help: the usage text was printed; exit status 0
    kError,  // the message and the usage text were printed; exit status 2
  };
  struct Result {
    Outcome outcome = Outcome::kOk;
    std::vector<std::string> args;  // the arguments after the options
    // The process's exit status for kHelp and kError.
    int ExitStatus() const { return outcome == Outcome::kError ? 2 : 0; }
  };

  // Parses args, the arguments after the program name.
  Result Parse(const std::vector<std::string>& args, std::ostream& out);

  // "Usage of <program>:" and one entry per option in name order:
  //   "  -dir string\n    \tdirectory\n"
  void PrintUsage(std::ostream& out) const;

 private:
  struct Flag {
    std::string* target = nullptr;  // a text option
    bool* boolean = nullptr;        // a switch
    std::string usage;
    std::string default_value;  // shown in the usage text when not empty
  };

  Result Fail(std::ostream& out, const std::string& message) const;

  std::string program_;
  std::map<std::string, Flag> flags_;
};

}  // namespace base
