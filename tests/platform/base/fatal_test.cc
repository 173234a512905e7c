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

TEST(FatalDeathTest, FatalInsideACleanupPrintsAndExits) {
  auto [status, out] = testsupport::RunInChild([] {
    Cleanups cleanups;
    cleanups.Push([] { Fatal(Error::New("write /d/0.ts: no space left on device")); });
    Fatal(Error::New("UDP timeout"), &cleanups);
  });
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out, "panic: write /d/0.ts: no space left on device\n") << out;
}

}  // namespace
}  // namespace base
