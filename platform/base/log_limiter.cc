/*
 * Keeps, per kind, the time of the last admitted line and a count of those suppressed since; the
 * mutex covers only this bookkeeping, not the formatting or the write.
 */
#include "platform/base/log_limiter.h"

#include <fmt/format.h>

#include "platform/base/log.h"

namespace base {

std::optional<std::string> LogLimiter::Admit(std::string_view kind, std::string_view message, WallTime at) {
  uint64_t left_out = 0;
  {
    std::lock_guard lock(mutex_);
    Kind* k = nullptr;
    for (Kind& each : kinds_) {
      if (each.name == kind) k = &each;
    }
    if (k == nullptr) {
      kinds_.push_back({std::string(kind), at, 0});
    } else {
      // A wall clock set back counts as time gone by.
      if (at >= k->last && at - k->last < kInterval) {
        // Leaves last alone, so a steady flood still gets a line through each interval.
        ++k->left_out;
        return std::nullopt;
      }
      // Lines at 0, 0.3, 0.6 and 1.0 s: the last is admitted and reports 2.
      left_out = k->left_out;
      k->left_out = 0;
      k->last = at;
    }
  }
  if (left_out == 0) return std::string(message);
  std::string_view text = message;
  const bool newline = !text.empty() && text.back() == '\n';
  if (newline) text.remove_suffix(1);
  return fmt::format("{} ({} more in the last second){}", text, left_out, newline ? "\n" : "");
}

void LogLimiter::Log(std::string_view kind, std::string_view message) {
  if (auto line = Admit(kind, message, Now())) base::Log(*line);
}

}  // namespace base
