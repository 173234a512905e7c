#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace diag {

// Whether a site is a lock (shown on /debug/pprof/mutex and .../block) or
// another place where a task blocks, such as a wait for a free buffer
// (shown on .../block only).
enum class WaitKind { kLock, kOther };

// The wait counters of one place where tasks wait, such as the muxer lock
// of one camera. Recording is a few relaxed atomic operations on the
// site's own cache line, so sites of different cameras never contend.
// One site stands for one lock: its "held" fields describe that lock.
class alignas(64) LockSite {
 public:
  LockSite(std::string camera, std::string name, WaitKind kind)
      : camera_(std::move(camera)), name_(std::move(name)), kind_(kind) {}

  // One acquisition (or wait) that took wait; zero for an uncontended one.
  void Record(std::chrono::nanoseconds wait) noexcept;

  // Used by TimedLock: a task starts or stops waiting, takes or releases
  // the lock.
  void BeginWait() noexcept { waiting_.fetch_add(1, std::memory_order_relaxed); }
  void EndWait() noexcept { waiting_.fetch_sub(1, std::memory_order_relaxed); }
  void Acquired() noexcept;
  void Released() noexcept;

  struct Counters {
    uint64_t acquisitions = 0;
    uint64_t contended = 0;
    std::chrono::nanoseconds total_wait{0};
    std::chrono::nanoseconds longest_wait{0};
    int waiting = 0;
    int holder_tid = 0;                // 0 when nobody holds it
    std::chrono::nanoseconds held{0};  // how long the holder has had it
  };
  Counters Read() const noexcept;

  const std::string& camera() const { return camera_; }
  const std::string& name() const { return name_; }
  WaitKind kind() const { return kind_; }

 private:
  const std::string camera_;
  const std::string name_;
  const WaitKind kind_;
  std::atomic<uint64_t> acquisitions_{0};
  std::atomic<uint64_t> contended_{0};
  std::atomic<uint64_t> total_ns_{0};
  std::atomic<uint64_t> longest_ns_{0};
  std::atomic<int32_t> waiting_{0};
  std::atomic<int32_t> holder_tid_{0};
  std::atomic<int64_t> held_since_ns_{0};  // coarse monotonic clock
};

class LockStats {
 public:
  // The site of a lock or wait of a camera ("" for the whole process). The
  // reference stays valid for the life of the process; look it up once
  // (when the session starts) and keep it, since the lookup takes a lock.
  // camera must not hold a password.
  static LockSite& Site(std::string_view camera, std::string_view name, WaitKind kind = WaitKind::kLock);

  // Looks the site up and records one wait; for rare waits.
  static void Record(std::string_view camera, std::string_view name, std::chrono::nanoseconds wait);

  struct SiteInfo {
    std::string camera;
    std::string name;
    WaitKind kind;
    LockSite::Counters counters;
  };
  static std::vector<SiteInfo> Snapshot();
};

// Locks mu and records the wait on site; a scoped lock like
// std::unique_lock. An uncontended lock costs a try_lock, a read of the
// coarse clock and a few relaxed stores; only a contended one reads the
// precise clock.
template <typename Mutex>
class TimedLock {
 public:
  TimedLock(Mutex& mu, LockSite& site) : mu_(mu), site_(site) { lock(); }
  ~TimedLock() {
    if (owns_) unlock();
  }
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;

  void lock() {
    if (mu_.try_lock()) {
      site_.Record(std::chrono::nanoseconds(0));
    } else {
      site_.BeginWait();
      auto start = std::chrono::steady_clock::now();
      mu_.lock();
      auto waited = std::chrono::steady_clock::now() - start;
      site_.EndWait();
      site_.Record(std::chrono::duration_cast<std::chrono::nanoseconds>(waited));
    }
    site_.Acquired();
    owns_ = true;
  }
  void unlock() {
    site_.Released();
    owns_ = false;
    mu_.unlock();
  }
  bool owns_lock() const { return owns_; }

 private:
  Mutex& mu_;
  LockSite& site_;
  bool owns_ = false;
};

}  // namespace diag
