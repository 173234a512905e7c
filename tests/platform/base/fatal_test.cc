#include "platform/base/fatal.h"
#include "platform/base/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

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

// Runs body in a child with its standard error captured; returns the
// exit status and what it printed.
std::pair<int, std::string> RunChild(void (*body)()) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    body();
    _exit(100);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(FatalDeathTest, OnlyTheFirstFatalPrints) {
  auto [status, out] = RunChild([] {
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
  auto [status, out] = RunChild([] {
    Cleanups cleanups;
    cleanups.Push([] { Fatal(Error::New("write /d/0.ts: no space left on device")); });
    Fatal(Error::New("UDP timeout"), &cleanups);
  });
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out, "panic: write /d/0.ts: no space left on device\n") << out;
}

}  // namespace
}  // namespace base
