#include "platform/diag/threads.h"

#include <dirent.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace diag {
namespace {

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text, '\0');
  return text;
}

// One request to one thread. The state moves kRequested -> kWriting ->
// kDone in the handler of the target thread, or kRequested -> kIdle when
// the collector gives up; a late handler then finds nothing to answer.
enum State : int { kIdle, kRequested, kWriting, kDone };

constexpr int kMaxFrames = 64;
// backtrace() in the handler sees the handler itself and the kernel's
// signal trampoline above the interrupted frame.
constexpr int kHandlerFrames = 2;

struct Request {
  std::atomic<int> state{kIdle};
  std::atomic<int> target{0};
  void* frames[kMaxFrames + kHandlerFrames];
  int depth = 0;
  sem_t done;
};

Request g_request;
std::mutex g_collect_mu;  // one collection at a time

void OnStackSignal(int) {
  int saved_errno = errno;
  int expected = kRequested;
  if (g_request.target.load(std::memory_order_acquire) == static_cast<int>(::gettid()) &&
      g_request.state.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
    g_request.depth = backtrace(g_request.frames, kMaxFrames + kHandlerFrames);
    g_request.state.store(kDone, std::memory_order_release);
    sem_post(&g_request.done);
  }
  errno = saved_errno;
}

// The signal chosen for stack requests; 0 when none could be installed.
int StackSignal() {
  static int sig = [] {
    sem_init(&g_request.done, 0, 0);
    // backtrace() loads the unwinder on first use, which allocates; do it
    // here, outside any signal handler.
    void* warm[4];
    backtrace(warm, 4);
    int s = SIGRTMIN + 7;
    struct sigaction old {};
    if (sigaction(s, nullptr, &old) != 0) return 0;
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) return 0;  // someone else's
    struct sigaction sa {};
    sa.sa_handler = OnStackSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART: most system calls the thread was in resume by themselves;
    // those that return EINTR regardless are retried by their callers
    // (Asio, condition variables, sleeps) as they must be for any signal.
    sa.sa_flags = SA_RESTART;
    if (sigaction(s, &sa, nullptr) != 0) return 0;
    return s;
  }();
  return sig;
}

bool WaitDone(std::chrono::milliseconds timeout) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  auto ns = deadline.tv_nsec + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  while (sem_timedwait(&g_request.done, &deadline) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

std::string ThreadName(int tid) {
  std::string name = ReadSmallFile("/proc/self/task/" + std::to_string(tid) + "/comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

std::vector<ThreadInfo> ListThreads() {
  std::vector<ThreadInfo> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(entry->d_name, &end, 10);
    if (tid <= 0 || *end != '\0') continue;
    ThreadInfo info;
    info.tid = static_cast<int>(tid);
    info.name = ThreadName(info.tid);
    // /proc/<tid>/stat: "tid (comm) S ..."; comm may hold ')' itself.
    std::string stat = ReadSmallFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) {
      info.state = stat[close + 2];
    }
    if (info.name.empty() && stat.empty()) continue;  // ended meanwhile
    out.push_back(std::move(info));
  }
  closedir(dir);
  std::sort(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) { return a.tid < b.tid; });
  return out;
}

std::vector<ThreadStack> AllThreadStacks(std::chrono::milliseconds timeout) {
  std::lock_guard lock(g_collect_mu);
  int sig = StackSignal();
  int self = static_cast<int>(::gettid());
  std::vector<ThreadStack> out;
  for (ThreadInfo& info : ListThreads()) {
    ThreadStack stack;
    stack.thread = std::move(info);
    if (stack.thread.tid == self) {
      void* frames[kMaxFrames];
      int depth = backtrace(frames, kMaxFrames);
      for (int i = 0; i < depth; ++i) stack.frames.push_back(reinterpret_cast<uintptr_t>(frames[i]));
      stack.answered = true;
    } else if (sig != 0) {
      while (sem_trywait(&g_request.done) == 0) {
      }
      g_request.depth = 0;
      g_request.target.store(stack.thread.tid, std::memory_order_release);
      g_request.state.store(kRequested, std::memory_order_release);
      if (syscall(SYS_tgkill, getpid(), stack.thread.tid, sig) == 0 && WaitDone(timeout)) {
        stack.answered = true;
      } else {
        int expected = kRequested;
        if (!g_request.state.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) {
          // The handler started just now; it finishes in microseconds.
          while (g_request.state.load(std::memory_order_acquire) != kDone) std::this_thread::yield();
          stack.answered = true;
        }
      }
      if (stack.answered) {
        for (int i = kHandlerFrames; i < g_request.depth; ++i) {
          stack.frames.push_back(reinterpret_cast<uintptr_t>(g_request.frames[i]));
        }
      }
      g_request.target.store(0, std::memory_order_release);
      g_request.state.store(kIdle, std::memory_order_release);
    }
    out.push_back(std::move(stack));
  }
  return out;
}

}  // namespace diag
