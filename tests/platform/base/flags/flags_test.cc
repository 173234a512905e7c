/*
 * Runs command lines through FlagSet::Parse and compares the outcome, the bound variables, the
 * left-over arguments and the printed text. String and Bool tie an option name to a caller's
 * variable, which Parse writes; the stream passed in receives the usage or error text. One
 * parameterised suite covers a text option alone, another a switch beside a text option, and plain
 * tests check PrintUsage with defaults.
 */
#include "platform/base/flags.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Outcome = base::FlagSet::Outcome;

// Help prints this text alone, and a failed parse prints it after a one-line reason. The bound
// variable starts empty, so no default is shown.
const std::string kUsage =
    "Usage of ./kestrelvault-writer:\n"
    "  -dir string\n"
    "    \tdirectory\n";

// One command line and what Parse must leave behind. On help or an error, rest is empty even when
// arguments were left unread, as with the -x in "-dir a -h -x".
struct Case {
  std::vector<std::string> args;
  Outcome outcome;
  int status;
  std::string dir;                // the value of -dir afterwards
  std::vector<std::string> rest;  // the arguments after the options
  std::string output;
};
// GoogleTest finds this by argument-dependent lookup and shows the parameter with it; the brackets
// keep the bounds of each argument visible.
void PrintTo(const Case& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << "[" << a << "]";
}

class FlagSetTest : public testing::TestWithParam<Case> {};

TEST_P(FlagSetTest, Parses) {
  const Case& c = GetParam();
  base::FlagSet flags("./kestrelvault-writer");
  std::string dir;
  flags.String("dir", &dir, "directory");
  std::ostringstream out;
  auto result = flags.Parse(c.args, out);
  EXPECT_EQ(result.outcome, c.outcome);
  EXPECT_EQ(result.ExitStatus(), c.status);
  // Checked on failures too: options read before the bad one keep their values, so "-dir a -dir"
  // ends in an error with dir still "a".
  EXPECT_EQ(dir, c.dir);
  EXPECT_EQ(result.args, c.rest);
  EXPECT_EQ(out.str(), c.output);
}

// A name may follow one or two dashes; three are bad syntax. Only the first "=" splits name from
// value, so "-dir=a=b" gives "a=b". A lone "-" stays in the rest, while a "--" that ends the
// options is dropped. Unknown names are reported with one dash and without the value:
// "--verbose=1" becomes "-verbose".
INSTANTIATE_TEST_SUITE_P(
    CommandLines, FlagSetTest,
    testing::Values(
        Case{{}, Outcome::kOk, 0, "", {}, ""}, Case{{"-dir", "/srv/rec"}, Outcome::kOk, 0, "/srv/rec", {}, ""},
        Case{{"--dir", "/srv/rec"}, Outcome::kOk, 0, "/srv/rec", {}, ""},
        Case{{"-dir=/srv/rec"}, Outcome::kOk, 0, "/srv/rec", {}, ""},
        Case{{"--dir=/srv/rec"}, Outcome::kOk, 0, "/srv/rec", {}, ""}, Case{{"-dir="}, Outcome::kOk, 0, "", {}, ""},
        Case{{"-dir=a=b"}, Outcome::kOk, 0, "a=b", {}, ""},
        // The next argument is the value whatever it looks like.
        Case{{"-dir", "-x"}, Outcome::kOk, 0, "-x", {}, ""}, Case{{"-dir", "--"}, Outcome::kOk, 0, "--", {}, ""},
        Case{{"-dir", "a", "-dir", "b"}, Outcome::kOk, 0, "b", {}, ""},
        // Parsing stops at the first non-option, or after "--".
        Case{{"-dir", "a", "extra", "-x"}, Outcome::kOk, 0, "a", {"extra", "-x"}, ""},
        Case{{"-", "-dir", "a"}, Outcome::kOk, 0, "", {"-", "-dir", "a"}, ""},
        Case{{"--", "-dir", "a"}, Outcome::kOk, 0, "", {"-dir", "a"}, ""},
        Case{{"-dir", "a", "--", "-x"}, Outcome::kOk, 0, "a", {"-x"}, ""},
        Case{{"-h"}, Outcome::kHelp, 0, "", {}, kUsage}, Case{{"-help"}, Outcome::kHelp, 0, "", {}, kUsage},
        Case{{"--help"}, Outcome::kHelp, 0, "", {}, kUsage},
        Case{{"-dir", "a", "-h", "-x"}, Outcome::kHelp, 0, "a", {}, kUsage},
        Case{{"-x"}, Outcome::kError, 2, "", {}, "flag provided but not defined: -x\n" + kUsage},
        Case{{"--verbose=1"}, Outcome::kError, 2, "", {}, "flag provided but not defined: -verbose\n" + kUsage},
        Case{{"-Dir", "a"}, Outcome::kError, 2, "", {}, "flag provided but not defined: -Dir\n" + kUsage},
        Case{{"-dir"}, Outcome::kError, 2, "", {}, "flag needs an argument: -dir\n" + kUsage},
        Case{{"--dir"}, Outcome::kError, 2, "", {}, "flag needs an argument: -dir\n" + kUsage},
        Case{{"-dir", "a", "-dir"}, Outcome::kError, 2, "a", {}, "flag needs an argument: -dir\n" + kUsage},
        Case{{"---dir", "a"}, Outcome::kError, 2, "", {}, "bad flag syntax: ---dir\n" + kUsage},
        Case{{"-=a"}, Outcome::kError, 2, "", {}, "bad flag syntax: -=a\n" + kUsage}));

