#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protos/gens/segment_index.h"

namespace gens {

// The time a segment name's prefix "HH-MM-SS_DD-MM-YYYY" carries, in
// seconds of the local calendar counted from 1970-01-01 00:00:00; nothing
// for any other prefix.
std::optional<int64_t> SegmentNameTime(std::string_view prefix);

struct PlacedSegment {
  uint32_t entry;      // in the index
  bool discontinuity;  // the first segment of a run after the first
};

// Puts the segments of a directory in recording order, from their names
// alone. Every start of the recorder numbers its segments from 0 again, so
// the names of several runs lie side by side:
//
//  - A run begins at number 0. Each next number is taken by the run whose
//    segment of the number before has the time closest to one period
//    earlier, so that runs whose numbers overlap stay apart. A segment
//    whose number has no run to go on (the start of its run was removed)
//    begins a run of its own, also where another run's segment of that
//    number is the one closer to a run.
//  - Runs are ordered by the time of their first segment, each run's
//    segments by number, and every run after the first begins with a
//    discontinuity: timestamps and counters start again there.
//  - A clock set back between two runs gives the later run earlier names;
//    it is ordered by its names then, before the run it followed, except
//    the run being recorded (the one holding a segment being written),
//    which always comes last, so that a live playlist only grows at its end.
//    For the same reason, once a playlist was written, runs that it listed
//    keep their places when nothing of them is being written any more (the
//    run recorded until the recorder's exit): the run that ended it stays
//    after the others it listed, and runs it did not list come after them
//    all, before the run being recorded.
//
// Segments being written are left out of the result. One arranger keeps
// its memory from one call to the next.
class RunArranger {
 public:
  // being_written: entries of index, ascending. period: the seconds from
  // one segment of a run to the next. For a playlist written before:
  // unlisted, the entries it did not list (ascending; all of them when
  // nothing was written before), and last_listed, the entry it ended with
  // if it is still there.
  const std::vector<PlacedSegment>& Arrange(const SegmentIndex& index, double period,
                                            std::span<const uint32_t> being_written, std::span<const uint32_t> unlisted,
                                            std::optional<size_t> last_listed = std::nullopt);

 private:
  struct Run {
    int64_t start;      // time of the first segment; INT64_MIN when unknown
    uint32_t first;     // entry of the first segment
    int64_t last_time;  // of the last segment so far
    bool current = false;
    bool listed = false;       // the playlist before listed some of its segments
    bool listed_last = false;  // and ended with one of them
    uint32_t count = 0;
    uint32_t offset = 0;  // of the run's first segment in the result
  };

  std::vector<int64_t> times_;
  std::vector<uint32_t> run_of_;
  std::vector<Run> runs_;
  std::vector<uint32_t> alive_;  // runs that reached the number before
  std::vector<uint32_t> next_alive_;
  std::vector<uint32_t> group_;
  std::vector<uint32_t> matched_;  // the run each segment of group_ goes on, if any
  std::vector<uint32_t> order_;    // runs in recording order
  std::vector<PlacedSegment> placed_;
};

}  // namespace gens
