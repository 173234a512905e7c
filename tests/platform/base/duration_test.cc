/*
 * Compares DurationString with the expected text for a table of durations, from zero up to hours
 * and down to the lowest 64-bit count.
 */
#include "platform/base/duration.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// 3723s + 500ms splits as 3600 + 120 + 3.5 to give 1h2m3.5s. INT64_MIN has no positive 64-bit
// counterpart, so plain negation would overflow.
TEST(DurationString, Forms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {500ms, "500ms"},
      {1s, "1s"},
      {42500ms, "42.5s"},
      {59999999999ns, "59.999999999s"},
      {60s, "1m0s"},
      {61s + 1ms, "1m1.001s"},
      {3600s, "1h0m0s"},
      {3723s + 500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {-5ns, "-5ns"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace base
