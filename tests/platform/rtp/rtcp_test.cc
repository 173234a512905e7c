#include <gtest/gtest.h>

#include "platform/rtp/receiver_report.h"
#include "platform/rtp/rtcp_packet.h"
#include "platform/rtp/sender_report.h"

namespace rtp {
namespace {

const Bytes kSenderReport = {
    0x80, 0xC8, 0x00, 0x06,  // V=2 RC=0, SR, 7 words
    0x11, 0x22, 0x33, 0x44,  // SSRC
    0xE5, 0x4A, 0x2B, 0x3C,  // NTP seconds
    0x80, 0x00, 0x00, 0x00,  // NTP fraction: 0.5 s
    0x00, 0x01, 0x5F, 0x90,  // RTP time 90000
    0x00, 0x00, 0x00, 0x64,  // 100 packets
    0x00, 0x00, 0x10, 0x00,  // 4096 octets
};
const Bytes kSourceDescription = {
    0x81, 0xCA, 0x00, 0x02,  // V=2 SC=1, SDES, 3 words
    0x11, 0x22, 0x33, 0x44,  // SSRC
    0x01, 0x01, 0x41, 0x00,  // CNAME "A", end
};

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(Rtcp, CompoundSenderReportAndDescription) {
  const Bytes datagram = Concat(kSenderReport, kSourceDescription);
  RtcpReader reader(datagram);
  ASSERT_FALSE(reader.Check());
  const RtcpPacket* first = reader.Next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->type, static_cast<uint8_t>(RtcpType::kSenderReport));
  auto [sr, err] = ParseSenderReport(*first);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(sr.ssrc, 0x11223344u);
  EXPECT_EQ(sr.ntp_time, 0xE54A2B3C80000000u);
  EXPECT_EQ(sr.CompactNtp(), 0x2B3C8000u);  // middle 32 bits: the LSR of a report
  EXPECT_EQ(sr.rtp_time, 90000u);
  EXPECT_EQ(sr.packet_count, 100u);
  EXPECT_EQ(sr.octet_count, 4096u);
  EXPECT_EQ(sr.Build(), kSenderReport);

  const RtcpPacket* second = reader.Next();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->type, static_cast<uint8_t>(RtcpType::kSourceDescription));
  EXPECT_EQ(second->count, 1);
  EXPECT_EQ(second->body.size(), 8u);
  EXPECT_TRUE(ParseSenderReport(*second).err);  // not a sender report
  EXPECT_EQ(reader.Next(), nullptr);
}

TEST(Rtcp, EmptyReceiverReportIsEightBytes) {
  // Sent after PLAY: sender SSRC 0, no report block.
  EXPECT_EQ(BuildReceiverReport(0, std::nullopt), Bytes({0x80, 0xC9, 0x00, 0x01, 0, 0, 0, 0}));
}

TEST(Rtcp, ReceiverReportWithOneBlockGoldenBytes) {
  ReportBlock block;
  block.ssrc = 0x11223344;
  block.fraction_lost = 0x40;  // a quarter
  block.cumulative_lost = 300;
  block.highest_sequence = 0x0001FFFF;
  block.jitter = 77;
  block.lsr = 0x2B3C8000;
  block.dlsr = 0x00018000;  // 1.5 s
  const Bytes expected = {
      0x81, 0xC9, 0x00, 0x07,  // V=2 RC=1, RR, 8 words
      0xCA, 0xFE, 0xBA, 0xBE,  // sender SSRC
      0x11, 0x22, 0x33, 0x44,  // source
      0x40, 0x00, 0x01, 0x2C,  // fraction, cumulative 300
      0x00, 0x01, 0xFF, 0xFF,  // extended highest
      0x00, 0x00, 0x00, 0x4D,  // jitter
      0x2B, 0x3C, 0x80, 0x00,  // LSR
      0x00, 0x01, 0x80, 0x00,  // DLSR
  };
  EXPECT_EQ(BuildReceiverReport(0xCAFEBABE, block), expected);

  RtcpReader reader(expected);
  ASSERT_FALSE(reader.Check());
  auto [rr, err] = ParseReceiverReport(*reader.Next());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(rr.sender_ssrc, 0xCAFEBABEu);
  ASSERT_EQ(rr.blocks.size(), 1u);
  EXPECT_EQ(rr.blocks[0], block);

  uint8_t small[31];
  EXPECT_EQ(BuildReceiverReport(1, &block, small), 0u);
}

