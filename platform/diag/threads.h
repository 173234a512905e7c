#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace diag {

// One operating-system thread of the process, from /proc/self/task.
struct ThreadInfo {
  int tid = 0;
  std::string name;  // the thread's comm, as pthread_setname_np set it
  char state = '?';  // R running, S sleeping, D disk wait, ...
};

std::vector<ThreadInfo> ListThreads();

// The thread's name, or "" when it is gone.
std::string ThreadName(int tid);

// The native stack of one thread: return addresses, innermost first.
struct ThreadStack {
  ThreadInfo thread;
  std::vector<uintptr_t> frames;
  bool answered = false;  // false: the thread did not answer in time
};

// The stack of every thread. Each thread is asked in turn with a signal
// whose handler records its stack with backtrace(3) into a buffer of the
// collector; a thread that blocks the signal, or does not run within
// timeout, is reported without a stack. One collection runs at a time.
// The handler only unwinds and stores addresses; names are looked up by
// the caller, outside the signal handler.
std::vector<ThreadStack> AllThreadStacks(std::chrono::milliseconds timeout = std::chrono::milliseconds(200));

}  // namespace diag
