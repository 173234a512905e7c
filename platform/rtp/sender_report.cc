/*
 * Converts between a SenderReport and its bytes on the wire. BuildInto() writes a whole packet,
 * header included, while ParseSenderReport() gets only the body behind the header, so each field
 * is read 4 bytes lower than it was written: ssrc goes to offset 4 and comes from offset 0.
 */
#include "platform/rtp/sender_report.h"

#include "platform/rtp/bytes.h"

namespace rtp {
namespace {

using internal::Get32;
using internal::Put16;
using internal::Put32;

const base::Error kErrType = base::Error::New("RTCP packet is not a sender report");
const base::Error kErrShort = base::Error::New("RTCP sender report too short");

constexpr size_t kInfoSize = SenderReport::kSize - RtcpPacket::kHeaderSize;  // SSRC and sender info

}  // namespace

size_t SenderReport::BuildInto(std::span<uint8_t> out) const {
  if (out.size() < kSize) return 0;
  uint8_t* p = out.data();
  p[0] = 0x80;  // V=2, P=0, RC=0
  p[1] = static_cast<uint8_t>(RtcpType::kSenderReport);
  // The length field counts 32-bit words minus one: 28 / 4 - 1 = 6.
  Put16(p + 2, kSize / 4 - 1);
  Put32(p + 4, ssrc);
  Put32(p + 8, static_cast<uint32_t>(ntp_time >> 32));
  Put32(p + 12, static_cast<uint32_t>(ntp_time));
  Put32(p + 16, rtp_time);
  Put32(p + 20, packet_count);
  Put32(p + 24, octet_count);
  return kSize;
}

Bytes SenderReport::Build() const {
  Bytes out(kSize);
  BuildInto(out);
  return out;
}

SenderReportResult ParseSenderReport(const RtcpPacket& packet) {
  SenderReportResult result;
  if (packet.type != static_cast<uint8_t>(RtcpType::kSenderReport)) {
    result.err = kErrType;
    return result;
  }
  // The body must hold the report blocks it announces though none is read: a count of 2 needs 24 +
  // 2 * 24 = 72 bytes.
  if (packet.body.size() < kInfoSize + size_t{packet.count} * 24) {
    result.err = kErrShort;
    return result;
  }
  const uint8_t* d = packet.body.data();
  SenderReport& sr = result.report;
  sr.ssrc = Get32(d);
  sr.ntp_time = uint64_t{Get32(d + 4)} << 32 | Get32(d + 8);
  sr.rtp_time = Get32(d + 12);
  sr.packet_count = Get32(d + 16);
  sr.octet_count = Get32(d + 20);
  return result;
}

}  // namespace rtp
