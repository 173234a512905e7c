#include "internal/media/packet_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/media/tracks.h"
#include "pkg/converter/mpegts_muxer.h"
#include "platform/base/log.h"
#include "platform/rtp/timing.h"
#include "tests/support/h264/clip.h"
#include "tests/support/support.h"

namespace media {
namespace {

constexpr size_t kMaxPayload = 1400;

// The session's time base, asked as the client asks it.
struct Timing {
  rtp::TimeBase base;
  size_t video = base.AddFormat(90000, rtp::TimingStart::kH264);
  size_t audio = base.AddFormat(8000, rtp::TimingStart::kAnyPacket);
  TimestampQuery Query() {
    return [this](const sdp::Media& m, const rtp::Packet& p) {
      return base.Timestamp(m.type == "video" ? video : audio, p, rtp::Time{});
    };
  }
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSinkForTesting([this](std::string_view r) { log_.emplace_back(r.substr(20)); });
  }
  void TearDown() override { base::SetLogSinkForTesting(nullptr); }

  static sdp::SessionDescription Describe(const std::string& medias) {
    auto [desc, err] = sdp::Parse("v=0\r\ns=cam\r\nt=0 0\r\n" + medias);
    EXPECT_FALSE(err) << err.Text();
    return desc;
  }

  size_t Count(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : log_) n += l == line;
    return n;
  }

  std::vector<std::string> log_;  // records without their date prefix
};

// RTP packets of one access unit (RFC 6184): small units alone, large
// ones as FU-A fragments; the marker on the last.
struct PacketBytes {
  h264::Bytes payload;
  bool marker;
};
std::vector<PacketBytes> Packetize(const testsupport::ClipAccessUnit& au) {
  std::vector<PacketBytes> out;
  for (const auto& nalu : au.nalus) {
    if (nalu.size() <= kMaxPayload) {
      out.push_back({nalu, false});
      continue;
    }
    for (size_t off = 1; off < nalu.size(); off += kMaxPayload) {
      size_t n = std::min(kMaxPayload, nalu.size() - off);
      h264::Bytes p = {
          static_cast<uint8_t>((nalu[0] & 0xE0) | 28),
          static_cast<uint8_t>((off == 1 ? 0x80 : 0) | (off + n == nalu.size() ? 0x40 : 0) | (nalu[0] & 0x1F))};
      p.insert(p.end(), nalu.begin() + static_cast<ptrdiff_t>(off), nalu.begin() + static_cast<ptrdiff_t>(off + n));
      out.push_back({std::move(p), false});
    }
  }
  out.back().marker = true;
  return out;
}

TEST_F(HandlerTest, VideoBeforeTheFirstIDRWaitsThenEveryAccessUnitIsWritten) {
  testsupport::TempDir dir;
  auto clip = testsupport::MakeH264Clip({.frames = 60, .bframes = 2, .gop = 25}, dir.path());
  ASSERT_EQ(clip.size(), 60u);
  ASSERT_TRUE(clip[25].idr);

  sdp::SessionDescription desc = Describe(
      "m=audio 0 RTP/AVP 0\r\na=control:trackID=1\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
      "a=control:trackID=0\r\n");
  auto [format, h264Media, err] = CheckH264Format(desc);
  ASSERT_FALSE(err);
  sdp::H264Format record = *format->h264;
  converter::MpegtsMuxer muxer;
  muxer.H264Format = &record;
  muxer.FileName = (dir.path() / "seg.ts").string();
  {
    std::lock_guard lock(muxer.mutex());
    ASSERT_FALSE(muxer.Initialize());
  }
  auto [decoder, derr] = h264::RTPDecoder::Create(record.packetization_mode);
  ASSERT_FALSE(derr);
  Timing timing;
  PacketHandler handler({"101", timing.Query(), h264Media, nullptr, &muxer, decoder.get(), nullptr});

  // The client hands its own copy of the media and format.
  sdp::Media client_media = *h264Media;
  uint16_t seq = 1000;
  // Timing starts with the first packet carrying an SPS, PPS or IDR slice:
  // the IDR access unit's own delimiter still waits.
  size_t packets_before_timing = 0;
  bool timed = false;
  for (size_t i = 5; i < clip.size(); ++i) {
    for (const auto& p : Packetize(clip[i])) {
      rtp::Packet pkt;
      pkt.payload_type = 96;
      pkt.sequence_number = seq++;
      pkt.timestamp = static_cast<uint32_t>(clip[i].pts + 12345);
      pkt.ssrc = 7;
      pkt.marker = p.marker;
      pkt.payload = p.payload;
      timed = timed || rtp::H264StartsTiming(pkt.payload);
      if (!timed) ++packets_before_timing;
      handler(client_media, client_media.formats[0], pkt);
    }
  }
  EXPECT_GT(packets_before_timing, 20u);
  // One line for them all: the rest fall within its second and are left
  // out (the next line of the kind would carry their count).
  EXPECT_EQ(Count("waiting for timestamp\n"), 1u);
  EXPECT_EQ(log_.size(), 1u);
  {
    std::lock_guard lock(muxer.mutex());
    ASSERT_FALSE(muxer.FlushAndClose());
  }
  EXPECT_FALSE(record.sps.empty());

  // An independent reader decodes every access unit from the IDR on.
  std::string seg = testsupport::ShellQuote(muxer.FileName);
  auto decoded = testsupport::Run("ffmpeg -nostdin -v error -i " + seg + " -f null -");
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.output, "");
  auto frames = testsupport::Run(
      "ffprobe -v error -count_frames -select_streams v -show_entries "
      "stream=nb_read_frames -of csv=p=0 " +
      seg);
  EXPECT_EQ(testsupport::Lines(frames.output).at(0), "35");
}

TEST_F(HandlerTest, AudioPacketsAreCheckedAndConvertedOtherFormatsIgnored) {
  sdp::SessionDescription desc = Describe(
      "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCMU/8000/2\r\n"
      "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\n");
  auto [format, g711Media, err] = CheckG711Format(desc);
  ASSERT_FALSE(err);
  g711::Depacketizer depacketizer(format->g711->channel_count);
  Timing timing;
  PacketHandler handler({"101", timing.Query(), nullptr, g711Media, nullptr, nullptr, &depacketizer});

  h264::Bytes odd(161, 0xFF), even(160, 0xFF), metadata(40, 0x3C);
  rtp::Packet pkt;
  pkt.payload_type = 97;
  pkt.payload = odd;
  handler(desc.medias[0], desc.medias[0].formats[0], pkt);
  pkt.sequence_number = 1;
  pkt.payload = even;
  handler(desc.medias[0], desc.medias[0].formats[0], pkt);
  pkt.payload_type = 107;
  pkt.payload = metadata;
  handler(desc.medias[1], desc.medias[1].formats[0], pkt);

  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "101: process G711 error: decoding G711 RTP packet: received payload of wrong size\n");
}

}  // namespace
}  // namespace media
