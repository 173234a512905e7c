// Several recorders on one machine, one per group of cameras: each serves
// its diagnostics on the port its environment names.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The status line of GET path on 127.0.0.1:port; empty when nothing
// answers.
std::string StatusLine(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[512];
      for (ssize_t n; reply.find("\r\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0;) {
        reply.append(buf, static_cast<size_t>(n));
      }
    }
  }
  if (fd >= 0) close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

TEST(E2EDiagnosticsPort, TheEnvironmentNamesThePort) {
  testsupport::TempDir tmp;
  WriteCameraList(tmp.path(), "");
  const int port = ClosedPort();
  RecorderOptions options;
  options.env["KESTRELVAULT_DIAGNOSTICS_PORT"] = std::to_string(port);
  Recorder rec(tmp.path(), options);
  std::string status;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       status.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    status = StatusLine(port, "/debug/pprof/");
  }
  EXPECT_EQ(status, "HTTP/1.1 200 OK") << rec.Stderr();
  EXPECT_EQ(StatusLine(port, "/nowhere"), "HTTP/1.1 404 Not Found");
  // Nothing about 6060, which another recorder may hold.
  EXPECT_TRUE(rec.MessagesWith("6060").empty()) << rec.Stderr();
  rec.Signal(SIGTERM);
  EXPECT_EQ(rec.Wait(10s), 128 + SIGTERM);
}

// A value that is no port number leaves the recorder without diagnostics,
// as a port that is taken does, and it records on.
struct BadPort {
  const char* name;
  std::string value;
};

void PrintTo(const BadPort& c, std::ostream* os) { *os << c.name; }

class E2EDiagnosticsBadPort : public testing::TestWithParam<BadPort> {};

TEST_P(E2EDiagnosticsBadPort, OneLineAndNoListener) {
  const std::string& value = GetParam().value;
  testsupport::TempDir tmp;
  WriteCameraList(tmp.path(), "");
  RecorderOptions options;
  options.env["KESTRELVAULT_DIAGNOSTICS_PORT"] = value;
  Recorder rec(tmp.path(), options);
  ASSERT_TRUE(rec.WaitForLines({"^" +
                                RegexEscape("KESTRELVAULT_DIAGNOSTICS_PORT=\"" + value +
                                            "\" is not a port number (1 to 65535): no diagnostics listener") +
                                "$"},
                               10s));
  EXPECT_FALSE(rec.Wait(1s)) << rec.Stderr();
  EXPECT_EQ(rec.Messages().size(), 1u) << rec.Stderr();
  rec.Signal(SIGTERM);
  EXPECT_EQ(rec.Wait(10s), 128 + SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Values, E2EDiagnosticsBadPort,
                         testing::Values(BadPort{"Word", "http"}, BadPort{"Zero", "0"}, BadPort{"Above", "65536"},
                                         BadPort{"TrailingText", "6061x"}, BadPort{"Negative", "-1"},
                                         BadPort{"LeadingBlank", " 6061"}, BadPort{"Overflow", "99999999999"}),
                         [](const testing::TestParamInfo<BadPort>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
