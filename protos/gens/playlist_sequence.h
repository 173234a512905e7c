#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protos/gens/segment_index.h"
#include "protos/gens/segment_runs.h"

namespace gens {

// The sequence numbers of a live media playlist that every pass rebuilds
// from its directory. A player that reloads the playlist finds its place
// again by them (RFC 8216, 6.3.2): the segment of media sequence number s
// must stay that segment while it is listed, and the discontinuity
// sequence number of every segment must stay what it was. So when segments
// leave the head of the list (retention deletes the oldest), the media
// sequence rises by their count and the discontinuity sequence by the
// EXT-X-DISCONTINUITY tags that left with them (RFC 8216, 6.2.2), the tag
// of a run's first segment included when that segment now heads the list
// and is written without it.
//
// What the next pass needs is kept, not the listing: the count of segments
// and of tags written, and the name of the last segment. The previous
// last segment's place in the new list tells how many segments went from
// in front of it; it is the end a live player reads at, and its numbers
// and those of every segment after it stay right whatever vanished before
// it.
//
// Segments that vanish elsewhere than the head (removed by hand) cannot be
// told apart from the head: the numbers behind the hole stay right and
// those in front of it move up by the count removed. Nothing ever goes
// back: a tag that appears where a segment was removed from inside a run
// raises no number, and when the last segment of the previous pass is
// gone, every number it used is retired (the list starts after them);
// the first segment listed after the list was emptied is counted as after
// a discontinuity, as it may begin a run. A
// new process starts again from 0: the playlist of the process before
// ended with EXT-X-ENDLIST, and nobody plays it live.
class PlaylistSequence {
 public:
  // The entry of index holding the segment that the previous pass listed
  // last, if it is still there. Given to RunArranger::Arrange, so that its
  // run stays at the end, and to Advance.
  std::optional<size_t> LastListed(const SegmentIndex& index) const;

  // Takes this pass's list (placed, from index), with last_listed as
  // LastListed gave it before the list was arranged, and sets the numbers
  // for its text.
  void Advance(const SegmentIndex& index, std::span<const PlacedSegment> placed, std::optional<size_t> last_listed);

  // The media sequence number of the first segment of the list, and the
  // discontinuity sequence number it has.
  uint64_t media() const { return media_; }
  uint64_t discontinuity() const { return discontinuity_; }

 private:
  uint64_t media_ = 0;
  uint64_t discontinuity_ = 0;
  bool listed_ = false;  // a pass listed a segment
  size_t count_ = 0;     // segments of the previous list
  size_t tags_ = 0;      // discontinuity tags of the previous list
  std::string last_;     // name of its last segment; empty when it listed none
};

}  // namespace gens
