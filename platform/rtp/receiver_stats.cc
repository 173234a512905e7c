#include "platform/rtp/receiver_stats.h"

#include <algorithm>

#include "platform/rtp/bytes.h"
#include "platform/rtp/reorderer.h"

namespace rtp {
namespace {

constexpr uint32_t kSeqMod = 1 << 16;
// A packet this many places behind the highest is a late one, not a
// restart (RFC 3550 A.1 MAX_MISORDER).
constexpr uint32_t kMaxMisorder = 100;

int64_t Nanoseconds(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void ReceiverStats::Restart(uint16_t sequence_number) {
  base_seq_ = sequence_number;
  max_seq_ = sequence_number;
  bad_seq_ = kSeqMod + 1;
  cycles_ = 0;
  received_ = 0;
  received_prior_ = 0;
  expected_prior_ = 0;
  have_transit_ = false;
}

// RFC 3550 A.1 (without the probation of a new source: the SSRC is known
// from the first packet) and A.8.
void ReceiverStats::OnPacket(uint16_t seq, uint32_t rtp_timestamp, Time arrival) {
  if (!started_) {
    started_ = true;
    Restart(seq);
  } else {
    const uint16_t udelta = static_cast<uint16_t>(seq - max_seq_);
    if (udelta < kMaxDropout) {
      if (seq < max_seq_) cycles_ += kSeqMod;  // wrapped
      max_seq_ = seq;
    } else if (udelta <= kSeqMod - kMaxMisorder) {
      // A big jump: counted only when the next packet follows it, which
      // makes it a restarted sequence rather than a stray packet.
      if (seq != bad_seq_) {
        bad_seq_ = (seq + 1u) & (kSeqMod - 1);
        return;
      }
      Restart(seq);
    }
    // Otherwise a duplicate or a late packet: counted, the highest kept.
  }
  ++received_;

  if (clock_rate_ == 0) return;
  // Transit time in the RTP clock; only its differences matter, so the
  // arbitrary epoch of the steady clock cancels out.
  const uint32_t arrival_rtp =
      static_cast<uint32_t>(static_cast<uint64_t>(internal::ScaleFloor(Nanoseconds(arrival), clock_rate_, 1000000000)));
  const uint32_t transit = arrival_rtp - rtp_timestamp;
  if (have_transit_) {
    int64_t d = static_cast<int32_t>(transit - transit_);
    if (d < 0) d = -d;
    // J += (|D| - J) / 16, kept x 16 to stay in integers.
    jitter_ = static_cast<uint32_t>(static_cast<int64_t>(jitter_) + d - ((jitter_ + 8) >> 4));
  }
  transit_ = transit;
  have_transit_ = true;
}

void ReceiverStats::OnSenderReport(const SenderReport& report, Time arrival) {
  have_sr_ = true;
  lsr_ = report.CompactNtp();
  sr_arrival_ = arrival;
}

int64_t ReceiverStats::expected() const {
  if (received_ == 0) return 0;
  return static_cast<int64_t>(cycles_) + max_seq_ - base_seq_ + 1;
}

ReportBlock ReceiverStats::MakeReportBlock(Time now) {
  ReportBlock block;
  block.ssrc = ssrc_;
  const int64_t expected = this->expected();
  const int64_t lost = expected - static_cast<int64_t>(received_);
  block.cumulative_lost =
      static_cast<int32_t>(std::clamp<int64_t>(lost, ReportBlock::kMinCumulativeLost, ReportBlock::kMaxCumulativeLost));

  // RFC 3550 A.3: the fraction lost since the previous report.
  const int64_t expected_interval = expected - expected_prior_;
  const int64_t received_interval = static_cast<int64_t>(received_ - received_prior_);
  expected_prior_ = expected;
  received_prior_ = received_;
  const int64_t lost_interval = expected_interval - received_interval;
  if (expected_interval > 0 && lost_interval > 0) {
    block.fraction_lost = static_cast<uint8_t>(std::min<int64_t>(255, (lost_interval << 8) / expected_interval));
  }

  block.highest_sequence = cycles_ + max_seq_;
  block.jitter = jitter();
  if (have_sr_) {
    block.lsr = lsr_;
    const int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - sr_arrival_).count();
    const int64_t units = internal::ScaleFloor(std::max<int64_t>(since, 0), 65536, 1000000000);
    block.dlsr = static_cast<uint32_t>(std::min<int64_t>(units, 0xFFFFFFFF));
  }
  return block;
}

}  // namespace rtp
