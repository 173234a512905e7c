/*
 * Passes each packet through an SSRC filter, then the statistics, then the ordering for its
 * transport, which calls the sink. The first packet fixes the SSRC that later packets and sender
 * reports must match. Reports are built from the same statistics.
 */
#include "platform/rtp/reception.h"

#include <fmt/format.h>

namespace rtp {

Reception::Reception(Transport transport, uint32_t clock_rate) : transport_(transport), stats_(clock_rate) {
  if (transport_ == Transport::kUDP) reorderer_ = std::make_unique<Reorderer>();
}

Reception::PushResult Reception::Push(const Packet& packet, Time arrival, PacketSink sink) {
  PushResult result;
  if (!have_ssrc_) {
    have_ssrc_ = true;
    stats_.set_ssrc(packet.ssrc);
  } else if (packet.ssrc != stats_.ssrc()) {
    result.wrong_ssrc = true;
    result.expected_ssrc = stats_.ssrc();
    return result;
  }
  // Runs before the ordering, so duplicates and late packets that the window drops still count as
  // received.
  stats_.OnPacket(packet.sequence_number, packet.timestamp, arrival);

  OrderResult order;
  if (reorderer_) {
    order = reorderer_->Push(packet, arrival, sink);
  } else {
    order = gaps_.Push(packet);
    sink(packet, arrival);
  }
  result.lost = order.lost;
  result.dropped = order.dropped;
  return result;
}

void Reception::ExpectFirst(uint16_t seq) {
  if (reorderer_) reorderer_->ExpectFirst(seq);
}

bool Reception::OnSenderReport(const SenderReport& report, Time arrival) {
  if (have_ssrc_ && report.ssrc != stats_.ssrc()) return false;
  stats_.OnSenderReport(report, arrival);
  return true;
}

size_t Reception::BuildReport(uint32_t sender_ssrc, Time now, std::span<uint8_t> out) {
  // Checked before the block is made: MakeReportBlock starts a new loss interval, and a failed
  // build would lose the old one's fraction.
  if (!has_packets() || out.size() < ReceiverReport::kHeaderSize + ReportBlock::kSize) return 0;
  const ReportBlock block = stats_.MakeReportBlock(now);
  return BuildReceiverReport(sender_ssrc, &block, out);
}

std::string LostText(uint32_t count) { return fmt::format("{} RTP {} lost", count, count == 1 ? "packet" : "packets"); }

}  // namespace rtp
