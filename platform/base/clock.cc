/*
 * Keeps one process-wide pointer to the installed Clock, which Now follows on each call; the
 * environment hook installs a shifted system clock through that same pointer.
 */
#include "platform/base/clock.h"

#include <atomic>
#include <cstdlib>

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

// Pairs with the acquire load in Now: a reader that sees the new pointer also sees the clock
// constructed behind it.
void SetClockForTesting(const Clock* clock) { g_clock.store(clock ? clock : &kSystemClock, std::memory_order_release); }

WallTime OffsetClock::Now() const {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<WallTime::duration>(offset_);
}

bool InstallTestClockFromEnvironment() {
  const char* value = std::getenv("KESTRELVAULT_TEST_WALL_CLOCK");
  if (value == nullptr || *value == '\0') return false;
  char* end = nullptr;
  double start = std::strtod(value, &end);
  if (end == value || *end != '\0') return false;
  auto target = std::chrono::duration<double>(start);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Static because g_clock keeps its address after the return. With the system at 1000 s and a
  // value of 1060.5, the offset is 60.5 s.
  static OffsetClock clock(std::chrono::duration_cast<std::chrono::nanoseconds>(target - now));
  SetClockForTesting(&clock);
  return true;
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
