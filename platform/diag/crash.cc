#include "platform/diag/crash.h"

#include <execinfo.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/base/fatal.h"
#include "platform/base/log.h"
#include "platform/diag/symbolizer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_CRASH_SIGNALS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KV_CRASH_SIGNALS 0
#endif
#endif
#ifndef KV_CRASH_SIGNALS
#define KV_CRASH_SIGNALS 1
#endif

namespace diag {
namespace {

// Only the first crash reports: a second one while reporting (a crash in
// the report itself) just ends the process.
std::atomic<bool> g_reporting{false};

// Best effort: a crash may have left the allocator or a lock broken, so
// the report is given a few seconds and then the alarm ends the process.
// fault_pc: where a fault happened, an address to name as it is.
void Report(const std::string& what, uintptr_t fault_pc = 0) {
  alarm(10);
  char thread[32] = "?";
  pthread_getname_np(pthread_self(), thread, sizeof thread);
  base::WriteAll(STDERR_FILENO, fmt::format("crash: {} on thread {}\n", what, thread));
  void* frames[64];
  const int n = backtrace(frames, 64);
  for (int i = 0; i < n; ++i) {
    const auto pc = reinterpret_cast<uintptr_t>(frames[i]);
    // A return address points past its call: the call is what to name.
    const bool exact = i == 0 || pc == fault_pc;
    base::WriteAll(STDERR_FILENO, fmt::format("    #{} {}\n", i, DescribeAddress(exact ? pc : pc - 1)));
  }
}

[[maybe_unused]] void OnSignal(int sig, siginfo_t*, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  const auto fault_pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  if (!g_reporting.exchange(true)) {
    Report(fmt::format("signal {} ({})", sigabbrev_np(sig), strsignal(sig)), fault_pc);
  }
  // The default action now: for a fault the instruction runs again and
  // the kernel ends the process as it would have without us.
  signal(sig, SIG_DFL);
  raise(sig);
}

void OnTerminate() {
  std::string what = "std::terminate without an exception";
  if (std::exception_ptr e = std::current_exception()) what = base::ExceptionError(e).Text();
  if (!g_reporting.exchange(true)) Report(what);
  signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

void InstallCrashReport() {
  // The program's symbol table is read now, not inside a crash.
  (void)ProgramSymbolCount();
  std::set_terminate(OnTerminate);
#if KV_CRASH_SIGNALS
  struct sigaction sa {};
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
#endif
}

}  // namespace diag
