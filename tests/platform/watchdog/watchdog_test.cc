// The heartbeat against a socket standing in for systemd's: READY=1 and
// WATCHDOG=1 while the loop turns, and no more pings, with one line naming
// the thread, once it has not turned for kLoopStuckAfter.

#include "platform/watchdog/watchdog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <regex>
#include <thread>

#include "platform/base/log.h"
#include "tests/support/support.h"

namespace watchdog {
namespace {

using namespace std::chrono_literals;

TEST(WatchdogDeathTest, PingsWhileTheLoopTurnsAndStopsWhenItIsStuck) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  // Everything in the child, the socket read as systemd does while the
  // heartbeat runs: a datagram socket's queue holds ten messages, and the
  // sender waits when it is full.
  auto child = testsupport::RunInChild([&] {
    alarm(30);
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(5);
    std::atomic<int> ready{0}, pings{0};
    std::thread([&] {
      char buf[256];
      for (ssize_t n; (n = recv(sock, buf, sizeof buf, 0)) > 0;) {
        std::string message(buf, static_cast<size_t>(n));
        if (message == "READY=1") ++ready;
        if (message == "WATCHDOG=1") ++pings;
      }
    }).detach();

    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    setenv("WATCHDOG_USEC", "400000", 1);
    if (Period() != 400ms) _exit(3);
    asio::io_context io(1);
    auto work = asio::make_work_guard(io);
    WatchLoop(io, "io-test");
    std::thread runner([&io] { io.run(); });
    StartHeartbeat();
    NotifyReady();
    std::this_thread::sleep_for(2s);
    if (!StuckNow().empty()) _exit(4);
    // The loop's thread blocks for good.
    asio::post(io, [] {
      for (;;) pause();
    });
    std::this_thread::sleep_for(kLoopStuckAfter + 2s);
    base::WriteAll(STDERR_FILENO, fmt::format("READY=1 {} WATCHDOG=1 {}\n", ready.load(), pings.load()));
    _exit(0);
  });
  EXPECT_EQ(child.status, 0) << child.output;
  std::vector<std::string> lines = testsupport::Lines(child.output);
  ASSERT_EQ(lines.size(), 2u) << child.output;
  static const std::regex line(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} watchdog: thread io-test has not turned its loop for 1\d+s: )"
      R"(no more watchdog pings, systemd will restart the recorder$)");
  EXPECT_TRUE(std::regex_match(lines[0], line)) << child.output;

  // What systemd would have received: the readiness and the pings, one
  // every 200 ms for the two healthy seconds and the ten after them.
  int ready = 0, pings = 0;
  ASSERT_EQ(std::sscanf(lines[1].c_str(), "READY=1 %d WATCHDOG=1 %d", &ready, &pings), 2) << child.output;
  EXPECT_EQ(ready, 1);
  EXPECT_GE(pings, 30);
  EXPECT_LE(pings, 70);
}

TEST(WatchdogTest, WithoutSystemdNothingIsWatched) {
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  EXPECT_EQ(Period(), 0us);
  asio::io_context io(1);
  WatchLoop(io, "io-0");
  EXPECT_EQ(io.poll(), 0u) << "no timer was started";
  StartHeartbeat();
  NotifyReady();
  EXPECT_EQ(StuckNow(), "");
}

}  // namespace
}  // namespace watchdog
