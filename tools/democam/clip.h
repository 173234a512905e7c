#pragma once

// The clip democam serves, loaded from clips/ (see clips/make_clips.sh)
// and packetized once into RTP payloads; every loop of the clip replays the
// same payloads with continuing sequence numbers and timestamps.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/h264/nalu.h"

namespace democam {

// One RTP payload of a track, ready to send.
struct RtpPayload {
  uint32_t offset = 0;  // into PacketizedTrack::data
  uint32_t size = 0;
  uint32_t timestamp = 0;  // RTP timestamp from the start of the loop
  int64_t send_us = 0;     // when to send it, from the start of the loop
  bool marker = false;
  bool key = false;  // the first payload of an access unit with an IDR picture
};

struct PacketizedTrack {
  h264::Bytes data;
  std::vector<RtpPayload> payloads;
  uint32_t loop_ticks = 0;  // RTP clock ticks of one loop
  int64_t loop_us = 0;      // duration of one loop
};

struct Clip {
  PacketizedTrack video;  // H.264, 90 kHz, packetization mode 1
  PacketizedTrack audio;  // G.711 mu-law, 8000 Hz, 20 ms per packet
  PacketizedTrack alaw;   // the same samples in A-law, packet for packet
  h264::Bytes sps;
  h264::Bytes pps;
  // The send time of the last video access unit before the clip's second
  // IDR picture (of the clip's last one when it has only one): a stream
  // whose clock starts this far ahead sends the first group of pictures at
  // once.
  int64_t first_gop_us = 0;
};

struct ClipResult {
  Clip clip;
  base::Error err;
};

// Reads clip.h264, clip.index and clip.ulaw from dir; the A-law track is
// made from the mu-law one. With idr_bytes > 0 every access unit with an
// IDR picture is padded with a filler data NAL unit (type 12, after its
// slices) until its NAL units come to at least idr_bytes, as the large
// IDR pictures of a high-resolution camera.
ClipResult LoadClip(const std::string& dir, size_t idr_bytes = 0);

// A filler data NAL unit of size bytes (at least 2): its header, 0xFF
// bytes and the stop bit.
h264::Bytes FillerNal(size_t size);

// One G.711 A-law code for a 16-bit linear sample (ITU-T G.711 table 1a:
// a 3-bit segment and a 4-bit step of a 13-bit magnitude, even bits
// inverted), and a mu-law code re-coded as A-law through its linear value.
uint8_t EncodeAlaw(int16_t sample);
uint8_t MulawToAlaw(uint8_t mulaw);

// The directory of the clip bundled with the sources.
std::string DefaultClipDir();

}  // namespace democam
