/*
 * Decides whether an access unit is written, dropped or used to restart the output clock after a
 * jump. Map applies the current offset and compares the result with what Written last recorded. A
 * jump stays pending until Restart commits a new offset.
 */
#include "pkg/converter/clock_jumps.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/base/duration.h"

namespace converter {
namespace {

// PTS come from the network and may be anything: sums saturate.
int64_t Add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t Sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// "back by 6s" / "forward by 1m0s", from a 90 kHz difference.
std::string Jump(int64_t by) {
  const bool back = by < 0;
  uint64_t ticks = back ? 0 - static_cast<uint64_t>(by) : static_cast<uint64_t>(by);
  // Capped so that the product below fits in int64. A tick is 100000/9 ns, so 540000 ticks give
  // 6000000000 ns, shown as 6s.
  constexpr uint64_t kMaxTicks = std::numeric_limits<int64_t>::max() / 100000;
  ticks = std::min(ticks, kMaxTicks);
  const auto d = std::chrono::nanoseconds(static_cast<int64_t>(ticks) * 100000 / 9);
  return fmt::format("{} by {}", back ? "back" : "forward", base::DurationString(d));
}

std::string Dropped(uint64_t n) { return fmt::format("{} access unit{}", n, n == 1 ? "" : "s"); }

}  // namespace

ClockJumps::Decision ClockJumps::Map(int64_t pts, bool idr) {
  Decision d;
  d.pts = Add(pts, offset_);
  if (!last_dts_) return d;
  const bool back = d.pts < Sub(*last_dts_, frame_);
  const bool forward = Sub(d.pts, max_pts_) > kMaxForward;
  // A pending jump goes on dropping even when the PTS is back in range; only an IDR gets past it.
  if (!back && !forward && !jump_) return d;
  if (!jump_) jump_ = Sub(d.pts, max_pts_);
  if (!idr) {
    ++dropped_;
    d.action = Action::kDrop;
    return d;
  }
  // offset_ and jump_ stay as they are until Restart, so an IDR the estimator refuses leaves the
  // jump pending for the next one.
  d.action = Action::kRestart;
  d.pts = Add(max_pts_, frame_);
  return d;
}

std::string ClockJumps::Restart(const Decision& decision, int64_t pts) {
  // With max_pts_ 900000 and frame_ 3600, an IDR at 5000 goes out at 903600. The offset becomes
  // 898600, and a picture at 8600 follows at 907200.
  offset_ = Sub(decision.pts, pts);
  std::string note =
      fmt::format("timestamps jumped {}: they run on from the last picture written at this IDR, {} dropped before it",
                  Jump(jump_.value_or(0)), Dropped(dropped_));
  jump_.reset();
  dropped_ = 0;
  return note;
}

void ClockJumps::Refused() {
  if (jump_) ++dropped_;
}

void ClockJumps::Written(int64_t pts, int64_t dts) {
  if (last_dts_) {
    const int64_t step = Sub(dts, *last_dts_);
    // A DTS one tick after the last (two pictures presented at once) is no frame.
    if (step >= 300 && step <= 90000) frame_ = step;
    max_pts_ = std::max(max_pts_, pts);
  } else {
    max_pts_ = pts;
  }
  last_dts_ = dts;
}

}  // namespace converter
