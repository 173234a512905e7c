/*
 * Turns a receiver report into RTCP bytes and reads one back. Both builders go through the span
 * version, which checks the room first and so writes either the whole packet or nothing. The
 * parser checks the type, then the length that the block count demands, before it reads the body;
 * on failure err is set and the report stays empty.
 */
#include "platform/rtp/receiver_report.h"

#include <algorithm>

#include "platform/rtp/bytes.h"

namespace rtp {
namespace {

using internal::Get32;
using internal::Put16;
using internal::Put32;

const base::Error kErrType = base::Error::New("RTCP packet is not a receiver report");
const base::Error kErrShort = base::Error::New("RTCP receiver report too short");

}  // namespace

size_t BuildReceiverReport(uint32_t sender_ssrc, const ReportBlock* block, std::span<uint8_t> out) {
  const size_t size = ReceiverReport::kHeaderSize + (block ? ReportBlock::kSize : 0);
  if (out.size() < size) return 0;
  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>(0x80 | (block ? 1 : 0));  // V=2, P=0, RC
  p[1] = static_cast<uint8_t>(RtcpType::kReceiverReport);
  // RTCP gives its length in 32-bit words less one: 8 bytes give 1, 32 bytes give 7.
  Put16(p + 2, static_cast<uint16_t>(size / 4 - 1));
  Put32(p + 4, sender_ssrc);
  if (block) {
    p += ReceiverReport::kHeaderSize;
    Put32(p, block->ssrc);
    // A signed 24-bit count: clamped rather than wrapped (RFC 3550 A.3), so
    // a peer never reads a huge loss as a negative one.
    const int32_t lost =
        std::clamp(block->cumulative_lost, ReportBlock::kMinCumulativeLost, ReportBlock::kMaxCumulativeLost);
    // The mask keeps the sign bits of a negative count out of the fraction byte: -1 goes out as
    // 0xFFFFFF.
    Put32(p + 4, uint32_t{block->fraction_lost} << 24 | (static_cast<uint32_t>(lost) & 0xFFFFFF));
    Put32(p + 8, block->highest_sequence);
    Put32(p + 12, block->jitter);
    Put32(p + 16, block->lsr);
    Put32(p + 20, block->dlsr);
  }
  return size;
}

Bytes BuildReceiverReport(uint32_t sender_ssrc, const std::optional<ReportBlock>& block) {
  Bytes out(ReceiverReport::kHeaderSize + (block ? ReportBlock::kSize : 0));
  // The buffer has exactly the size needed, so the result of 0 for a short one cannot occur.
  BuildReceiverReport(sender_ssrc, block ? &*block : nullptr, out);
  return out;
}

ReceiverReportResult ParseReceiverReport(const RtcpPacket& packet) {
  ReceiverReportResult result;
  if (packet.type != static_cast<uint8_t>(RtcpType::kReceiverReport)) {
    result.err = kErrType;
    return result;
  }
  // The body begins after the common header, so of the fixed part only the sender SSRC is still to
  // come. Bytes after the last block are ignored.
  const size_t need = ReceiverReport::kHeaderSize - RtcpPacket::kHeaderSize + size_t{packet.count} * ReportBlock::kSize;
  if (packet.body.size() < need) {
    result.err = kErrShort;
    return result;
  }
  const uint8_t* d = packet.body.data();
  result.report.sender_ssrc = Get32(d);
  d += 4;
  for (size_t i = 0; i < packet.count; ++i, d += ReportBlock::kSize) {
    ReportBlock b;
    b.ssrc = Get32(d);
    const uint32_t word = Get32(d + 4);
    b.fraction_lost = static_cast<uint8_t>(word >> 24);
    // Sign-extend the 24-bit count.
    b.cumulative_lost = static_cast<int32_t>((word & 0xFFFFFF) ^ 0x800000) - 0x800000;
    b.highest_sequence = Get32(d + 8);
    b.jitter = Get32(d + 12);
    b.lsr = Get32(d + 16);
    b.dlsr = Get32(d + 20);
    result.report.blocks.push_back(b);
  }
  return result;
}

}  // namespace rtp
