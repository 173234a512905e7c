#pragma once

#include <chrono>
#include <string>

namespace base {

// The text form of a duration: "0s"; under one second in ns, µs or ms with
// the fraction needed ("250ms", "1.5µs"); otherwise hours, minutes and
// seconds with up to nine decimals and no trailing zeros ("42.5s", "1m0s",
// "2h0m0.001s"). Negative durations carry a leading "-".
std::string DurationString(std::chrono::nanoseconds d);

}  // namespace base
