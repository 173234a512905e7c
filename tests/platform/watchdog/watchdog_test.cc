// The heartbeat against a socket standing in for systemd's: READY=1 and
// WATCHDOG=1 while the loop turns, and no more pings, with one line naming
// the thread, once it has not turned for kLoopStuckAfter.

#include "platform/watchdog/watchdog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <regex>
#include <thread>

#include "tests/support/support.h"

namespace watchdog {
namespace {

using namespace std::chrono_literals;

TEST(WatchdogDeathTest, PingsWhileTheLoopTurnsAndStopsWhenItIsStuck) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Read as systemd does, while the child runs: a datagram socket's queue
  // holds ten messages, and the sender waits when it is full.
  std::atomic<bool> done{false};
  int ready = 0, pings = 0;
  std::thread reader([&] {
    char buf[256];
    while (!done) {
      ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      std::string message(buf, static_cast<size_t>(n));
      if (message == "READY=1") ++ready;
      if (message == "WATCHDOG=1") ++pings;
    }
  });
  auto child = testsupport::RunInChild([&] {
    alarm(30);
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
    _exit(0);
  });
  done = true;
  reader.join();
  close(sock);
  EXPECT_EQ(child.status, 0) << child.output;
  static const std::regex line(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} watchdog: thread io-test has not turned its loop for 1\d+s: )"
      R"(no more watchdog pings, systemd will restart the recorder\n$)");
  EXPECT_TRUE(std::regex_match(child.output, line)) << child.output;

  // What systemd would have received: the readiness and the pings.
  EXPECT_EQ(ready, 1);
  // One every 200 ms for the two healthy seconds and the ten after them.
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
