// The period a polled UDP port is read at, by its rate and its receive
// buffer.

#include "platform/rtsp/poll_period.h"

#include <gtest/gtest.h>

#include <chrono>

namespace rtsp {
namespace {

using std::chrono::milliseconds;

TEST(PollPeriod, LongerForFewDatagramsWithinTheBatchAndTheBuffer) {
  constexpr int k4MiB = 2 * 4 * 1024 * 1024;  // as the kernel reports 4 MiB asked
  constexpr int kDefault = 2 * 212992;        // net.core.rmem_max left as Debian ships it
  struct Case {
    const char* what;
    double rate;
    int buffer;
    milliseconds want;
  } cases[] = {
      {"nothing yet", 0, k4MiB, milliseconds(200)},
      {"G.711 audio, 50 a second", 50, k4MiB, milliseconds(200)},
      {"1 Mbit/s video, 90 a second", 90, k4MiB, milliseconds(200)},
      {"160 a second: 32 in 200 ms", 160, k4MiB, milliseconds(200)},
      {"161 a second: 32 in 100 ms", 161, k4MiB, milliseconds(100)},
      {"4.7 Mbit/s video, 430 a second", 430, k4MiB, milliseconds(50)},
      {"far more than a batch per gather period", 5000, k4MiB, milliseconds(50)},
      // 416 KiB hold 92 datagrams at 4.6 KB, a quarter of that is 23.
      {"audio, small buffer", 50, kDefault, milliseconds(200)},
      {"1 Mbit/s video, small buffer", 90, kDefault, milliseconds(200)},
      {"150 a second, small buffer", 150, kDefault, milliseconds(100)},
      {"buffer unknown", 50, 0, milliseconds(50)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PollPeriod(c.rate, 32, c.buffer, milliseconds(50)), c.want) << c.what;
  }
}

}  // namespace
}  // namespace rtsp
