#include "internal/config/waiter.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "platform/base/clock.h"
#include "platform/base/duration.h"
#include "platform/base/log.h"

namespace {

using std::chrono::nanoseconds;

// A wall time from Unix seconds and nanoseconds.
base::WallTime At(int64_t unix_seconds, int64_t nanos = 0) {
  return base::WallTime(
      std::chrono::duration_cast<base::WallTime::duration>(std::chrono::seconds(unix_seconds) + nanoseconds(nanos)));
}

// 2024-03-15 14:07:00 UTC, a minute boundary; 00:00:00 of that day.
constexpr int64_t kMinute = 1710511620;
constexpr int64_t kMidnight = 1710460800;

TEST(StartWaitTest, NextBoundary) {
  struct Case {
    std::string name;
    base::WallTime now;
    int64_t period;
    std::string wait;
  } cases[] = {
      {"on a boundary: a whole period", At(kMinute), 1, "1m0s"},
      {"half a second before", At(kMinute - 1, 500000000), 1, "500ms"},
      {"42.5 s before", At(kMinute - 43, 500000000), 1, "42.5s"},
      {"one nanosecond after", At(kMinute, 1), 1, "59.999999999s"},
      {"one microsecond before", At(kMinute - 1, 999999000), 1, "1µs"},
      {"the session start of 14:06:37.2", At(kMinute - 23, 200000000), 1, "22.8s"},
      // Longer periods that divide a day are aligned to midnight UTC.
      {"five minutes, at 00:03", At(kMidnight + 180), 5, "2m0s"},
      {"an hour, at 12:30", At(kMidnight + 12 * 3600 + 1800), 60, "30m0s"},
      {"a day, at midnight", At(kMidnight), 1440, "24h0m0s"},
      // Seven minutes do not divide a day: counted from the zero time,
      // midnight of 2024-03-15 is 6 minutes past a boundary.
      {"seven minutes", At(kMidnight), 7, "1m0s"},
      {"the Unix epoch", At(0), 1, "1m0s"},
      {"before the Unix epoch", At(-1, 500000000), 1, "500ms"},
      {"a period of zero", At(kMinute + 7), 0, "0s"},
      {"a negative period", At(kMinute + 7), -1, "-1m0s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::DurationString(config::StartWait(c.now, c.period)), c.wait) << c.name;
  }
}

TEST(StartWaitTest, AlwaysWithinOnePeriod) {
  for (int64_t step = 0; step < 2000; ++step) {
    base::WallTime now = At(kMinute, step * 37123457);
    nanoseconds wait = config::StartWait(now, 1);
    ASSERT_GT(wait, nanoseconds(0));
    ASSERT_LE(wait, std::chrono::minutes(1));
    // now + wait is a whole minute.
    auto unix_ns = std::chrono::duration_cast<nanoseconds>((now + wait).time_since_epoch()).count();
    ASSERT_EQ(unix_ns % 60000000000, 0);
  }
}

TEST(WaiterTest, LogsTheWaitAndSleepsUntilTheBoundary) {
  base::FakeClock clock(At(kMinute - 1, 998000000));  // 2 ms before the boundary
  base::SetClockForTesting(&clock);
  std::vector<std::string> records;
  base::SetLogSinkForTesting([&](std::string_view record) { records.emplace_back(record); });

  asio::io_context io;
  bool done = false;
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await config::Waiter(1);
        done = true;
      },
      asio::detached);
  io.run();
  auto slept = std::chrono::steady_clock::now() - start;

  base::SetLogSinkForTesting(nullptr);
  base::SetClockForTesting(nullptr);
  EXPECT_TRUE(done);
  EXPECT_GE(slept, std::chrono::milliseconds(2));
  ASSERT_EQ(records.size(), 1u);
  const std::string suffix = " waiting for start recording: 2ms\n";
  ASSERT_GE(records[0].size(), suffix.size());
  EXPECT_EQ(records[0].substr(records[0].size() - suffix.size()), suffix) << records[0];
}

}  // namespace
