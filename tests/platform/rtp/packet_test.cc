#include "platform/rtp/packet.h"

#include <gtest/gtest.h>

#include <random>

namespace rtp {
namespace {

// V=2 P=1 X=1 CC=2, M=1 PT=96, seq 0x1234, ts 0xDEADBEEF, SSRC 0x01020304,
// CSRCs 0xA1A2A3A4 and 0xB1B2B3B4, extension profile 0xBEDE with one word,
// payload 3 bytes, 2 octets of padding.
const Bytes kFull = {
    0xB2, 0xE0, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04,  // header
    0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xB3, 0xB4,                          // CSRCs
    0xBE, 0xDE, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44,                          // extension
    0x65, 0x66, 0x67,                                                        // payload
    0x00, 0x02,                                                              // padding
};

TEST(RtpPacket, ParsesEveryField) {
  auto [p, err] = Parse(kFull);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p.version, 2);
  EXPECT_TRUE(p.padding);
  EXPECT_TRUE(p.extension);
  EXPECT_TRUE(p.marker);
  EXPECT_EQ(p.payload_type, 96);
  EXPECT_EQ(p.sequence_number, 0x1234);
  EXPECT_EQ(p.timestamp, 0xDEADBEEFu);
  EXPECT_EQ(p.ssrc, 0x01020304u);
  ASSERT_EQ(p.csrc_count(), 2u);
  EXPECT_EQ(p.Csrc(0), 0xA1A2A3A4u);
  EXPECT_EQ(p.Csrc(1), 0xB1B2B3B4u);
  EXPECT_EQ(p.extension_profile, 0xBEDE);
  EXPECT_EQ(Bytes(p.extension_data.begin(), p.extension_data.end()), (Bytes{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(Bytes(p.payload.begin(), p.payload.end()), (Bytes{0x65, 0x66, 0x67}));
  // A view into the datagram, not a copy.
  EXPECT_EQ(p.payload.data(), kFull.data() + 28);
}

TEST(RtpPacket, BuildWritesWhatParseReads) {
  auto [p, err] = Parse(kFull);
  ASSERT_FALSE(err);
  Bytes built = p.Build();
  // Everything but the padding, which Build does not write.
  Bytes expected(kFull.begin(), kFull.end() - 2);
  expected[0] &= ~0x20;
  EXPECT_EQ(built, expected);
  auto [again, err2] = Parse(built);
  ASSERT_FALSE(err2);
  EXPECT_EQ(Bytes(again.payload.begin(), again.payload.end()), Bytes(p.payload.begin(), p.payload.end()));
}

TEST(RtpPacket, EmptyPacketAfterPlayIsTwelveBytes) {
  // The packet sent after PLAY to open the path: version 2, all else zero.
  EXPECT_EQ(Packet{}.Build(), Bytes({0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  Packet p;
  p.marker = true;
  p.payload_type = 0;
  p.sequence_number = 65535;
  p.timestamp = 160;
  p.ssrc = 0xCAFEBABE;
  const Bytes payload = {1, 2};
  p.payload = payload;
  EXPECT_EQ(p.Build(), Bytes({0x80, 0x80, 0xFF, 0xFF, 0, 0, 0, 160, 0xCA, 0xFE, 0xBA, 0xBE, 1, 2}));
}

TEST(RtpPacket, BuildRefusesFieldsThatDoNotFit) {
  uint8_t buffer[64];
  Packet p;
  p.payload_type = 128;
  EXPECT_EQ(p.BuildInto(buffer), 0u);
  EXPECT_TRUE(p.Build().empty());
  p.payload_type = 0;
  const Bytes three = {1, 2, 3};
  p.extension = true;
  p.extension_data = three;  // not whole words
  EXPECT_EQ(p.BuildInto(buffer), 0u);
  p.extension_data = {};
  EXPECT_EQ(p.BuildInto(std::span<uint8_t>(buffer, 15)), 0u);  // 16 needed
  EXPECT_EQ(p.BuildInto(buffer), 16u);
}

TEST(RtpPacket, MalformedDatagramsAreErrors) {
  auto with = [](std::initializer_list<uint8_t> head, size_t total) {
    Bytes b(head);
    b.resize(total, 0);
    return b;
  };
  const struct {
    const char* name;
    Bytes datagram;
    const char* error;
  } cases[] = {
      {"empty", {}, "RTP packet too short"},
      {"11 bytes", with({0x80}, 11), "RTP packet too short"},
      {"version 0", with({0x00}, 12), "RTP packet has a version other than 2"},
      {"version 3", with({0xC0}, 12), "RTP packet has a version other than 2"},
      {"CSRC list cut", with({0x8F}, 12 + 4 * 14), "RTP packet too short for its CSRC list"},
      {"extension head cut", with({0x90}, 14), "RTP packet too short for its header extension"},
      {"extension words cut", with({0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 16 + 7),
       "RTP packet too short for its header extension"},
      {"padding count 0", with({0xA0}, 13), "RTP packet has invalid padding"},
      {"padding beyond payload", Bytes{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3}, "RTP packet has invalid padding"},
  };
  for (const auto& c : cases) {
    auto [p, err] = Parse(c.datagram);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.error) << c.name;
  }
  // Padding that takes the whole payload is valid: an empty payload.
  auto [p, err] = Parse(Bytes{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  ASSERT_FALSE(err);
  EXPECT_TRUE(p.payload.empty());
}

TEST(RtpPacket, EveryPrefixAndRandomBytesStayInside) {
  // Whatever the bytes, a parsed packet's parts lie inside the datagram and
  // add up to it.
  auto check = [](const Bytes& d) {
    auto [p, err] = Parse(d);
    if (err) return;
    const uint8_t* begin = d.data();
    const uint8_t* end = d.data() + d.size();
    for (ByteView v : {p.csrc, p.extension_data, p.payload}) {
      if (v.empty()) continue;
      ASSERT_GE(v.data(), begin);
      ASSERT_LE(v.data() + v.size(), end);
    }
    const size_t padding = p.padding ? d.back() : 0;
    ASSERT_EQ(Packet::kHeaderSize + p.csrc.size() + (p.extension ? 4 + p.extension_data.size() : 0) + p.payload.size() +
                  padding,
              d.size());
  };
  for (size_t n = 0; n <= kFull.size(); ++n) check(Bytes(kFull.begin(), kFull.begin() + n));
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    Bytes d(rng() % 48);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    if (!d.empty()) d[0] = static_cast<uint8_t>(0x80 | (d[0] & 0x3F));  // mostly version 2
    check(d);
  }
}

}  // namespace
}  // namespace rtp