TEST(Rtcp, CumulativeLostIsASigned24BitField) {
  const struct {
    int32_t lost;
    uint32_t wire;  // the low 24 bits of the second word
    int32_t read;
  } cases[] = {
      {0, 0x000000, 0},
      {5, 0x000005, 5},
      {-3, 0xFFFFFD, -3},  // duplicates can make it negative
      {0x7FFFFF, 0x7FFFFF, 0x7FFFFF},
      {0x800000, 0x7FFFFF, 0x7FFFFF},  // clamped, never wrapped to a negative count
      {16777215, 0x7FFFFF, 0x7FFFFF},  // the unsigned maximum reads -1 on the wire: clamped too
      {-0x800000, 0x800000, -0x800000},
      {-0x900000, 0x800000, -0x800000},
  };
  for (const auto& c : cases) {
    ReportBlock block;
    block.cumulative_lost = c.lost;
    block.fraction_lost = 0xFF;
    const Bytes rr = BuildReceiverReport(0, block);
    const uint32_t word = uint32_t{rr[12]} << 24 | uint32_t{rr[13]} << 16 | uint32_t{rr[14]} << 8 | rr[15];
    EXPECT_EQ(word, 0xFF000000 | c.wire) << c.lost;
    RtcpReader reader(rr);
    auto [parsed, err] = ParseReceiverReport(*reader.Next());
    ASSERT_FALSE(err);
    EXPECT_EQ(parsed.blocks[0].cumulative_lost, c.read) << c.lost;
    EXPECT_EQ(parsed.blocks[0].fraction_lost, 0xFF);
  }
}

TEST(Rtcp, MalformedCompoundsAreErrors) {
  Bytes padded_last = kSourceDescription;
  padded_last[0] |= 0x20;
  padded_last[11] = 4;  // the last word is padding
  Bytes padded_first = kSenderReport;
  padded_first[0] |= 0x20;
  padded_first[27] = 4;
  Bytes pad_zero = kSourceDescription;
  pad_zero[0] |= 0x20;
  pad_zero[11] = 0;
  Bytes pad_big = kSourceDescription;
  pad_big[0] |= 0x20;
  pad_big[11] = 9;
  Bytes long_length = kSenderReport;
  long_length[3] = 7;
  Bytes v1 = kSenderReport;
  v1[0] = 0x40;
  Bytes short_sr = kSenderReport;
  short_sr[0] = 0x81;  // claims one report block it does not have

  const struct {
    const char* name;
    Bytes datagram;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"empty", {}, "RTCP packet is empty"},
      {"3 bytes", {0x80, 0xC8, 0x00}, "RTCP packet too short"},
      {"trailing 2 bytes", Concat(kSenderReport, {0x80, 0xCA}), "RTCP packet too short"},
      {"version 1", v1, "RTCP packet has a version other than 2"},
      {"length beyond datagram", long_length, "RTCP packet length exceeds the datagram"},
      {"cut in the middle", Bytes(kSenderReport.begin(), kSenderReport.begin() + 20),
       "RTCP packet length exceeds the datagram"},
      {"padding on the last packet", Concat(kSenderReport, padded_last), nullptr},
      {"padding on a packet that is not the last", Concat(padded_first, kSourceDescription),
       "RTCP packet has invalid padding"},
      {"padding count 0", pad_zero, "RTCP packet has invalid padding"},
      {"padding larger than the body", pad_big, "RTCP packet has invalid padding"},
      {"sender report short for its blocks", short_sr, nullptr},
  };
  for (const auto& c : cases) {
    RtcpReader reader(c.datagram);
    auto err = reader.Check();
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Text(), c.error) << c.name;
    }
  }
  // The framing is valid, the sender report inside is not.
  RtcpReader reader(short_sr);
  EXPECT_EQ(ParseSenderReport(*reader.Next()).err.Text(), "RTCP sender report too short");
  Bytes rr = BuildReceiverReport(0, std::nullopt);
  rr[0] = 0x82;
  RtcpReader rr_reader(rr);
  EXPECT_EQ(ParseReceiverReport(*rr_reader.Next()).err.Text(), "RTCP receiver report too short");
}

}  // namespace
}  // namespace rtp
