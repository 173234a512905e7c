// One datagram from a camera's RTP or RTCP port, read as RTP, as compound
// RTCP and, for RTP, its payload as G.711 samples.
//
// Input: the datagram.
//
// Invariants:
//  - RTP: header, CSRCs, extension, payload and padding add up to the
//    datagram and lie in it in that order; Build writes the datagram
//    back byte for byte (less its padding), and that parses back equal;
//  - RTCP: the packets of a compound lie back to back and cover the whole
//    datagram; sender and receiver reports written again read back equal;
//  - G.711: the samples are the payload itself when its length is a whole
//    number of sample frames within the bound per packet, the size error
//    or the too-large error otherwise.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fuzz/check.h"
#include "platform/g711/depacketizer.h"
#include "platform/rtp/packet.h"
#include "platform/rtp/receiver_report.h"
#include "platform/rtp/rtcp_packet.h"
#include "platform/rtp/sender_report.h"
#include "platform/rtp/timing.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

bool Same(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// a is the piece of whole at offset at.
bool At(ByteView whole, size_t at, ByteView a) { return a.empty() || a.data() == whole.data() + at; }

void CheckSamePacket(const rtp::Packet& a, const rtp::Packet& b) {
  KV_FUZZ_CHECK(a.version == b.version && a.extension == b.extension && a.marker == b.marker);
  KV_FUZZ_CHECK(a.payload_type == b.payload_type && a.sequence_number == b.sequence_number);
  KV_FUZZ_CHECK(a.timestamp == b.timestamp && a.ssrc == b.ssrc);
  KV_FUZZ_CHECK(Same(a.csrc, b.csrc));
  KV_FUZZ_CHECK(a.extension_profile == b.extension_profile || !a.extension);
  KV_FUZZ_CHECK(Same(a.extension_data, b.extension_data));
  KV_FUZZ_CHECK(Same(a.payload, b.payload));
}

void Rtp(ByteView datagram) {
  auto [p, err] = rtp::Parse(datagram);
  if (err) return;
  KV_FUZZ_CHECK(p.version == 2 && p.payload_type <= 127 && p.csrc_count() <= 15);
  KV_FUZZ_CHECK(p.csrc.size() % 4 == 0 && p.extension_data.size() % 4 == 0);
  if (!p.extension) KV_FUZZ_CHECK(p.extension_data.empty());

  size_t at = rtp::Packet::kHeaderSize;
  KV_FUZZ_CHECK(At(datagram, at, p.csrc));
  at += p.csrc.size();
  if (p.extension) {
    at += 4;
    KV_FUZZ_CHECK(At(datagram, at, p.extension_data));
    at += p.extension_data.size();
  }
  KV_FUZZ_CHECK(At(datagram, at, p.payload));
  at += p.payload.size();
  const size_t padding = p.padding ? datagram.back() : 0;
  if (p.padding) KV_FUZZ_CHECK(padding >= 1);
  KV_FUZZ_CHECK_MSG(at + padding == datagram.size(), "RTP parts do not add up to the datagram");
  for (uint8_t i = 0; i < p.csrc_count(); ++i) (void)p.Csrc(i);

  const Bytes built = p.Build();
  KV_FUZZ_CHECK(built.size() == p.BuildSize());
  KV_FUZZ_CHECK(built.size() == datagram.size() - padding);
  Bytes expected(datagram.begin(), datagram.end() - static_cast<std::ptrdiff_t>(padding));
  expected[0] &= static_cast<uint8_t>(~0x20);  // Build writes no padding
  KV_FUZZ_CHECK_MSG(built == expected, "Build does not write the datagram back");
  auto [again, again_err] = rtp::Parse(built);
  KV_FUZZ_CHECK(!again_err);
  KV_FUZZ_CHECK(!again.padding);
  CheckSamePacket(p, again);

  // BuildInto refuses a buffer one byte short and writes nothing past it.
  if (!built.empty()) {
    Bytes small(built.size() - 1);
    KV_FUZZ_CHECK(p.BuildInto(small) == 0);
  }

  // The payload as G.711 samples, with a channel count from the SSRC
  // (0 included, which the depacketizer takes as one).
  const int channels = static_cast<int>(p.ssrc % 4);
  g711::Depacketizer g711(channels);
  KV_FUZZ_CHECK(g711.sample_size() >= 1);
  auto [samples, g711_err] = g711.Decode(p.payload);
  if (p.payload.size() > g711::Depacketizer::kMaxPayload) {
    KV_FUZZ_CHECK(base::Is(g711_err, g711::kErrPayloadTooLarge));
    KV_FUZZ_CHECK(samples.empty());
  } else if (p.payload.size() % g711.sample_size() == 0) {
    KV_FUZZ_CHECK(!g711_err);
    KV_FUZZ_CHECK(samples.data() == p.payload.data() && samples.size() == p.payload.size());
  } else {
    KV_FUZZ_CHECK(base::Is(g711_err, g711::kErrWrongPayloadSize));
    KV_FUZZ_CHECK(samples.empty());
  }

  (void)rtp::H264StartsTiming(p.payload);
}

void CheckReport(const rtp::RtcpPacket& packet) {
  if (packet.type == static_cast<uint8_t>(rtp::RtcpType::kSenderReport)) {
    auto [sr, err] = rtp::ParseSenderReport(packet);
    if (err) {
      KV_FUZZ_CHECK(packet.body.size() < rtp::SenderReport::kSize - 4 + 24 * size_t{packet.count});
      return;
    }
    const Bytes built = sr.Build();
    KV_FUZZ_CHECK(built.size() == rtp::SenderReport::kSize);
    rtp::RtcpReader reader(built);
    KV_FUZZ_CHECK(!reader.Check());
    const rtp::RtcpPacket* again = reader.Next();
    KV_FUZZ_CHECK(again != nullptr);
    auto [sr2, err2] = rtp::ParseSenderReport(*again);
    KV_FUZZ_CHECK(!err2);
    KV_FUZZ_CHECK(sr2.ssrc == sr.ssrc && sr2.ntp_time == sr.ntp_time && sr2.rtp_time == sr.rtp_time &&
                  sr2.packet_count == sr.packet_count && sr2.octet_count == sr.octet_count);
    KV_FUZZ_CHECK(reader.Next() == nullptr);
  } else if (packet.type == static_cast<uint8_t>(rtp::RtcpType::kReceiverReport)) {
    auto [rr, err] = rtp::ParseReceiverReport(packet);
    if (err) return;
    KV_FUZZ_CHECK(rr.blocks.size() == packet.count);
    std::optional<rtp::ReportBlock> first;
    if (!rr.blocks.empty()) first = rr.blocks.front();
    const Bytes built = rtp::BuildReceiverReport(rr.sender_ssrc, first);
    rtp::RtcpReader reader(built);
    KV_FUZZ_CHECK(!reader.Check());
    const rtp::RtcpPacket* again = reader.Next();
    KV_FUZZ_CHECK(again != nullptr);
    auto [rr2, err2] = rtp::ParseReceiverReport(*again);
    KV_FUZZ_CHECK(!err2);
    KV_FUZZ_CHECK(rr2.sender_ssrc == rr.sender_ssrc);
    KV_FUZZ_CHECK(rr2.blocks.size() == (first ? 1u : 0u));
    if (first) KV_FUZZ_CHECK_MSG(rr2.blocks.front() == *first, "report block changes when written");
  }
}

void Rtcp(ByteView datagram) {
  rtp::RtcpReader reader(datagram);
  const base::Error err = reader.Check();
  if (err) {
    // A malformed compound hands out no more than its well-formed head.
    while (reader.Next() != nullptr) {
    }
    return;
  }
  size_t at = 0;
  size_t count = 0;
  while (const rtp::RtcpPacket* p = reader.Next()) {
    ++count;
    KV_FUZZ_CHECK(p->count <= 31);
    KV_FUZZ_CHECK(At(datagram, at + rtp::RtcpPacket::kHeaderSize, p->body));
    const size_t length = 4 * (size_t{datagram[at + 2]} << 8 | datagram[at + 3]) + 4;
    KV_FUZZ_CHECK(rtp::RtcpPacket::kHeaderSize + p->body.size() <= length);
    if (rtp::RtcpPacket::kHeaderSize + p->body.size() < length) {
      // Only the last packet is padded, by the count in its last byte.
      KV_FUZZ_CHECK(at + length == datagram.size());
      KV_FUZZ_CHECK(rtp::RtcpPacket::kHeaderSize + p->body.size() + datagram.back() == length);
    }
    CheckReport(*p);
    at += length;
  }
  KV_FUZZ_CHECK(count >= 1);
  KV_FUZZ_CHECK_MSG(at == datagram.size(), "RTCP packets do not cover the datagram");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView datagram(data, size);
  Rtp(datagram);
  Rtcp(datagram);
  return 0;
}
