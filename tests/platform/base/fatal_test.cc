#include "platform/base/fatal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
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

// A camera's fatal end: its log line, then the panic line, and nothing
// after it: an error value is no crash, so no stack trace follows.
TEST(FatalDeathTest, ACamerasEndNamesItAndPrintsNoTrace) {
  auto [status, out] = testsupport::RunInChild(
      [] { CameraFatal("yard", Error::Wrap("medias not found", Error::New("request timed out"))); });
  EXPECT_EQ(status, 2);
  static const std::regex expected(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} camera yard: medias not found: request timed out\n)"
      R"(panic: medias not found: request timed out\n$)");
  EXPECT_TRUE(std::regex_match(out, expected)) << out;

  // An empty camera id is a camera too (a URL that ends in "/").
  auto empty = testsupport::RunInChild([] { CameraFatal("", Error::New("UDP timeout")); });
  EXPECT_NE(empty.output.find(" camera : UDP timeout\npanic: UDP timeout\n"), std::string::npos) << empty.output;
}

TEST(FatalTest, ExceptionErrorNamesTheTypeAndItsText) {
  EXPECT_EQ(ExceptionError(std::make_exception_ptr(std::runtime_error("boom"))).Text(),
            "uncaught std::runtime_error: boom");
  EXPECT_EQ(ExceptionError(std::make_exception_ptr(std::bad_alloc())).Text(),
            "uncaught std::bad_alloc: std::bad_alloc");
  EXPECT_EQ(ExceptionError(std::make_exception_ptr(42)).Text(), "uncaught int");
}

// Hooks run step by step whatever order they were added in; within a step
// in the order of adding. A removed hook does not run.
TEST(FatalDeathTest, ExitStepsRunInOrder) {
  auto [status, out] = testsupport::RunInChild([] {
    AddExitHook(ExitStep::kPlaylists, [] { WriteAll(STDERR_FILENO, "playlists\n"); });
    AddExitHook([] { WriteAll(STDERR_FILENO, "last\n"); });
    AddExitHook(ExitStep::kSegmentFiles, [] { WriteAll(STDERR_FILENO, "files\n"); });
    AddExitHook(ExitStep::kSegments, [] { WriteAll(STDERR_FILENO, "segment 1\n"); });
    {
      ExitHook gone(ExitStep::kSegments, [] { WriteAll(STDERR_FILENO, "gone\n"); });
    }
    AddExitHook(ExitStep::kSegments, [] { WriteAll(STDERR_FILENO, "segment 2\n"); });
    Fatal(Error::New("UDP timeout"));
  });
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out, "segment 1\nsegment 2\nfiles\nplaylists\nlast\npanic: UDP timeout\n");
}

// A hook that never returns (a flush on a hung disk) holds the exit up for
// the bound only.
TEST(FatalDeathTest, TheExitGivesUpOnAHookThatBlocks) {
  auto [status, out] = testsupport::RunInChild([] {
    alarm(kExitHooksBoundSeconds + 10);
    AddExitHook(ExitStep::kSegmentFiles, [] {
      for (;;) pause();
    });
    AddExitHook(ExitStep::kPlaylists, [] { WriteAll(STDERR_FILENO, "never\n"); });
    Fatal(Error::New("write /d/0.ts: stalled for 30s"));
  });
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out, "panic: write /d/0.ts: stalled for 30s\n");
}

}  // namespace
}  // namespace base
