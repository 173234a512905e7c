#include "platform/watchdog/watchdog.h"

#include <pthread.h>
#include <systemd/sd-daemon.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/log.h"

namespace watchdog {
namespace {

using Clock = std::chrono::steady_clock;

struct Loop {
  std::string name;
  std::atomic<Clock::rep> last{Clock::now().time_since_epoch().count()};
  std::unique_ptr<asio::steady_timer> timer;
};

std::mutex g_mu;
std::vector<std::shared_ptr<Loop>>& Loops() {
  static auto* loops = new std::vector<std::shared_ptr<Loop>>();
  return *loops;
}
std::vector<std::function<std::string()>>& Checks() {
  static auto* checks = new std::vector<std::function<std::string()>>();
  return *checks;
}

void Tick(const std::shared_ptr<Loop>& loop) {
  loop->last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  loop->timer->expires_after(std::chrono::seconds(1));
  loop->timer->async_wait([loop](const std::error_code& ec) {
    if (!ec) Tick(loop);
  });
}

}  // namespace

std::chrono::microseconds Period() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

void NotifyReady() { (void)sd_notify(0, "READY=1"); }

void WatchLoop(asio::io_context& io, std::string name) {
  if (Period().count() == 0) return;
  auto loop = std::make_shared<Loop>();
  loop->name = std::move(name);
  loop->timer = std::make_unique<asio::steady_timer>(io);
  {
    std::lock_guard lock(g_mu);
    Loops().push_back(loop);
  }
  asio::post(io, [loop] { Tick(loop); });
}

void AddCheck(std::function<std::string()> check) {
  std::lock_guard lock(g_mu);
  Checks().push_back(std::move(check));
}

std::string StuckNow() {
  std::lock_guard lock(g_mu);
  const auto now = Clock::now();
  for (const auto& loop : Loops()) {
    const auto since = now - Clock::time_point(Clock::duration(loop->last.load(std::memory_order_relaxed)));
    if (since >= kLoopStuckAfter) {
      return "thread " + loop->name + " has not turned its loop for " +
             base::DurationString(std::chrono::duration_cast<std::chrono::seconds>(since));
    }
  }
  for (const auto& check : Checks()) {
    if (std::string stuck = check(); !stuck.empty()) return stuck;
  }
  return "";
}

void StartHeartbeat() {
  const auto period = Period();
  if (period.count() == 0) return;
  std::thread([period] {
    pthread_setname_np(pthread_self(), "heartbeat");
    for (;;) {
      if (std::string stuck = StuckNow(); !stuck.empty()) {
        base::Logf("watchdog: {}: no more watchdog pings, systemd will restart the recorder", stuck);
        return;
      }
      (void)sd_notify(0, "WATCHDOG=1");
      std::this_thread::sleep_for(period / 2);
    }
  }).detach();
}

}  // namespace watchdog
