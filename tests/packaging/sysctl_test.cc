// The sysctl drop-in that `cmake --install` puts under a prefix allows the
// receive buffer that the recorder's UDP ports ask for.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/rtsp/client.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ShellQuote;

TEST(Sysctl, DropInAllowsTheReceiveBufferAskedFor) {
  testsupport::TempDir tmp;
  const fs::path prefix = tmp.path() / "prefix";
  auto r = testsupport::Run(std::string(KV_CMAKE) + " --install " + ShellQuote(testsupport::BuildDir().string()) +
                            " --prefix " + ShellQuote(prefix.string()));
  ASSERT_EQ(r.status, 0) << r.output;
  const fs::path dropin = prefix / "lib/sysctl.d/60-kestrelvault-writer.conf";
  ASSERT_TRUE(fs::exists(dropin));
  const std::string text = testsupport::ReadFile(dropin);
  // Every line that is not a comment is "key = value" (sysctl.d(5)).
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("(^|\n)net\\.core\\.rmem_max *= *([0-9]+)\n"))) << text;
  EXPECT_GE(std::stoll(m[2].str()), rtsp::ClientSettings{}.udp_read_buffer_size);
  EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)[^#\n][^=\n]*\n")) == false) << text;
}

}  // namespace
