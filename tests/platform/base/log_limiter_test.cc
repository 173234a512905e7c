#include "platform/base/log_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/log.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A flood of one kind, as a camera sends it: what comes out, line by line,
// at which time.
TEST(LogLimiter, FirstLineThenOneASecondWithTheCount) {
  const WallTime t0 = WallTime() + 1000s;
  struct Step {
    std::chrono::milliseconds at;
    std::string kind, message;
    std::optional<std::string> out;
  };
  const Step steps[] = {
      {0ms, "pt", "received RTP packet with unknown payload type: 99",
       "received RTP packet with unknown payload type: 99"},
      {1ms, "pt", "received RTP packet with unknown payload type: 99", std::nullopt},
      {2ms, "pt", "received RTP packet with unknown payload type: 98", std::nullopt},
      // Another kind has a count of its own.
      {3ms, "ssrc", "received packet with wrong SSRC 1, expected 2", "received packet with wrong SSRC 1, expected 2"},
      {999ms, "pt", "received RTP packet with unknown payload type: 99", std::nullopt},
      {1000ms, "pt", "received RTP packet with unknown payload type: 97",
       "received RTP packet with unknown payload type: 97 (3 more in the last second)"},
      {1500ms, "pt", "x", std::nullopt},
      // The count goes before the line's own end.
      {2000ms, "pt", "waiting for timestamp\n", "waiting for timestamp (1 more in the last second)\n"},
      // Nothing left out since: the line as it is.
      {9000ms, "pt", "waiting for timestamp\n", "waiting for timestamp\n"},
      // The wall clock set back: counted as time gone by.
      {5000ms, "pt", "y", "y"},
      {5001ms, "pt", "y", std::nullopt},
  };
  LogLimiter limiter;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.at.count()) + " ms: " + s.message);
    EXPECT_EQ(limiter.Admit(s.kind, s.message, t0 + s.at), s.out);
  }
}

// Through the process's log: a million lines of one kind are the first
// line and then at most one for each second the flood lasted.
TEST(LogLimiter, AFloodIsOneLineASecond) {
  std::vector<std::string> records;
  SetLogSinkForTesting([&](std::string_view r) { records.emplace_back(r); });
  LogLimiter limiter;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000000; ++i) limiter.Log("pt", "received RTP packet with unknown payload type: 99");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  SetLogSinkForTesting(nullptr);
  ASSERT_GE(records.size(), 1u);
  EXPECT_LE(records.size(), 2u + static_cast<size_t>(seconds.count())) << seconds.count() << " s";
  EXPECT_NE(records[0].find("received RTP packet with unknown payload type: 99\n"), std::string::npos);
}

}  // namespace
}  // namespace base
