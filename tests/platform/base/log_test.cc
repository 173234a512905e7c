/*
 * Captures log records through a test sink and checks the time stamp, the line ending and that
 * records from several threads stay unmixed. The fixture fixes the zone and installs the sink
 * before each test, then removes sink and clock.
 */
#include "platform/base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

#include "platform/base/clock.h"

namespace base {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    SetLogSinkForTesting([this](std::string_view r) { records_.emplace_back(r); });
  }
  void TearDown() override {
    // The sink captures this, so it has to go before the fixture is destroyed.
    SetLogSinkForTesting(nullptr);
    SetClockForTesting(nullptr);
  }
  std::vector<std::string> records_;
};

TEST_F(LogTest, PrefixAndNewline) {
  // 2025-03-05 14:07:00.9 UTC: the fraction is cut, not rounded.
  FakeClock clock(WallTime(std::chrono::milliseconds(1741183620900)));
  SetClockForTesting(&clock);
  Log("Start recording");
  // A message that already ends in a newline gets no second one.
  Log("waiting for timestamp\n");
  Log("");
  LogValues("New file for recording created:", "/d/x.ts");
  ASSERT_EQ(records_.size(), 4u);
  EXPECT_EQ(records_[0], "2025/03/05 14:07:00 Start recording\n");
  EXPECT_EQ(records_[1], "2025/03/05 14:07:00 waiting for timestamp\n");
  EXPECT_EQ(records_[2], "2025/03/05 14:07:00 \n");
  EXPECT_EQ(records_[3], "2025/03/05 14:07:00 New file for recording created: /d/x.ts\n");
}

TEST_F(LogTest, ConcurrentRecordsStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Logf("task {} record {} {}", t, i, std::string(300, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads of 200 records each. records_ has no lock here, so the test relies on the sink being
  // called by one thread at a time.
  ASSERT_EQ(records_.size(), 1600u);
  std::regex whole(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d task \d record \d+ x{300}\n)");
  for (const auto& r : records_) ASSERT_TRUE(std::regex_match(r, whole)) << r;
}

}  // namespace
}  // namespace base
