// The units that `cmake --install` puts under a prefix: systemd-analyze
// verify finds nothing to say about them (unknown keys, a binary that is
// not there, bad values), and they start the binaries installed beside
// them.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ShellQuote;

class Units : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::Run("command -v systemd-analyze").status != 0) GTEST_SKIP() << "systemd-analyze is needed";
    prefix_ = tmp_.path() / "prefix";
    auto r = testsupport::Run(std::string(KV_CMAKE) + " --install " + ShellQuote(testsupport::BuildDir().string()) +
                              " --prefix " + ShellQuote(prefix_.string()));
    ASSERT_EQ(r.status, 0) << r.output;
  }

  fs::path UnitDir() const { return prefix_ / "lib/systemd/system"; }

  testsupport::TempDir tmp_;
  fs::path prefix_;
};

// systemd-analyze loads a template's instance from the template file
// beside the path it is given.
TEST_F(Units, VerifyFindsNothing) {
  for (std::string unit :
       {"kestrelvault-writer.service", "kestrelvault-writer@.service", "kestrelvault-writer@1.service",
        "kestrelvault-writer@17.service", "kestrelvault-retention.service", "kestrelvault-retention.timer"}) {
    SCOPED_TRACE(unit);
    auto r = testsupport::Run("systemd-analyze verify " + ShellQuote((UnitDir() / unit).string()));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
  }
}

TEST_F(Units, StartTheInstalledRecorder) {
  const std::string bin = (prefix_ / "bin/kestrelvault-writer").string();
  ASSERT_TRUE(fs::exists(bin));
  struct Case {
    std::string unit;
    std::string exec;
  };
  for (const Case& c : {
           Case{"kestrelvault-writer.service", bin + " -dir /var/lib/kestrelvault"},
           Case{"kestrelvault-writer@.service", bin + " -dir /var/lib/kestrelvault/instances/%i"},
       }) {
    SCOPED_TRACE(c.unit);
    std::string text = testsupport::ReadFile(UnitDir() / c.unit);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\nExecStart=([^\n]*)\n")));
    EXPECT_EQ(m[1].str(), c.exec);
  }
}

}  // namespace
