#include "protos/gens/playlist_sequence.h"

namespace gens {

std::optional<size_t> PlaylistSequence::LastListed(const SegmentIndex& index) const {
  if (last_.empty()) return std::nullopt;
  return index.Position(last_);
}

void PlaylistSequence::Advance(const SegmentIndex& index, std::span<const PlacedSegment> placed,
                               std::optional<size_t> last_listed) {
  if (count_ != 0) {
    // Where the previous list's last segment is now; it was at count_ - 1.
    // It has been appended to since, so it is near the end.
    std::optional<size_t> at;
    if (last_listed) {
      for (size_t i = placed.size(); i-- > 0;) {
        if (placed[i].entry == *last_listed) {
          at = i;
          break;
        }
      }
    }
    if (at) {
      size_t tags = 0;
      for (size_t i = 0; i <= *at; ++i) tags += placed[i].discontinuity;
      if (count_ > *at + 1) media_ += count_ - (*at + 1);
      if (tags_ > tags) discontinuity_ += tags_ - tags;
    } else {
      media_ += count_;
      discontinuity_ += tags_;
    }
  } else if (listed_ && !placed.empty()) {
    // The list was emptied: what heads it now may not follow on from what
    // it held (a new run), and a discontinuity too many costs a player
    // nothing.
    ++discontinuity_;
  }
  listed_ = listed_ || !placed.empty();
  count_ = placed.size();
  tags_ = 0;
  for (const PlacedSegment& p : placed) tags_ += p.discontinuity;
  if (placed.empty()) {
    last_.clear();
  } else {
    last_.assign(index.name(placed.back().entry));
  }
}

}  // namespace gens
