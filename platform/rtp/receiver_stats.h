#pragma once

#include <cstdint>

#include "platform/rtp/packet.h"
#include "platform/rtp/receiver_report.h"
#include "platform/rtp/sender_report.h"

namespace rtp {

// Reception statistics of one source, for its receiver reports (RFC 3550
// section 6.4 and appendix A): the extended highest sequence number with its
// wrap cycles (A.1), the counts behind cumulative and fractional loss (A.3)
// and the interarrival jitter (A.8), plus the last sender report and when it
// arrived. Fed every packet of the source in arrival order, before any
// reordering. Times come from the caller.
//
// Not thread-safe: the owner serialises packets, sender reports and
// reports (one strand per media).
class ReceiverStats {
 public:
  // clock_rate: the RTP clock of the format, for the jitter; 0 gives a
  // jitter of 0.
  explicit ReceiverStats(uint32_t clock_rate) : clock_rate_(clock_rate) {}

  // One packet of the source, arrived at `arrival`.
  void OnPacket(uint16_t sequence_number, uint32_t rtp_timestamp, Time arrival);
  // A sender report of the source, arrived at `arrival`.
  void OnSenderReport(const SenderReport& report, Time arrival);

  // True once a packet has been counted; reports are sent only then.
  bool has_packets() const { return received_ > 0; }
  uint32_t ssrc() const { return ssrc_; }
  void set_ssrc(uint32_t ssrc) { ssrc_ = ssrc; }

  // Packets counted (duplicates and late ones included, as RFC 3550 A.3
  // does) and packets expected from the sequence numbers seen.
  uint64_t received() const { return received_; }
  int64_t expected() const;
  // Interarrival jitter in RTP timestamp units.
  uint32_t jitter() const { return static_cast<uint32_t>(jitter_ >> 4); }

  // The report block for a receiver report made at `now`. The fraction lost
  // covers the interval since the previous call, so call it once per report.
  ReportBlock MakeReportBlock(Time now);

 private:
  void Restart(uint16_t sequence_number);

  uint32_t clock_rate_;
  uint32_t ssrc_ = 0;
  uint16_t max_seq_ = 0;
  uint32_t cycles_ = 0;  // wraps x 65536
  uint32_t base_seq_ = 0;
  uint32_t bad_seq_ = 0;  // the sequence number that would confirm a big jump
  bool started_ = false;
  uint64_t received_ = 0;
  int64_t expected_prior_ = 0;
  uint64_t received_prior_ = 0;
  bool have_transit_ = false;
  uint32_t transit_ = 0;
  uint32_t jitter_ = 0;  // x 16, as in RFC 3550 A.8
  bool have_sr_ = false;
  uint32_t lsr_ = 0;
  Time sr_arrival_{};
};

}  // namespace rtp
