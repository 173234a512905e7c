#pragma once

// HLS master playlist (RFC 8216, section 4.3.4): one EXT-X-STREAM-INF
// variant per rendition, each pointing at its media playlist.

#include <cstdint>
#include <string>
#include <vector>

namespace hls {

// The attributes of one variant. Empty texts and zero numbers are left out
// of the tag, except PROGRAM-ID and BANDWIDTH, which are always written.
struct VariantParams {
  uint32_t program_id = 0;
  uint32_t bandwidth = 0;
  uint32_t average_bandwidth = 0;
  std::string codecs;
  std::string resolution;  // "1280x720", written without quotes
  std::string audio;
  std::string video;
  std::string subtitles;
  std::string closed_captions;  // a group id, or NONE
  std::string name;
  double frame_rate = 0;  // written with three decimals
  std::string video_range;
  std::string hdcp_level;
};

struct Variant {
  std::string uri;  // of the variant's media playlist
  VariantParams params;
};

// A master playlist, version 3.
class MasterPlaylist {
 public:
  void Append(std::string uri, VariantParams params);

  // The playlist's text: every line ends in a single line feed.
  //
  //   #EXTM3U
  //   #EXT-X-VERSION:3
  //   #EXT-X-STREAM-INF:PROGRAM-ID=7,BANDWIDTH=1000000,CODECS="avc1.64001F",
  //     RESOLUTION=1280x720,NAME="-camera 1280x720",FRAME-RATE=25.000
  //   ./1280x720/Media.m3u8
  //
  // (the STREAM-INF tag is one line).
  std::string Encode() const;

  int version() const { return 3; }
  const std::vector<Variant>& variants() const { return variants_; }

 private:
  std::vector<Variant> variants_;
};

}  // namespace hls
