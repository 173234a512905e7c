#include "platform/hls/media_playlist.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

namespace hls {

const base::Error& ErrPlaylistFull() {
  static const base::Error err = base::Error::New("playlist is full");
  return err;
}

MediaPlaylist::MediaPlaylist(size_t window_size, size_t capacity) : window_size_(window_size), capacity_(capacity) {
  segments_.reserve(capacity);
}

void MediaPlaylist::Reset(size_t window_size, size_t capacity) {
  window_size_ = window_size;
  capacity_ = capacity;
  target_duration_ = 0;
  target_floor_ = 0;
  media_sequence_ = 0;
  discontinuity_sequence_ = 0;
  closed_ = false;
  segments_.clear();
  text_.clear();
  // A recording's playlist grows by one segment a minute: room grows by
  // doubling, not to the exact count each time.
  if (capacity > segments_.capacity()) segments_.reserve(std::bit_ceil(capacity));
}

base::Error MediaPlaylist::Append(std::string_view uri, double duration, std::string_view title, bool discontinuity) {
  if (segments_.size() >= capacity_) return ErrPlaylistFull();
  // EXT-X-TARGETDURATION is an integer no smaller than any EXTINF
  // (RFC 8216, 4.3.3.1).
  if (duration > target_duration_) target_duration_ = std::ceil(duration);
  segments_.push_back(Segment{text_.size(), static_cast<uint32_t>(uri.size()), static_cast<uint32_t>(title.size()),
                              discontinuity, duration});
  text_.append(uri).append(title);
  return {};
}

double MediaPlaylist::target_duration() const {
  // A live playlist keeps its target duration (RFC 8216, 6.2.1) also when
  // every segment has left it: one that held some has a media sequence.
  if (segments_.empty() && media_sequence_ == 0) return 0;
  return std::max(target_duration_, std::ceil(target_floor_));
}

MediaSegment MediaPlaylist::segment(size_t i) const {
  const Segment& s = segments_[i];
  std::string_view text(text_);
  return MediaSegment{text.substr(s.offset, s.uri_size), s.duration, text.substr(s.offset + s.uri_size, s.title_size),
                      s.discontinuity};
}

std::string FormatSegmentDuration(double seconds) {
  return fmt::format("{:.3f}", static_cast<double>(static_cast<float>(seconds)));
}

std::string MediaPlaylist::Encode() const {
  std::string out;
  EncodeTo(out);
  return out;
}

void MediaPlaylist::EncodeTo(std::string& out) const {
  size_t first = 0;
  if (window_size_ != 0 && segments_.size() > window_size_) first = segments_.size() - window_size_;

  out.reserve(out.size() + 96 + text_.size() + (segments_.size() - first) * 32);

  // Segments left out of the window are removed from the head: the
  // numbers of those written stay what they are (RFC 8216, 6.2.2).
  uint64_t discontinuity = discontinuity_sequence_;
  for (size_t i = 0; i < first; ++i) discontinuity += segments_[i].discontinuity;
  out.append("#EXTM3U\n#EXT-X-VERSION:3\n");
  fmt::format_to(std::back_inserter(out), "#EXT-X-MEDIA-SEQUENCE:{}\n", media_sequence_ + first);
  if (discontinuity != 0) fmt::format_to(std::back_inserter(out), "#EXT-X-DISCONTINUITY-SEQUENCE:{}\n", discontinuity);
  fmt::format_to(std::back_inserter(out), "#EXT-X-TARGETDURATION:{:.0f}\n", target_duration());

  // Every segment of a recording has the same nominal duration, so its
  // text is formatted once and reused while the duration stays the same.
  // Compared bit for bit: 0.0 and -0.0 are written differently.
  uint64_t last_bits = 0;
  std::string duration_text;
  for (size_t i = first; i < segments_.size(); ++i) {
    const MediaSegment s = segment(i);
    if (duration_text.empty() || std::bit_cast<uint64_t>(s.duration) != last_bits) {
      last_bits = std::bit_cast<uint64_t>(s.duration);
      duration_text = FormatSegmentDuration(s.duration);
    }
    if (s.discontinuity) out.append("#EXT-X-DISCONTINUITY\n");
    out.append("#EXTINF:").append(duration_text).push_back(',');
    out.append(s.title).push_back('\n');
    out.append(s.uri).push_back('\n');
  }
  if (closed_) out.append("#EXT-X-ENDLIST\n");
}

}  // namespace hls
