#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace h264 {

// Owned bytes and views of bytes, the byte types of every layer.
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// One NAL unit without start code or length prefix; its first byte is the
// NAL unit header. An access unit is an ordered list of them.
using NalView = ByteView;
using AccessUnitView = std::span<const NalView>;

// nal_unit_type values (ITU-T H.264 Table 7-1) that the recorder acts on.
enum class NalType : uint8_t {
  kUnspecified = 0,
  kNonIDR = 1,
  kIDR = 5,
  kSEI = 6,
  kSPS = 7,
  kPPS = 8,
  kAccessUnitDelimiter = 9,
  kSTAPA = 24,  // RFC 6184 aggregation packet
  kFUA = 28,    // RFC 6184 fragmentation unit
};

// The type of a non-empty unit: its first byte AND 0x1F.
inline NalType TypeOf(NalView nalu) { return static_cast<NalType>(nalu[0] & 0x1F); }

}  // namespace h264
