/*
 * Runs a background thread that once per period posts a cache release to each event-loop thread,
 * gives free pages back, and then releases its own cache. The destructor sets stopping_ under the
 * mutex, wakes the thread and joins it, so post must stay callable until the destructor returns.
 */
#include "platform/diag/malloc_trim.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#if KV_DIAG_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "platform/diag/profiles.h"

namespace diag {
namespace {

class MallocTrimImpl final : public MallocTrim {
 public:
  MallocTrimImpl(std::chrono::milliseconds period, size_t threads, PostToThread post)
      : period_(period), threads_(threads), post_(std::move(post)) {
    thread_ = std::thread([this] { Run(); });
  }

  ~MallocTrimImpl() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), "malloc-trim");
    std::unique_lock lock(mu_);
    // wait_for returns the predicate's value: false after a full period without a stop, which
    // starts a round, and true on a stop. The first round therefore comes one period after the
    // start.
    while (!cv_.wait_for(lock, period_, [this] { return stopping_; })) {
      // Unlocked for the round, so that the destructor can set stopping_ meanwhile; the next
      // wait_for sees the flag before it sleeps.
      lock.unlock();
      // The threads hand their caches back when they get to it; the pages
      // those caches free are given back at the next round.
      for (size_t i = 0; i < threads_; ++i) post_(i, [] { ReleaseThreadCache(); });
      ReleaseFreePages();
      ReleaseThreadCache();  // what posting cost this thread
      lock.lock();
    }
  }

  const std::chrono::milliseconds period_;
  const size_t threads_;
  const PostToThread post_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

#if KV_DIAG_TCMALLOC

void ReleaseThreadCache() {
  if (RunsOnTcmalloc()) MallocExtension::instance()->MarkThreadIdle();
}

void ReleaseFreePages() {
  if (RunsOnTcmalloc()) MallocExtension::instance()->ReleaseFreeMemory();
}

#else

void ReleaseThreadCache() {}
void ReleaseFreePages() {}

#endif

std::unique_ptr<MallocTrim> StartMallocTrim(std::chrono::milliseconds period, size_t threads, PostToThread post) {
  // Calling an empty post would throw std::bad_function_call in the thread and end the process.
  if (!RunsOnTcmalloc() || !post) return nullptr;
  return std::make_unique<MallocTrimImpl>(period, threads, std::move(post));
}

}  // namespace diag
