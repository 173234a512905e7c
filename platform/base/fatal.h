#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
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
// newest first, then the exit steps (below), writes "panic: " and the
// error's text to standard error and exits with status 2 at once (_exit),
// so no other task's destructor races with the exit. An error value is no
// crash: no stack trace follows it. Only the first fatal error prints; any
// later caller waits for the exit, except one raised by the clean-ups or
// hooks of that first one, which prints its own "panic: " line and exits
// at once.
[[noreturn]] void Fatal(const Error& err, Cleanups* cleanups = nullptr);

// Fatal for an error of one camera: the log line "camera <camera>: <error>"
// comes right before the "panic: " line, so that the end of a process that
// records a hundred cameras says which of them it was.
[[noreturn]] void CameraFatal(std::string_view camera, const Error& err, Cleanups* cleanups = nullptr);

// The error value of an exception that escaped a task:
// "uncaught <type>: <what>".
Error ExceptionError(std::exception_ptr e);

// A completion for a camera's detached task (asio::co_spawn): an exception
// that escapes the task is that camera's fatal end instead of vanishing.
inline auto FatalOnException(std::string camera) {
  return [camera = std::move(camera)](std::exception_ptr e) {
    if (e) CameraFatal(camera, ExceptionError(e));
  };
}

// The exit's steps, in the order they run: every hook of one step has
// returned (or the exit has given up on it) before the first of the next
// starts. Within a step hooks run in the order they were added.
enum class ExitStep {
  // Each camera's client reads what has arrived on its ports and hands it
  // to the muxer, all cameras at once on their own threads.
  kReceived,
  // Each camera hands what its muxer still buffers to its segment file,
  // and closes it.
  kSegments,
  // The writer threads write out and close what they were handed.
  kSegmentFiles,
  // Last passes over the playlists, once the segments are on disk.
  kPlaylists,
  // Anything else.
  kLast,
};

// Hooks that run on every end of the process that is not a crash (after
// the failing task's clean-ups), e.g. to write out what other tasks hold in
// memory. Each should bound its own waiting; the exit as a whole waits at
// most kExitHooksBound for them and then goes on. They run on a thread of
// their own, so a hook that needs a lock the failing thread holds gives up
// on it instead of deadlocking. Returns an id for RemoveExitHook. Without a
// step: kLast.
uint64_t AddExitHook(ExitStep step, std::function<void()> hook);
uint64_t AddExitHook(std::function<void()> hook);
// Once the exit is under way, a hook may be running: a caller other than
// the exit itself then waits for the process to end instead of returning,
// so that nothing a hook uses is destroyed under it.
void RemoveExitHook(uint64_t id);
// Runs the hooks, step by step, waiting for them at most kExitHooksBound.
void RunExitHooks();
constexpr int kExitHooksBoundSeconds = 10;

// An exit hook that lives as long as this object: for hooks that use an
// object, which may go before the process does.
class ExitHook {
 public:
  ExitHook(ExitStep step, std::function<void()> hook) : id_(AddExitHook(step, std::move(hook))) {}
  ~ExitHook() { RemoveExitHook(id_); }
  ExitHook(const ExitHook&) = delete;
  ExitHook& operator=(const ExitHook&) = delete;

 private:
  uint64_t id_;
};

// Ends the process with status after the exit hooks, without a panic
// report (the play failure, a supervisor's signal). Waits for the exit
// when another path ends the process already.
[[noreturn]] void Exit(int status);

// Claims the process's end for the caller: true for the first caller only.
// Fatal and any other path that ends the process call it, so that exactly
// one of them reports and exits.
bool ClaimExit();

}  // namespace base
