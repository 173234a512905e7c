#include "internal/config/waiter.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "internal/config/config.h"
#include "platform/base/clock.h"
#include "platform/base/duration.h"
#include "platform/base/log.h"

namespace config {
namespace {

// 0001-01-01 00:00:00 UTC lies this many seconds before the Unix epoch.
constexpr int64_t kZeroToUnixSeconds = 62135596800;
constexpr int64_t kNanosPerSecond = 1000000000;

}  // namespace

std::chrono::nanoseconds StartWait(base::WallTime now, int64_t period) {
  // Periods are whole minutes, so boundaries are whole seconds: the count
  // from the zero time is done in seconds (in nanoseconds it would not fit
  // in 64 bits) and the fraction of now added back. Periods beyond any
  // real use are capped so that one fits in 64-bit nanoseconds.
  constexpr int64_t kMaxPeriod = INT64_MAX / (60 * kNanosPerSecond);
  if (period > kMaxPeriod) period = kMaxPeriod;
  if (period < -kMaxPeriod) period = -kMaxPeriod;
  const int64_t d_seconds = period * 60;
  if (d_seconds <= 0) return std::chrono::seconds(d_seconds);

  const int64_t unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t unix_seconds = unix_ns / kNanosPerSecond;
  int64_t fraction = unix_ns % kNanosPerSecond;
  if (fraction < 0) {
    fraction += kNanosPerSecond;
    unix_seconds -= 1;
  }
  int64_t into_period = (kZeroToUnixSeconds + unix_seconds) % d_seconds;
  if (into_period < 0) into_period += d_seconds;
  return std::chrono::seconds(d_seconds) - std::chrono::seconds(into_period) - std::chrono::nanoseconds(fraction);
}

asio::awaitable<void> Waiter(int64_t period) {
  const std::chrono::nanoseconds wait = StartWait(base::Now(), period);
  base::Logf("waiting for start recording: {}\n", base::DurationString(wait));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace config
