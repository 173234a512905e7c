#pragma once

#include <cstdint>
#include <string>

#include "platform/h264/nalu.h"

namespace sdp {

// The H.264 format of a session description (RFC 6184). The record is
// shared by the camera session, its depacketizer and the segment muxer,
// which replaces sps and pps with those that arrive in the stream.
struct H264Format {
  uint8_t payload_type = 0;
  h264::Bytes sps;  // one NAL unit without start code; empty while unknown
  h264::Bytes pps;  // likewise
  int packetization_mode = 0;
};

// A G.711 format: PCMU (mu-law) or PCMA (A-law).
struct G711Format {
  uint8_t payload_type = 0;
  bool mulaw = false;
  int sample_rate = 8000;
  int channel_count = 1;
};

}  // namespace sdp
