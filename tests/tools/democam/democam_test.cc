// democam itself: its packetizer, its clip, and its stream as an
// independent reader (ffmpeg) sees it.

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/process.h"
#include "tests/support/support.h"
#include "tools/democam/clip.h"
#include "tools/democam/packetizer.h"

namespace democam {
namespace {

using namespace std::chrono_literals;

h264::Bytes Nal(uint8_t header, size_t size) {
  h264::Bytes b(size);
  b[0] = header;
  for (size_t i = 1; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

TEST(PacketizerTest, SingleStapAndFragments) {
  h264::Bytes aud = {0x09, 0xF0};
  h264::Bytes sps = {0x67, 0x4D, 0x40, 0x1E};
  h264::Bytes pps = {0x68, 0xEE, 0x3C};
  h264::Bytes idr = Nal(0x65, 25);
  auto out = PacketizeAccessUnit({aud, sps, pps, idr}, 12);

  // AUD alone; SPS and PPS in one STAP-A (NRI 3 from the SPS); the IDR in
  // three FU-A fragments of at most 12 bytes.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].payload, aud);
  EXPECT_EQ(out[1].payload, (h264::Bytes{0x78, 0, 4, 0x67, 0x4D, 0x40, 0x1E, 0, 3, 0x68, 0xEE, 0x3C}));
  h264::Bytes joined = {0x65};
  for (size_t i = 2; i < 5; ++i) {
    const auto& p = out[i].payload;
    ASSERT_LE(p.size(), 12u);
    EXPECT_EQ(p[0], 0x7C);  // FU indicator: NRI of the IDR, type 28
    EXPECT_EQ(p[1] & 0x1F, 5);
    EXPECT_EQ((p[1] & 0x80) != 0, i == 2) << "start bit";
    EXPECT_EQ((p[1] & 0x40) != 0, i == 4) << "end bit";
    joined.insert(joined.end(), p.begin() + 2, p.end());
  }
  EXPECT_EQ(joined, idr);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].last, i == 4);

  // An SPS whose PPS would not fit beside it goes alone.
  auto apart = PacketizeAccessUnit({sps, pps}, 8);
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_EQ(apart[0].payload, sps);
}

TEST(ClipTest, BundledClipHasBFramesAndLoops) {
  auto [clip, err] = LoadClip(DefaultClipDir());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(clip.video.loop_ticks, 250u * 3600u);  // 10 s at 25 fps
  EXPECT_EQ(clip.audio.loop_ticks, 80000u);
  EXPECT_EQ(h264::TypeOf(clip.sps), h264::NalType::kSPS);
  EXPECT_EQ(h264::TypeOf(clip.pps), h264::NalType::kPPS);
  // B-frames: in decode order the timestamps of access units go back.
  bool backwards = false;
  uint32_t prev = 0;
  for (const auto& p : clip.video.payloads) {
    if (p.marker) {
      backwards |= p.timestamp < prev;
      prev = p.timestamp;
    }
    ASSERT_LE(p.size, 1400u);
  }
  EXPECT_TRUE(backwards);
}

TEST(DemocamProgramTest, FfmpegDecodesItsStream) {
  // Over TCP interleaved and over UDP with its sender reports; with
  // --tcp-only a UDP SETUP is refused.
  struct Case {
    std::string transport;
    std::vector<std::string> switches;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"tcp", {}, true},
      {"udp", {}, true},
      {"udp", {"--tcp-only"}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.transport + (tc.switches.empty() ? "" : " " + tc.switches[0]));
    testsupport::Process::Options o;
    o.argv = {(testsupport::BuildDir() / "democam").string(), "--port=0"};
    o.argv.insert(o.argv.end(), tc.switches.begin(), tc.switches.end());
    testsupport::Process cam(o);
    auto port = cam.WaitForStdout(std::regex("^[0-9]+$"), 10s);
    ASSERT_TRUE(port) << cam.Stderr();
    const std::string url = "rtsp://127.0.0.1:" + *port + "/stream";
    auto r = testsupport::Run("ffmpeg -nostdin -v error -rtsp_transport " + tc.transport + " -i " + url +
                              " -t 3 -f null - && ffprobe -v error -rtsp_transport " + tc.transport +
                              " -show_entries stream=codec_name,width,height,has_b_frames,sample_rate -of csv " + url);
    if (!tc.ok) {
      EXPECT_NE(r.status, 0) << r.output;
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.output;
    // Nothing but the stream lines: ffmpeg found no error in the RTP.
    EXPECT_EQ(r.output, "stream,h264,640,360,2\nstream,pcm_mulaw,8000\n");
  }
}

}  // namespace
}  // namespace democam
