#include "platform/base/clock.h"

#include <atomic>

namespace base {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
};

const SystemClock kSystemClock;
std::atomic<const Clock*> g_clock{&kSystemClock};

}  // namespace

WallTime Now() { return g_clock.load(std::memory_order_acquire)->Now(); }

void SetClockForTesting(const Clock* clock) {
  g_clock.store(clock ? clock : &kSystemClock, std::memory_order_release);
}

std::tm LocalTime(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; take the floor so that 12:00:59.9 stays 12:00:59.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace base
