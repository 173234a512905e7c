/*
 * Checks the reception statistics behind RTCP receiver reports, then the layer that feeds them.
 * The first tests give ReceiverStats sequence numbers, timestamps and arrival times directly and
 * compare the report block with values worked out by hand. The later ones push whole packets
 * through Reception, which filters by SSRC, puts packets in order over UDP and builds the report
 * bytes. Time is passed in with every call, so delays are exact and nothing waits. Making a report
 * block closes an interval, so the order of calls matters.
 */
#include "platform/rtp/receiver_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/rtp/reception.h"
#include "platform/rtp/rtcp_packet.h"

namespace rtp {
namespace {

using std::chrono::milliseconds;

const Time kStart{std::chrono::seconds(1000)};

// An 8 kHz stream, one packet every 20 ms (160 samples), in slot i of the
// sequence that starts at 65530.
struct Arrival {
  int slot;
  int late_ms = 0;
};

TEST(ReceiverStats, ReportBlockFromAKnownSequenceAndSenderReport) {
  // Across the wrap, 2 and 5 (slots 8 and 11) lost, 7 (slot 13) duplicated,
  // 3 (slot 9) 10 ms late.
  std::vector<Arrival> arrivals;
  // Slots 0 to 5 are sequence numbers 65530 to 65535, and slot 6 is 0. The second entry for slot
  // 13 arrives at the same time as the first.
  for (int slot = 0; slot < 16; ++slot) {
    if (slot == 8 || slot == 11) continue;
    arrivals.push_back({slot, slot == 9 ? 10 : 0});
    if (slot == 13) arrivals.push_back({slot});
  }

  ReceiverStats stats(8000);
  stats.set_ssrc(0x1234);
  double jitter = 0;  // RFC 3550 6.4.1 in floating point, as a reference
  double last_transit = 0;
  bool first = true;
  for (const Arrival& a : arrivals) {
    const uint16_t seq = static_cast<uint16_t>(65530 + a.slot);
    const uint32_t ts = 1000 + 160u * a.slot;
    const Time arrival = kStart + milliseconds(20 * a.slot + a.late_ms);
    stats.OnPacket(seq, ts, arrival);
    // Arrival time in timestamp units (8 per ms) minus the timestamp. Only differences count, so
    // the constant offset of -1000 drops out. The late packet gives a difference of 80 twice, on
    // arriving and at the one after it: jitter goes to 5, then 9.69, and decays to about 7 by the
    // end.
    const double transit = (20.0 * a.slot + a.late_ms) * 8 - ts;
    if (!first) jitter += (std::abs(transit - last_transit) - jitter) / 16;
    last_transit = transit;
    first = false;
  }

  SenderReport sr;
  sr.ssrc = 0x1234;
  // LSR is the middle 32 bits of this 64-bit time, here 0x2B3C8000.
  sr.ntp_time = 0xE54A2B3C80000000;
  const Time sr_arrival = kStart + milliseconds(200);
  stats.OnSenderReport(sr, sr_arrival);

  // 14 distinct packets plus the duplicate. The duplicate hides one of the two losses, as lost is
  // expected minus received.
  EXPECT_EQ(stats.received(), 15u);
  EXPECT_EQ(stats.expected(), 16);
  const ReportBlock block = stats.MakeReportBlock(sr_arrival + milliseconds(1500));
  EXPECT_EQ(block.ssrc, 0x1234u);
  EXPECT_EQ(block.cumulative_lost, 1);            // 16 expected, 15 received with the duplicate
  EXPECT_EQ(block.fraction_lost, 16);             // 1/16 x 256
  EXPECT_EQ(block.highest_sequence, 65536u + 9);  // one wrap
  // The field is a whole number while the reference is not, so a difference of up to 1 is allowed.
  EXPECT_NEAR(block.jitter, jitter, 1.0);
  EXPECT_GT(block.jitter, 0u);
  EXPECT_EQ(block.lsr, 0x2B3C8000u);
  EXPECT_EQ(block.dlsr, 98304u);  // 1.5 s in 1/65536 s

  // The fraction covers the interval since the previous report only.
  stats.OnPacket(static_cast<uint16_t>(65530 + 16), 1000 + 160 * 16, kStart + milliseconds(320));
  // In this interval one packet was expected and one came, so the fraction is 0 while the
  // cumulative loss stays. DLSR still counts from the same sender report: 2 s x 65536.
  const ReportBlock next = stats.MakeReportBlock(sr_arrival + milliseconds(2000));
  EXPECT_EQ(next.fraction_lost, 0);
  EXPECT_EQ(next.cumulative_lost, 1);
  EXPECT_EQ(next.highest_sequence, 65536u + 10);
  EXPECT_EQ(next.dlsr, 131072u);
}

TEST(ReceiverStats, NoSenderReportMeansZeroLsrAndDlsr) {
  ReceiverStats stats(90000);
  EXPECT_FALSE(stats.has_packets());
  stats.OnPacket(1, 0, kStart);
  stats.OnPacket(2, 3000, kStart + milliseconds(33));
  const ReportBlock block = stats.MakeReportBlock(kStart + std::chrono::seconds(5));
  EXPECT_EQ(block.lsr, 0u);
  EXPECT_EQ(block.dlsr, 0u);
  EXPECT_EQ(block.cumulative_lost, 0);
  EXPECT_EQ(block.highest_sequence, 2u);
}

TEST(ReceiverStats, RestartedSequenceStartsTheCountsAgain) {
  ReceiverStats stats(90000);
  for (uint16_t seq = 100; seq < 110; ++seq) stats.OnPacket(seq, 0, kStart);
  // A lone stray packet far away is not counted; two in a row restart.
  stats.OnPacket(30000, 0, kStart);
  EXPECT_EQ(stats.received(), 10u);
  // 40000 does not follow the stray 30000, so it is only a new candidate; 40001 follows it and
  // triggers the restart. Counting begins with 40001, hence one received.
  stats.OnPacket(40000, 0, kStart);
  stats.OnPacket(40001, 0, kStart);
  EXPECT_EQ(stats.received(), 1u);
  stats.OnPacket(40003, 0, kStart);
  // From 40001 to 40003 is three expected with two received; 40002 is the one lost.
  EXPECT_EQ(stats.expected(), 3);
  const ReportBlock block = stats.MakeReportBlock(kStart);
  EXPECT_EQ(block.cumulative_lost, 1);
  EXPECT_EQ(block.highest_sequence, 40003u);
}

Packet MakePacket(uint16_t seq, uint32_t ssrc = 0xAAAA) {
  Packet p;
  p.sequence_number = seq;
  p.timestamp = seq * 3000u;
  p.ssrc = ssrc;
  return p;
}

TEST(Reception, DropsOtherSsrcsAndReordersOverUdp) {
  Reception reception(Transport::kUDP, 90000);
  std::vector<uint16_t> seen;
  auto sink = [&](const Packet& p, Time) { seen.push_back(p.sequence_number); };
  EXPECT_EQ(reception.BuildReport(1, kStart, std::span<uint8_t>()), 0u);
  uint8_t report[32];
  EXPECT_EQ(reception.BuildReport(1, kStart, report), 0u);  // nothing received yet

  // The first packet settles the SSRC that later ones are compared with.
  EXPECT_FALSE(reception.Push(MakePacket(5), kStart, sink).wrong_ssrc);
  // Carries the sequence number that is missing next. Were it let through, the real 6 below would
  // look like a duplicate.
  auto wrong = reception.Push(MakePacket(6, 0xBBBB), kStart, sink);
  EXPECT_TRUE(wrong.wrong_ssrc);
  EXPECT_EQ(wrong.expected_ssrc, 0xAAAAu);
  // Arrives ahead of 6 and is held back until 6 has filled the gap.
  reception.Push(MakePacket(7), kStart, sink);
  reception.Push(MakePacket(6), kStart, sink);
  EXPECT_EQ(seen, (std::vector<uint16_t>{5, 6, 7}));
  EXPECT_EQ(reception.stats().received(), 3u);  // the wrong-SSRC packet is not counted

  SenderReport other;
  other.ssrc = 0xBBBB;
  EXPECT_FALSE(reception.OnSenderReport(other, kStart));
  SenderReport own;
  own.ssrc = 0xAAAA;
  // Shifted so that the value lands in the middle 32 bits, which come back as LSR.
  own.ntp_time = uint64_t{0x00010002} << 16;
  EXPECT_TRUE(reception.OnSenderReport(own, kStart));

  // 8 bytes of header and sender SSRC plus one block of 24, which just fills the buffer.
  ASSERT_EQ(reception.BuildReport(0x5151, kStart + milliseconds(250), report), 32u);
  RtcpReader reader(report);
  ASSERT_FALSE(reader.Check());
  auto [rr, err] = ParseReceiverReport(*reader.Next());
  ASSERT_FALSE(err);
  EXPECT_EQ(rr.sender_ssrc, 0x5151u);
  ASSERT_EQ(rr.blocks.size(), 1u);
  EXPECT_EQ(rr.blocks[0].ssrc, 0xAAAAu);
  EXPECT_EQ(rr.blocks[0].highest_sequence, 7u);
  EXPECT_EQ(rr.blocks[0].lsr, 0x00010002u);
  EXPECT_EQ(rr.blocks[0].dlsr, 16384u);  // 0.25 s
}

TEST(Reception, TcpHandsOnInArrivalOrderAndCountsGaps) {
  Reception reception(Transport::kTCP, 90000);
  std::vector<uint16_t> seen;
  auto sink = [&](const Packet& p, Time) { seen.push_back(p.sequence_number); };
  uint32_t lost = 0;
  for (uint16_t seq : {1, 2, 5, 4, 6}) lost += reception.Push(MakePacket(seq), kStart, sink).lost;
  // Over TCP nothing is held back or sorted, so 4 stays behind 5. Its late arrival does not take
  // back the loss already counted.
  EXPECT_EQ(seen, (std::vector<uint16_t>{1, 2, 5, 4, 6}));
  EXPECT_EQ(lost, 2u);  // 3 and 4 missing before 5; 4 late, then 6 follows 5
}

TEST(Reception, LostText) {
  EXPECT_EQ(LostText(1), "1 RTP packet lost");
  EXPECT_EQ(LostText(2), "2 RTP packets lost");
  EXPECT_EQ(LostText(35), "35 RTP packets lost");
}

}  // namespace
}  // namespace rtp
