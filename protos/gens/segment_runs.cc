#include "protos/gens/segment_runs.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace gens {
namespace {

constexpr int64_t kUnknownTime = std::numeric_limits<int64_t>::min();
constexpr uint32_t kNoRun = std::numeric_limits<uint32_t>::max();

bool Digits(std::string_view text, size_t at, size_t n, int& value) {
  value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<int64_t> SegmentNameTime(std::string_view prefix) {
  // HH-MM-SS_DD-MM-YYYY
  if (prefix.size() < 19) return std::nullopt;
  for (size_t at : {2u, 5u, 11u, 14u}) {
    if (prefix[at] != '-') return std::nullopt;
  }
  if (prefix[8] != '_') return std::nullopt;
  int h, mi, s, d, mo, y;
  if (!Digits(prefix, 0, 2, h) || !Digits(prefix, 3, 2, mi) || !Digits(prefix, 6, 2, s) || !Digits(prefix, 9, 2, d) ||
      !Digits(prefix, 12, 2, mo) || !Digits(prefix, 15, 4, y)) {
    return std::nullopt;
  }
  if (h > 23 || mi > 59 || s > 60 || d < 1 || d > 31 || mo < 1 || mo > 12) return std::nullopt;
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

const std::vector<PlacedSegment>& RunArranger::Arrange(const SegmentIndex& index, double period,
                                                       std::span<const uint32_t> being_written,
                                                       std::span<const uint32_t> unlisted,
                                                       std::optional<size_t> last_listed) {
  const size_t n = index.size();
  const int64_t step = static_cast<int64_t>(std::llround(period));
  times_.resize(n);
  for (size_t i = 0; i < n; ++i) times_[i] = SegmentNameTime(index.prefix(i)).value_or(kUnknownTime);
  run_of_.resize(n);
  runs_.clear();
  alive_.clear();

  // The index is ordered by number: one group of equal numbers after the
  // other, each taken up by the runs that reached the number before.
  std::optional<int64_t> previous;
  for (size_t i = 0; i < n;) {
    const int64_t number = index.number(i);
    size_t end = i;
    while (end < n && index.number(end) == number) ++end;
    if (number == 0 || !previous || number == std::numeric_limits<int64_t>::min() || *previous != number - 1) {
      alive_.clear();
    }
    group_.clear();
    for (size_t e = i; e < end; ++e) group_.push_back(static_cast<uint32_t>(e));
    // Both in time order, the runs by when their next segment is due, and
    // matched front to back from the side with fewer: each of its items
    // takes the first item of the other side still free that is no
    // farther from it than the next one. Runs left over end; segments
    // left over begin runs. From the side with fewer, so that a segment
    // whose run lost its start (retention deleted the oldest segments)
    // does not take the place of a later run's segment, nor a run that
    // ended the place of a later run. Linear after the sorts, however many
    // runs there are (a recorder restarted every minute for a month leaves
    // tens of thousands).
    std::sort(group_.begin(), group_.end(),
              [&](uint32_t a, uint32_t b) { return times_[a] != times_[b] ? times_[a] < times_[b] : a < b; });
    auto due = [&](uint32_t r) {
      const int64_t last = runs_[r].last_time;
      return last == kUnknownTime ? kUnknownTime : last + step;
    };
    std::sort(alive_.begin(), alive_.end(),
              [&](uint32_t a, uint32_t b) { return due(a) != due(b) ? due(a) < due(b) : a < b; });
    auto distance = [&](uint32_t r, uint32_t e) -> int64_t {
      const int64_t t = times_[e];
      if (t == kUnknownTime || due(r) == kUnknownTime) return 0;
      return t > due(r) ? t - due(r) : due(r) - t;
    };
    matched_.assign(group_.size(), kNoRun);
    if (group_.size() <= alive_.size()) {
      size_t k = 0;
      for (size_t g = 0; g < group_.size() && k < alive_.size(); ++g) {
        while (k + 1 < alive_.size() && distance(alive_[k + 1], group_[g]) < distance(alive_[k], group_[g])) ++k;
        matched_[g] = alive_[k++];
      }
    } else {
      size_t g = 0;
      for (size_t k = 0; k < alive_.size() && g < group_.size(); ++k) {
        while (g + 1 < group_.size() && distance(alive_[k], group_[g + 1]) < distance(alive_[k], group_[g])) ++g;
        matched_[g++] = alive_[k];
      }
    }
    next_alive_.clear();
    for (size_t g = 0; g < group_.size(); ++g) {
      const uint32_t e = group_[g];
      uint32_t r = matched_[g];
      if (r != kNoRun) {
        runs_[r].last_time = times_[e];
      } else {
        r = static_cast<uint32_t>(runs_.size());
        runs_.push_back(Run{.start = times_[e], .first = e, .last_time = times_[e]});
      }
      run_of_[e] = r;
      ++runs_[r].count;
      next_alive_.push_back(r);
    }
    alive_.swap(next_alive_);
    previous = number;
    i = end;
  }

  for (uint32_t e : being_written) {
    if (e < n) runs_[run_of_[e]].current = true;
  }
  // Both ascending: one walk.
  for (size_t e = 0, u = 0, w = 0; e < n; ++e) {
    while (u < unlisted.size() && unlisted[u] < e) ++u;
    while (w < being_written.size() && being_written[w] < e) ++w;
    if ((u == unlisted.size() || unlisted[u] != e) && (w == being_written.size() || being_written[w] != e)) {
      runs_[run_of_[e]].listed = true;
    }
  }
  if (last_listed && *last_listed < n) runs_[run_of_[*last_listed]].listed_last = true;
  order_.resize(runs_.size());
  for (uint32_t r = 0; r < runs_.size(); ++r) order_[r] = r;
  std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    const Run& x = runs_[a];
    const Run& y = runs_[b];
    if (x.current != y.current) return y.current;
    if (x.listed != y.listed) return x.listed;
    if (x.listed_last != y.listed_last) return y.listed_last;
    if (x.start != y.start) return x.start < y.start;
    return index.name(x.first) < index.name(y.first);
  });
  uint32_t offset = 0;
  for (uint32_t r : order_) {
    runs_[r].offset = offset;
    offset += runs_[r].count;
  }

  // Each run's segments in number order: the order of the index.
  placed_.resize(n);
  for (size_t e = 0; e < n; ++e) {
    Run& run = runs_[run_of_[e]];
    placed_[run.offset++] = PlacedSegment{static_cast<uint32_t>(e), false};
  }
  // Without the segments being written; a discontinuity before the first
  // segment of every run after the first that is listed.
  size_t kept = 0;
  bool any = false;
  uint32_t last_run = 0;
  for (size_t k = 0; k < n; ++k) {
    const uint32_t e = placed_[k].entry;
    if (std::binary_search(being_written.begin(), being_written.end(), e)) continue;
    const uint32_t r = run_of_[e];
    placed_[kept++] = PlacedSegment{e, any && r != last_run};
    any = true;
    last_run = r;
  }
  placed_.resize(kept);
  return placed_;
}

}  // namespace gens
