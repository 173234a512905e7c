#include "platform/base/fatal.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "platform/base/log.h"

namespace base {
namespace {

std::atomic<bool> g_exiting{false};
// Set on the thread that runs the fatal path, so that a fatal error raised
// by one of its own clean-ups or hooks is reported instead of waiting for
// an exit that would never come.
thread_local bool t_in_fatal = false;

std::mutex g_hooks_mu;
std::map<uint64_t, std::function<void()>>& Hooks() {
  static auto* hooks = new std::map<uint64_t, std::function<void()>>();
  return *hooks;
}
uint64_t g_next_hook = 1;

[[noreturn]] void WaitForExit() {
  for (;;) pause();
}

}  // namespace

void Cleanups::Push(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  fns_.push_back(std::move(fn));
}

void Cleanups::RunAll() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    fns.swap(fns_);
  }
  for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
}

uint64_t AddExitHook(std::function<void()> hook) {
  std::lock_guard lock(g_hooks_mu);
  uint64_t id = g_next_hook++;
  Hooks().emplace(id, std::move(hook));
  return id;
}

void RemoveExitHook(uint64_t id) {
  std::lock_guard lock(g_hooks_mu);
  Hooks().erase(id);
}

void RunExitHooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(g_hooks_mu);
    for (auto& [id, hook] : Hooks()) hooks.push_back(hook);
  }
  std::thread runner([&hooks] {
    // The hooks belong to the exit under way: a fatal error of theirs
    // prints and exits at once instead of waiting for it.
    t_in_fatal = true;
    for (auto& hook : hooks) hook();
  });
  runner.join();
}

void Exit(int status) {
  if (!ClaimExit()) WaitForExit();
  t_in_fatal = true;
  RunExitHooks();
  _exit(status);
}

bool ClaimExit() { return !g_exiting.exchange(true); }

void Fatal(const Error& err, Cleanups* cleanups) {
  if (t_in_fatal) {
    WriteAll(STDERR_FILENO, "panic: " + err.Text() + "\n");
    _exit(2);
  }
  if (!ClaimExit()) WaitForExit();
  t_in_fatal = true;
  if (cleanups) cleanups->RunAll();
  RunExitHooks();

  std::string text = "panic: " + err.Text() + "\n\n";
  WriteAll(STDERR_FILENO, text);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  _exit(2);
}

}  // namespace base
