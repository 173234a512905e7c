/*
 * Keeps one set of wait counters for each pair of camera and site name in a process-wide map and
 * hands out references to them. A lookup takes the map's mutex; after that a site is updated
 * through relaxed atomics alone. Snapshot holds the same mutex while it copies the figures, which
 * keeps new sites out but does not pause the writers, so the figures of one site may stem from
 * slightly different moments.
 */
#include "platform/diag/lock_stats.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace diag {
namespace {

// How long a lock has been held is read from the coarse clock (a few ms
// of resolution, but no more than a memory read through the vDSO), so that
// taking an uncontended lock stays cheap.
int64_t CoarseNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int CurrentTid() {
  thread_local int tid = static_cast<int>(::gettid());
  return tid;
}

struct Registry {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<LockSite>, std::less<>> sites;
};

Registry& Reg() {
  // A plain static object would be destroyed at exit, while threads may still hold references to
  // its sites.
  static auto* registry = new Registry();  // sites live as long as the process
  return *registry;
}

}  // namespace

void LockSite::Record(std::chrono::nanoseconds wait) noexcept {
  acquisitions_.fetch_add(1, std::memory_order_relaxed);
  // A zero wait counts as an acquisition only, so total_ns_ divided by contended_ is the mean of
  // the real waits.
  if (wait.count() <= 0) return;
  auto ns = static_cast<uint64_t>(wait.count());
  contended_.fetch_add(1, std::memory_order_relaxed);
  total_ns_.fetch_add(ns, std::memory_order_relaxed);
  uint64_t longest = longest_ns_.load(std::memory_order_relaxed);
  // A failed exchange reloads longest. With ns 5 and longest 3, if another thread stores 8 first,
  // 8 is loaded and the loop ends without overwriting it.
  while (ns > longest && !longest_ns_.compare_exchange_weak(longest, ns, std::memory_order_relaxed)) {
  }
}

void LockSite::Acquired() noexcept {
  held_since_ns_.store(CoarseNs(), std::memory_order_relaxed);
  holder_tid_.store(CurrentTid(), std::memory_order_relaxed);
}

void LockSite::Released() noexcept { holder_tid_.store(0, std::memory_order_relaxed); }

LockSite::Counters LockSite::Read() const noexcept {
  Counters c;
  c.acquisitions = acquisitions_.load(std::memory_order_relaxed);
  c.contended = contended_.load(std::memory_order_relaxed);
  c.total_wait = std::chrono::nanoseconds(total_ns_.load(std::memory_order_relaxed));
  c.longest_wait = std::chrono::nanoseconds(longest_ns_.load(std::memory_order_relaxed));
  c.waiting = waiting_.load(std::memory_order_relaxed);
  c.holder_tid = holder_tid_.load(std::memory_order_relaxed);
  if (c.holder_tid != 0) {
    // The lock can change hands between these loads, so the start may belong to a later holder
    // than holder_tid, or be newer than the clock reading; the latter would give a negative time,
    // which becomes 0.
    c.held =
        std::chrono::nanoseconds(std::max<int64_t>(0, CoarseNs() - held_since_ns_.load(std::memory_order_relaxed)));
  }
  return c;
}

LockSite& LockStats::Site(std::string_view camera, std::string_view name, WaitKind kind) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  auto key = std::make_pair(std::string(camera), std::string(name));
  auto it = reg.sites.find(key);
  // The first lookup fixes the kind; a later call with another kind gets the existing site
  // unchanged.
  if (it == reg.sites.end()) {
    auto site = std::make_unique<LockSite>(key.first, key.second, kind);
    it = reg.sites.emplace(std::move(key), std::move(site)).first;
  }
  return *it->second;
}

void LockStats::Record(std::string_view camera, std::string_view name, std::chrono::nanoseconds wait) {
  Site(camera, name).Record(wait);
}

std::vector<LockStats::SiteInfo> LockStats::Snapshot() {
  std::vector<SiteInfo> out;
  Registry& reg = Reg();
  std::lock_guard lock(reg.mu);
  for (const auto& [key, site] : reg.sites) {
    out.push_back(SiteInfo{site->camera(), site->name(), site->kind(), site->Read()});
  }
  return out;
}

}  // namespace diag
