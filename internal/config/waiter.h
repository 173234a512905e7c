#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>

namespace config {

// Sleeps until the next boundary of period minutes (StartWait with the
// wall clock's now), after logging "waiting for start recording: <wait>".
// Ends early, without error, when the coroutine is cancelled.
asio::awaitable<void> Waiter(int64_t period);

}  // namespace config
