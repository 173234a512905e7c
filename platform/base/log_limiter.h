#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"

namespace base {

// Log lines of one camera, limited per kind: a camera that sends garbage
// at line rate would otherwise write a line per packet (hundreds of MB a
// minute). The first line of a kind is logged as it is; after it at most
// one a second, carrying the number of lines of that kind left out since
// the one before:
//
//   received RTP packet with unknown payload type: 99 (417 more in the last second)
//
// The count goes before a trailing newline. Lines of a kind that stops are
// not summed up later: the next line of that kind carries its count.
// Safe for concurrent use; the lock is taken only for a line.
class LogLimiter {
 public:
  // Lines of one kind within this time after a logged one are counted.
  static constexpr std::chrono::seconds kInterval{1};

  LogLimiter() = default;
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Logs message (base::Log) unless a line of kind was logged less than a
  // second ago, in which case it is counted. kind is compared by value;
  // callers pass a fixed text naming the line.
  void Log(std::string_view kind, std::string_view message);

  // The line Log writes, or nothing when it is counted; at is the wall
  // clock's now (base::Now in Log).
  std::optional<std::string> Admit(std::string_view kind, std::string_view message, WallTime at);

 private:
  struct Kind {
    std::string name;
    WallTime last;
    uint64_t left_out = 0;
  };
  std::mutex mutex_;
  std::vector<Kind> kinds_;  // a handful per camera
};

}  // namespace base
