#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/rtp/packet.h"
#include "platform/rtp/receiver_report.h"
#include "platform/rtp/receiver_stats.h"
#include "platform/rtp/reorderer.h"
#include "platform/rtp/sender_report.h"

namespace rtp {

enum class Transport { kUDP, kTCP };

// The receiving side of one format of a set-up media: the SSRC filter, the
// statistics for receiver reports and the order of packets (a reordering
// window over UDP, gap counting over TCP). The client owns one per format
// and runs its RTP packets, and the sender reports of its source, through
// it; logging stays with the client.
//
//   auto r = reception.Push(packet, arrival, [&](const rtp::Packet& p, rtp::Time t) { handler(p, t); });
//   if (r.wrong_ssrc) Log("received packet with wrong SSRC %d, expected %d", packet.ssrc, r.expected_ssrc);
//   if (r.lost > 0) Log(rtp::LostText(r.lost));
//
// Not thread-safe: the packets, the sender reports and the report timer of
// a format run on one strand.
class Reception {
 public:
  Reception(Transport transport, uint32_t clock_rate);

  struct PushResult {
    // The packet's SSRC differs from the first packet's; it was dropped.
    bool wrong_ssrc = false;
    uint32_t expected_ssrc = 0;
    // Packets lost, for the "%d RTP %s lost" line; 0 for none.
    uint32_t lost = 0;
    // Dropped by the order (duplicate, too late, lone stray packet).
    bool dropped = false;
  };

  // One RTP packet of this format as parsed, arrived at `arrival`. The
  // packets that are now in order reach sink, at once or later, each with
  // its own arrival time.
  PushResult Push(const Packet& packet, Time arrival, PacketSink sink);

  // The sequence number that the camera named for its first packet
  // (RTP-Info), before any packet has come: over UDP the window waits for
  // packets that the first one received overtook (Reorderer::ExpectFirst).
  // Over TCP nothing overtakes, and this is ignored.
  void ExpectFirst(uint16_t seq);

  // A sender report from the camera. Taken when no packet has arrived yet
  // or when its SSRC is that of the packets; false when ignored.
  bool OnSenderReport(const SenderReport& report, Time arrival);

  // True once a packet was taken: only then is a receiver report due.
  bool has_packets() const { return stats_.has_packets(); }
  // The source's SSRC, known once has_packets().
  uint32_t ssrc() const { return stats_.ssrc(); }

  // The report block for the receiver report made at `now` (one call per
  // report), and the report itself: 32 bytes into out with sender_ssrc as
  // the report's sender; 0 when out is too short or no packet has arrived.
  ReportBlock MakeReportBlock(Time now) { return stats_.MakeReportBlock(now); }
  size_t BuildReport(uint32_t sender_ssrc, Time now, std::span<uint8_t> out);

  const ReceiverStats& stats() const { return stats_; }

 private:
  Transport transport_;
  bool have_ssrc_ = false;
  ReceiverStats stats_;
  std::unique_ptr<Reorderer> reorderer_;  // UDP only
  GapCounter gaps_;                       // TCP only
};

// The log text for lost packets: "1 RTP packet lost", "3 RTP packets lost".
std::string LostText(uint32_t count);

}  // namespace rtp
