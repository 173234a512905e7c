#pragma once

// H.264 RTP packetization (RFC 6184, packetization mode 1): a NAL unit
// that fits goes as a single NAL unit packet, a larger one as FU-A
// fragments, and an SPS followed by its PPS as one STAP-A.
//
// FU-A (section 5.8):
//   +---------------+---------------+
//   |F|NRI|  Type=28|S|E|R|  Type   |  FU indicator, FU header
//   +---------------+---------------+
// STAP-A (section 5.7.1):
//   | STAP-A NAL HDR | NALU 1 size (16) | NALU 1 | NALU 2 size | NALU 2 |

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/h264/nalu.h"

namespace democam {

struct Fragment {
  h264::Bytes payload;
  bool last = false;  // the last payload of the access unit: marker bit
};

// The payloads of one access unit, in order; each at most max_payload
// bytes (at least 3).
std::vector<Fragment> PacketizeAccessUnit(const std::vector<h264::NalView>& nalus, size_t max_payload);

}  // namespace democam
