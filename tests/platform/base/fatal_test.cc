#include "platform/base/fatal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/base/log.h"
#include "tests/support/support.h"

namespace base {
namespace {

// Fatal exits the process, so each case runs in a death-test child.
TEST(FatalDeathTest, CleanupsNewestFirstThenPanicAndStatus2) {
  EXPECT_EXIT(
      {
        Cleanups cleanups;
        cleanups.Push([] { WriteAll(STDERR_FILENO, "close client\n"); });
        cleanups.Push([] { WriteAll(STDERR_FILENO, "close segment\n"); });
        cleanups.Push([] { WriteAll(STDERR_FILENO, "stop clock\n"); });
        AddExitHook([] { WriteAll(STDERR_FILENO, "exit hook\n"); });
        Fatal(Error::New("UDP timeout"), &cleanups);
      },
      ::testing::ExitedWithCode(2), "stop clock\nclose segment\nclose client\nexit hook\npanic: UDP timeout\n");
}

TEST(FatalDeathTest, OnlyTheFirstFatalPrints) {
  auto [status, out] = testsupport::RunInChild([] {
    Cleanups slow;
    slow.Push([] { usleep(200'000); });
    std::thread second([] {
      usleep(50'000);
      Fatal(Error::New("second fatal"));
    });
    second.detach();
    Fatal(Error::New("first fatal"), &slow);
  });
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out.rfind("panic: first fatal\n", 0), 0u) << out;
  EXPECT_EQ(out.find("second fatal"), std::string::npos) << out;
}

// A fatal error raised by the first one's clean-ups or exit hooks prints
// its own line and ends the process at once, instead of waiting for an
// exit that is its own.
TEST(FatalDeathTest, FatalInsideACleanupOrHookPrintsAndExits) {
  auto [status, out] = testsupport::RunInChild([] {
    Cleanups cleanups;
    cleanups.Push([] { Fatal(Error::New("write /d/0.ts: no space left on device")); });
    Fatal(Error::New("UDP timeout"), &cleanups);
  });
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out, "panic: write /d/0.ts: no space left on device\n") << out;

  auto hooked = testsupport::RunInChild([] {
    alarm(10);  // a child that waits for its own exit dies here instead
    AddExitHook([] { Fatal(Error::New("write /d/1.ts: no space left on device")); });
    Fatal(Error::New("UDP timeout"));
  });
  EXPECT_EQ(hooked.status, 2);
  EXPECT_EQ(hooked.output, "panic: write /d/1.ts: no space left on device\n") << hooked.output;
}

}  // namespace
}  // namespace base
