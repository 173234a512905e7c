#include "platform/base/fatal.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>

#include "platform/base/log.h"

namespace base {
namespace {

std::atomic<bool> g_exiting{false};
// Set on the thread that runs the fatal path, so that a fatal error raised
// by one of its own clean-ups or hooks is reported instead of waiting for
// an exit that would never come.
thread_local bool t_in_fatal = false;

struct Hook {
  ExitStep step;
  std::function<void()> fn;
};

std::mutex g_hooks_mu;
// Set once the exit has taken the hooks to run them.
bool g_hooks_taken = false;
std::map<uint64_t, Hook>& Hooks() {
  static auto* hooks = new std::map<uint64_t, Hook>();
  return *hooks;
}
uint64_t g_next_hook = 1;

[[noreturn]] void WaitForExit() {
  for (;;) pause();
}

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// camera: nothing for the process's own failures (the camera list).
[[noreturn]] void Panic(std::optional<std::string_view> camera, const Error& err) {
  if (camera) Logf("camera {}: {}", *camera, err.Text());
  WriteAll(STDERR_FILENO, "panic: " + err.Text() + "\n");
  _exit(2);
}

[[noreturn]] void FatalEnd(std::optional<std::string_view> camera, const Error& err, Cleanups* cleanups) {
  if (t_in_fatal) Panic(camera, err);
  if (!ClaimExit()) WaitForExit();
  t_in_fatal = true;
  if (cleanups) cleanups->RunAll();
  RunExitHooks();
  Panic(camera, err);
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

uint64_t AddExitHook(ExitStep step, std::function<void()> hook) {
  std::lock_guard lock(g_hooks_mu);
  uint64_t id = g_next_hook++;
  Hooks().emplace(id, Hook{step, std::move(hook)});
  return id;
}

uint64_t AddExitHook(std::function<void()> hook) { return AddExitHook(ExitStep::kLast, std::move(hook)); }

void RemoveExitHook(uint64_t id) {
  std::unique_lock lock(g_hooks_mu);
  if (g_hooks_taken && !t_in_fatal) {
    lock.unlock();
    WaitForExit();
  }
  Hooks().erase(id);
}

void RunExitHooks() {
  std::vector<Hook> hooks;
  {
    std::lock_guard lock(g_hooks_mu);
    g_hooks_taken = true;
    for (auto& [id, hook] : Hooks()) hooks.push_back(hook);
  }
  // Ids grow, so a stable sort by step keeps the order of adding within one.
  std::stable_sort(hooks.begin(), hooks.end(), [](const Hook& a, const Hook& b) { return a.step < b.step; });

  struct Run {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto run = std::make_shared<Run>();
  // Detached: a hook that blocks for good (a file call on a hung disk) is
  // left behind when the bound is up, and the exit goes on without it.
  std::thread([run, hooks = std::move(hooks)] {
    // The hooks belong to the exit under way: a fatal error of theirs
    // prints and exits at once instead of waiting for it.
    t_in_fatal = true;
    for (const auto& hook : hooks) hook.fn();
    std::lock_guard lock(run->mu);
    run->done = true;
    run->cv.notify_all();
  }).detach();
  std::unique_lock lock(run->mu);
  run->cv.wait_for(lock, std::chrono::seconds(kExitHooksBoundSeconds), [&] { return run->done; });
}

void Exit(int status) {
  if (!ClaimExit()) WaitForExit();
  t_in_fatal = true;
  RunExitHooks();
  _exit(status);
}

bool ClaimExit() { return !g_exiting.exchange(true); }

void Fatal(const Error& err, Cleanups* cleanups) { FatalEnd(std::nullopt, err, cleanups); }

void CameraFatal(std::string_view camera, const Error& err, Cleanups* cleanups) { FatalEnd(camera, err, cleanups); }

Error ExceptionError(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error::Format("uncaught {}: {}", Demangle(typeid(ex).name()), ex.what());
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return Error::Format("uncaught {}", type ? Demangle(type->name()) : std::string("exception"));
  }
}

}  // namespace base
