#include "protos/packet_catcher.h"

#include <fmt/format.h>

#include "platform/base/clock.h"

namespace protos {

std::string TimeStamp() {
  std::tm tm = base::LocalTime(base::Now());
  return fmt::format("{:02d}-{:02d}-{:02d}_{:02d}-{:02d}-{:04d}", tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mday,
                     tm.tm_mon + 1, tm.tm_year + 1900);
}

FileName CreateFileName(std::string_view dir, std::span<const std::string> resolutions, std::string_view URI,
                        int64_t period) {
  FileName fn;
  fn.TimeNow = TimeStamp();
  if (!resolutions.empty()) {
    fn.Path = fmt::format("{}/data/{}/{}", dir, URI, resolutions.front());
  }
  fn.Name = "videoFragment";
  fn.Number = -1;
  // Whole seconds first, as an integer; wrapping rather than overflowing
  // for a period no caller passes.
  fn.Duration = static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(period) * 60u));
  return fn;
}

std::string FileName::SetNumNTime() {
  ++Number;
  TimeNow = TimeStamp();
  if (Path.empty()) return {};
  return fmt::format("{}/{}_{}_{}.ts", Path, TimeNow, Name, Number);
}

}  // namespace protos