// zone is registered first yet listed second, since usage sorts by name. Its default comes from
// the variable's own starting value, while the empty dir shows none.
TEST(FlagSetTest, UsageListsOptionsByNameWithDefaults) {
  base::FlagSet flags("prog");
  std::string zone = "UTC";
  std::string dir;
  flags.String("zone", &zone, "time zone");
  flags.String("dir", &dir, "directory");
  std::ostringstream out;
  flags.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of prog:\n"
            "  -dir string\n"
            "    \tdirectory\n"
            "  -zone string\n"
            "    \ttime zone (default \"UTC\")\n");
}

// A switch beside a text option: it never takes the next argument.
struct SwitchCase {
  std::vector<std::string> args;
  Outcome outcome;
  bool dry_run;
  std::string list;
  std::vector<std::string> rest;
  std::string output;
};
void PrintTo(const SwitchCase& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << "[" << a << "]";
}

// A switch has no value type after its name, unlike "-list string", and a starting value of false
// prints no default.
const std::string kSwitchUsage =
    "Usage of prog:\n"
    "  -dry-run\n"
    "    \tprint only\n"
    "  -list string\n"
    "    \tcamera list\n";

class FlagSetSwitchTest : public testing::TestWithParam<SwitchCase> {};

TEST_P(FlagSetSwitchTest, Parses) {
  const SwitchCase& c = GetParam();
  base::FlagSet flags("prog");
  bool dry_run = false;
  std::string list;
  flags.Bool("dry-run", &dry_run, "print only");
  flags.String("list", &list, "camera list");
  std::ostringstream out;
  auto result = flags.Parse(c.args, out);
  EXPECT_EQ(result.outcome, c.outcome);
  EXPECT_EQ(dry_run, c.dry_run);
  EXPECT_EQ(list, c.list);
  EXPECT_EQ(result.args, c.rest);
  EXPECT_EQ(out.str(), c.output);
}

// A switch takes a value only through "=": in "-dry-run a" the a ends parsing and is left over. 0,
// T, true and false are accepted, yes is not, and a later setting replaces an earlier one. After
// -list, "-dry-run" is plain text and the switch stays false.
INSTANTIATE_TEST_SUITE_P(CommandLines, FlagSetSwitchTest,
                         testing::Values(SwitchCase{{}, Outcome::kOk, false, "", {}, ""},
                                         SwitchCase{{"-dry-run"}, Outcome::kOk, true, "", {}, ""},
                                         SwitchCase{{"--dry-run", "-list", "a"}, Outcome::kOk, true, "a", {}, ""},
                                         SwitchCase{{"-dry-run", "a"}, Outcome::kOk, true, "", {"a"}, ""},
                                         SwitchCase{{"-list", "a", "-dry-run=true"}, Outcome::kOk, true, "a", {}, ""},
                                         SwitchCase{{"-dry-run", "-dry-run=false"}, Outcome::kOk, false, "", {}, ""},
                                         SwitchCase{{"-dry-run=0"}, Outcome::kOk, false, "", {}, ""},
                                         SwitchCase{{"-dry-run=T"}, Outcome::kOk, true, "", {}, ""},
                                         SwitchCase{{"-list", "-dry-run"}, Outcome::kOk, false, "-dry-run", {}, ""},
                                         SwitchCase{{"-dry-run=yes"},
                                                    Outcome::kError,
                                                    false,
                                                    "",
                                                    {},
                                                    "invalid boolean value \"yes\" for -dry-run: parse error\n" +
                                                        kSwitchUsage},
                                         SwitchCase{{"-h"}, Outcome::kHelp, false, "", {}, kSwitchUsage}));

TEST(FlagSetTest, UsageShowsASwitchOnByDefault) {
  base::FlagSet flags("prog");
  // A default of true is printed without quotes, where a text default has them.
  bool on = true;
  flags.Bool("enable", &on, "turned on");
  std::ostringstream out;
  flags.PrintUsage(out);
  EXPECT_EQ(out.str(), "Usage of prog:\n  -enable\n    \tturned on (default true)\n");
}

}  // namespace
