#include "protos/packet_catcher.h"

#include <fmt/format.h>

#include "platform/base/clock.h"

namespace protos {

std::string TimeStamp() {
  std::tm tm = base::LocalTime(base::Now());
  return fmt::format("{:02d}-{:02d}-{:02d}_{:02d}-{:02d}-{:04d}", tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mday,
                     tm.tm_mon + 1, tm.tm_year + 1900);
}

std::optional<std::tm> ParseTimeStamp(std::string_view text) {
  // HH-MM-SS_DD-MM-YYYY
  static constexpr std::string_view kShape = "00-00-00_00-00-0000";
  if (text.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto field = [&](size_t at, size_t digits) {
    int value = 0;
    for (size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  std::tm tm{};
  tm.tm_hour = field(0, 2);
  tm.tm_min = field(3, 2);
  tm.tm_sec = field(6, 2);
  tm.tm_mday = field(9, 2);
  tm.tm_mon = field(12, 2) - 1;
  tm.tm_year = field(15, 4) - 1900;
  if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_mon < 0 ||
      tm.tm_mon > 11) {
    return std::nullopt;
  }
  return tm;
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
