#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace base {

using WallTime = std::chrono::system_clock::time_point;

// The one seam through which the system reads the wall clock, so that a
// test decides what "now" is. Timers and sleeps use the steady clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
};

// The wall clock of the installed Clock (the system's by default).
WallTime Now();

// Installs clock for the whole process; nullptr restores the system clock.
// The clock must outlive its use.
void SetClockForTesting(const Clock* clock);

// A clock that stands still until told otherwise.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime now) : now_(now) {}
  WallTime Now() const override { return now_; }
  void Set(WallTime now) { now_ = now; }
  void Advance(std::chrono::nanoseconds d) { now_ += std::chrono::duration_cast<WallTime::duration>(d); }

 private:
  WallTime now_;
};

// The system clock shifted by a fixed offset: runs at the real rate from
// another starting point.
class OffsetClock : public Clock {
 public:
  explicit OffsetClock(std::chrono::nanoseconds offset) : offset_(offset) {}
  WallTime Now() const override;

 private:
  std::chrono::nanoseconds offset_;
};

// For whole-process tests: when the environment holds
// KESTRELVAULT_TEST_WALL_CLOCK=<seconds since the Unix epoch, fraction
// allowed>, the process's wall clock starts there and runs on at the real
// rate, so that a test need not wait for the next minute. Returns whether
// it was set; a value that is not a number is ignored.
bool InstallTestClockFromEnvironment();

// Broken-down local time of the process's time zone.
std::tm LocalTime(WallTime t);

}  // namespace base
