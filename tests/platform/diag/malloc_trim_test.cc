#include "platform/diag/malloc_trim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/diag/malloc_stats.h"
#include "platform/diag/profiles.h"

namespace diag {
namespace {

size_t ThreadCacheBytes() {
  for (const MallocFigure& f : MallocFigures()) {
    if (f.name == "tcmalloc.current_total_thread_cache_bytes") return f.value;
  }
  return 0;
}

// A stand-in for an event-loop thread: runs posted jobs in order.
class Loop {
 public:
  Loop() : thread_([this] { Run(); }) {}
  ~Loop() {
    Post({});
    thread_.join();
  }
  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  // Runs job on the loop and waits for it.
  void Call(const std::function<void()>& job) {
    std::promise<void> done;
    Post([&] {
      job();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (!job) return;
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
};

// Allocates and frees many small objects, which leaves them in the calling
// thread's cache.
void Churn() {
  std::vector<std::unique_ptr<char[]>> held;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 400; ++i) held.emplace_back(new char[256]);
    for (auto& p : held) asm volatile("" : : "r"(p.get()) : "memory");
    held.clear();
  }
}

TEST(DiagMallocTrim, HandsTheThreadsCachesBackEveryPeriodOnTheirOwnThreads) {
  if (!RunsOnTcmalloc()) {
    EXPECT_EQ(StartMallocTrim(std::chrono::milliseconds(1), 2, [](size_t, std::function<void()>) {}), nullptr);
    GTEST_SKIP() << "this process does not allocate through tcmalloc";
  }
  constexpr size_t kThreads = 3;
  std::vector<std::unique_ptr<Loop>> loops;
  for (size_t i = 0; i < kThreads; ++i) loops.push_back(std::make_unique<Loop>());
  for (auto& loop : loops) loop->Call(Churn);
  const size_t filled = ThreadCacheBytes();

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> runs(kThreads, 0);
  bool bad_index = false;
  auto trim = StartMallocTrim(std::chrono::milliseconds(20), kThreads, [&](size_t i, std::function<void()> job) {
    if (i >= kThreads) {
      std::lock_guard lock(mu);
      bad_index = true;
      return;
    }
    loops[i]->Post([&, i, job = std::move(job)] {
      job();
      std::lock_guard lock(mu);
      ++runs[i];
      cv.notify_all();
    });
  });
  ASSERT_NE(trim, nullptr);
  {
    std::unique_lock lock(mu);
    // Two rounds on every thread: the trim goes on after the first.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] {
      for (int r : runs) {
        if (r < 2) return false;
      }
      return true;
    }));
    EXPECT_FALSE(bad_index);
  }
  // Each loop's cache held some of the 100 KiB it churned through; handed
  // back, they are gone from the thread caches.
  EXPECT_LT(ThreadCacheBytes() + kThreads * 16 * 1024, filled) << "before " << filled;

  trim.reset();
  std::vector<int> after_stop;
  {
    std::lock_guard lock(mu);
    after_stop = runs;
  }
  for (auto& loop : loops) loop->Call([] {});  // whatever was posted has run
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(mu);
  for (size_t i = 0; i < kThreads; ++i) EXPECT_LE(runs[i], after_stop[i] + 1) << i;
}

TEST(DiagMallocTrim, ReleasingTheCallersCacheEmptiesIt) {
  if (!RunsOnTcmalloc()) GTEST_SKIP() << "this process does not allocate through tcmalloc";
  Loop loop;
  size_t filled = 0, released = 0;
  loop.Call([&] {
    Churn();
    filled = ThreadCacheBytes();
    ReleaseThreadCache();
    released = ThreadCacheBytes();
  });
  EXPECT_LT(released + 16 * 1024, filled) << "before " << filled << ", after " << released;
}

}  // namespace
}  // namespace diag
