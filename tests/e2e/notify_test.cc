// The recorder as systemd runs a Type=notify unit with WatchdogSec: it says
// READY=1 once its cameras are started and then pings while it records.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

TEST(E2ENotify, ReadyThenWatchdogPings) {
  testsupport::TempDir tmp;
  const std::string path = (tmp.path() / "notify").string();
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto camera = Camera::Democam({"--no-audio"});
  WriteCameraList(tmp.path(), CameraListYAML({{"gate", camera->Url()}}));
  RecorderOptions options;
  options.env["NOTIFY_SOCKET"] = path;
  options.env["WATCHDOG_USEC"] = "1000000";
  Recorder rec(tmp.path(), options);

  std::vector<std::string> messages;
  auto deadline = std::chrono::steady_clock::now() + 8s;
  char buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      messages.emplace_back(buf, static_cast<size_t>(n));
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  close(sock);
  ASSERT_FALSE(rec.Wait(0s).has_value()) << rec.Stderr();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "READY=1"), 1);
  // One every half second, while recording started three seconds in.
  EXPECT_GE(std::count(messages.begin(), messages.end(), "WATCHDOG=1"), 12);
  EXPECT_TRUE(rec.WaitForLines({"^Start recording$"}, 1s));
}

}  // namespace
}  // namespace e2e
