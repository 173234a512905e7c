#pragma once

#include "platform/base/error.h"
#include "platform/sdp/sdp.h"

namespace media {

// A selected track: the first format of its kind and the media holding it.
// Both point into the description they were taken from.
struct TrackResult {
  const sdp::Format* format = nullptr;
  const sdp::Media* media = nullptr;
  base::Error err;
};

// The first media, in description order, that holds an H.264 format, with
// its first such format; "media H264 not found" when there is none.
TrackResult CheckH264Format(const sdp::SessionDescription& desc);

// The same for G.711; "media G711 not found" when there is none.
TrackResult CheckG711Format(const sdp::SessionDescription& desc);

// True when a and b are the same media of one description: the client
// hands the packet handler its own copies of the media it set up.
bool SameMedia(const sdp::Media& a, const sdp::Media& b);

}  // namespace media
