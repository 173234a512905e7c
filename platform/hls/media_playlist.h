#pragma once

// HLS media playlist (RFC 8216, section 4.3.3): the list of segments of one
// rendition, written as the text a player fetches and reloads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace hls {

// Append's refusal once the playlist holds capacity segments:
// "playlist is full".
const base::Error& ErrPlaylistFull();

struct MediaSegment {
  std::string_view uri;
  double duration = 0;  // seconds
  std::string_view title;
  // Timestamps and counters start again with this segment: a new
  // recording run.
  bool discontinuity = false;
};

// A media playlist: version 3, no playlist type; live until Close, which
// ends it with EXT-X-ENDLIST. The sequence numbers (media sequence 0 and
// discontinuity sequence 0 unless set) are those of the first segment
// held; a live playlist that lost segments at its head since an earlier
// text raises them by what left (RFC 8216, 6.2.2). The target duration
// follows the segments: it is the largest duration appended, rounded up to
// whole seconds, at least the floor set with SetTargetFloor, and 0 while
// the playlist is empty and has never held a segment (media sequence 0).
class MediaPlaylist {
 public:
  // capacity: how many segments Append accepts. window_size: how many of
  // the newest segments Encode writes; 0, or a window at least as large as
  // the playlist, writes them all.
  MediaPlaylist(size_t window_size, size_t capacity);

  // Empties the playlist and sets new limits, keeping the memory it holds,
  // so that a playlist rebuilt every few seconds is not allocated anew.
  // The sequence numbers go back to 0.
  void Reset(size_t window_size, size_t capacity);

  // Adds a segment at the end; ErrPlaylistFull when capacity segments are
  // already held, and the playlist is unchanged.
  base::Error Append(std::string_view uri, double duration, std::string_view title, bool discontinuity = false);

  // The least target duration of a playlist with segments. A live playlist
  // must keep its target duration, so a short first segment must not set
  // a smaller one than the segments after it will need.
  void SetTargetFloor(double seconds) { target_floor_ = seconds; }
  // The media sequence number of the first segment held, and the
  // discontinuity sequence number that the discontinuities after it count
  // on from.
  void SetSequence(uint64_t media, uint64_t discontinuity) {
    media_sequence_ = media;
    discontinuity_sequence_ = discontinuity;
  }
  // No segment will follow: the text ends with EXT-X-ENDLIST. Reset opens
  // the playlist again.
  void Close() { closed_ = true; }
  bool closed() const { return closed_; }

  // The playlist's text: every line ends in a single line feed.
  // EXT-X-DISCONTINUITY-SEQUENCE is written only when it is not 0. A window
  // that leaves out the oldest segments states the sequence numbers of the
  // first one it writes.
  std::string Encode() const;
  // Appends the text to out.
  void EncodeTo(std::string& out) const;

  int version() const { return 3; }
  uint64_t media_sequence() const { return media_sequence_; }
  uint64_t discontinuity_sequence() const { return discontinuity_sequence_; }
  double target_duration() const;
  size_t window_size() const { return window_size_; }
  size_t capacity() const { return capacity_; }
  size_t size() const { return segments_.size(); }
  // The i-th segment, valid while the playlist lives and is not appended to.
  MediaSegment segment(size_t i) const;

 private:
  // Texts of all segments live in one block, so that a playlist of 100 000
  // segments makes no allocation per segment.
  struct Segment {
    size_t offset;  // of the URI in text_, the title right after it
    uint32_t uri_size;
    uint32_t title_size;
    bool discontinuity;
    double duration;
  };

  size_t window_size_;
  size_t capacity_;
  double target_duration_ = 0;
  double target_floor_ = 0;
  uint64_t media_sequence_ = 0;
  uint64_t discontinuity_sequence_ = 0;
  bool closed_ = false;
  std::vector<Segment> segments_;
  std::string text_;
};

// The EXTINF duration text: the duration rounded to single precision, then
// written with exactly three decimals ("60.000", "59.500").
std::string FormatSegmentDuration(double seconds);

}  // namespace hls
