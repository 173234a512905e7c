#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/base/error.h"

namespace base {

// The clean-up stack of one task. The task owns it and hands it to Fatal;
// it is never thread-local, since coroutines move between threads.
class Cleanups {
 public:
  void Push(std::function<void()> fn);
  // Runs every registered clean-up once, newest first, and empties the stack.
  void RunAll();

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> fns_;
};

// Ends the process for a fatal error of a task: runs that task's clean-ups
// newest first, then the process-wide exit hooks, writes "panic: ", the
// error's text and a stack trace to standard error and exits with status 2
// at once (_exit), so no other task's destructor races with the exit.
// Only the first fatal error prints; any later caller waits for the exit,
// except one raised by the clean-ups or hooks of that first one, which
// prints its own "panic: " line and exits at once.
[[noreturn]] void Fatal(const Error& err, Cleanups* cleanups = nullptr);

// Hooks that run on every fatal end (after the failing task's clean-ups),
// e.g. to write out what other tasks hold in memory. Each must bound its
// own waiting. They run on a thread of their own, so a hook that needs a
// lock the failing thread holds gives up on it instead of deadlocking.
// Returns an id for RemoveExitHook.
uint64_t AddExitHook(std::function<void()> hook);
void RemoveExitHook(uint64_t id);
void RunExitHooks();

// Ends the process with status after the exit hooks, without a panic
// report (the play failure, a supervisor's signal). Waits for the exit
// when another path ends the process already.
[[noreturn]] void Exit(int status);

// Claims the process's end for the caller: true for the first caller only.
// Fatal and any other path that ends the process call it, so that exactly
// one of them reports and exits.
bool ClaimExit();

}  // namespace base
