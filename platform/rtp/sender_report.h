#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/error.h"
#include "platform/rtp/packet.h"
#include "platform/rtp/rtcp_packet.h"

namespace rtp {

// An RTCP sender report (RFC 3550 section 6.4.1). Report blocks that may
// follow the sender info are not read: the recorder only needs the time
// stamps, for LSR and DLSR in its own receiver reports.
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |V=2|P|    RC   |   PT=SR=200   |             length            |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                         SSRC of sender                        |
//  +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//  |              NTP timestamp, most significant word             |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |             NTP timestamp, least significant word             |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                         RTP timestamp                         |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                     sender's packet count                     |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                      sender's octet count                     |
//  +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//  |                 report blocks (RC x 24 bytes)                 |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
struct SenderReport {
  static constexpr size_t kSize = 28;  // header and sender info, no blocks

  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;  // seconds since 1900 in the high 32 bits, fraction in the low 32
  uint32_t rtp_time = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;

  // The middle 32 bits of the NTP time: the LSR field of a report block.
  uint32_t CompactNtp() const { return static_cast<uint32_t>(ntp_time >> 16); }

  // Writes the 28-byte report without report blocks; returns 28, or 0 when
  // out is shorter.
  size_t BuildInto(std::span<uint8_t> out) const;
  Bytes Build() const;
};

struct SenderReportResult {
  SenderReport report;
  base::Error err;
};

// Reads a packet of type kSenderReport taken from an RtcpReader. Fails on
// another type or a body too short for the sender info and its RC report
// blocks.
SenderReportResult ParseSenderReport(const RtcpPacket& packet);

}  // namespace rtp
