/*
 * Searches a session description for its first H.264 or G.711 format through one shared template,
 * and matches media by value so that copies compare equal. Results borrow pointers, so the
 * description must outlive them.
 */
#include "internal/media/tracks.h"

namespace media {
namespace {

template <typename IsKind>
TrackResult FirstFormat(const sdp::SessionDescription& desc, IsKind is_kind, const char* not_found) {
  for (const sdp::Media& m : desc.medias) {
    for (const sdp::Format& f : m.formats) {
      if (is_kind(f)) return {&f, &m, {}};
    }
  }
  return {nullptr, nullptr, base::Error::New(not_found)};
}

}  // namespace

TrackResult CheckH264Format(const sdp::SessionDescription& desc) {
  return FirstFormat(
      desc, [](const sdp::Format& f) { return f.h264.has_value(); }, "media H264 not found");
}

TrackResult CheckG711Format(const sdp::SessionDescription& desc) {
  return FirstFormat(
      desc, [](const sdp::Format& f) { return f.g711.has_value(); }, "media G711 not found");
}

bool SameMedia(const sdp::Media& a, const sdp::Media& b) {
  if (&a == &b) return true;
  // Equal format counts also keep the index into b in range below.
  if (a.type != b.type || a.control != b.control || a.formats.size() != b.formats.size()) return false;
  for (size_t i = 0; i < a.formats.size(); ++i) {
    // Order matters: payload types 96, 97 do not match 97, 96.
    if (a.formats[i].payload_type != b.formats[i].payload_type) return false;
  }
  return true;
}

}  // namespace media
