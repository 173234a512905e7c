#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/rtp/packet.h"
#include "platform/rtp/rtcp_packet.h"

namespace rtp {

// One report block (RFC 3550 section 6.4.1): what a receiver says about one
// source.
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//  |                 SSRC of the source reported on                |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  | fraction lost |       cumulative number of packets lost       |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |           extended highest sequence number received           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                      interarrival jitter                      |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                         last SR (LSR)                         |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                   delay since last SR (DLSR)                  |
//  +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
struct ReportBlock {
  static constexpr size_t kSize = 24;
  // The cumulative count is a signed 24-bit field.
  static constexpr int32_t kMaxCumulativeLost = 0x7FFFFF;
  static constexpr int32_t kMinCumulativeLost = -0x800000;

  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;      // lost / expected since the last report, x 256
  int32_t cumulative_lost = 0;    // clamped to the 24-bit field when built
  uint32_t highest_sequence = 0;  // cycles x 65536 + highest sequence number
  uint32_t jitter = 0;            // in RTP timestamp units
  uint32_t lsr = 0;               // middle 32 bits of the last SR's NTP time; 0 without SR
  uint32_t dlsr = 0;              // 1/65536 s since that SR arrived; 0 without SR

  bool operator==(const ReportBlock&) const = default;
};

// An RTCP receiver report (RFC 3550 section 6.4.2): the sender's SSRC and
// its report blocks.
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |V=2|P|    RC   |   PT=RR=201   |             length            |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                     SSRC of packet sender                     |
//  +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//  |                 report blocks (RC x 24 bytes)                 |
//  +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//
// With no block it is the 8-byte report sent after PLAY to open the
// camera's RTCP path through NATs and firewalls (sender SSRC 0).
struct ReceiverReport {
  static constexpr size_t kHeaderSize = 8;

  uint32_t sender_ssrc = 0;
  std::vector<ReportBlock> blocks;  // read by Parse; Build takes one block at most
};

// Writes a receiver report with at most one block into out: 8 bytes
// without a block, 32 with one. Returns the bytes written, 0 when out is
// too short. Allocates nothing.
size_t BuildReceiverReport(uint32_t sender_ssrc, const ReportBlock* block, std::span<uint8_t> out);
// The same into new bytes.
Bytes BuildReceiverReport(uint32_t sender_ssrc, const std::optional<ReportBlock>& block);

struct ReceiverReportResult {
  ReceiverReport report;
  base::Error err;
};

// Reads a packet of type kReceiverReport taken from an RtcpReader, with
// all its blocks (the cumulative count sign-extended). Fails on another
// type or a body shorter than its RC blocks.
ReceiverReportResult ParseReceiverReport(const RtcpPacket& packet);

}  // namespace rtp
