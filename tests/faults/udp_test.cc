// Media over UDP that a network or a camera spoils: loss, reordering and
// duplicates; datagrams too big to read; packets of a payload type the
// camera never announced. Recording goes on through all of them, and what
// was recorded decodes.

#include <signal.h>

#include <regex>

#include "tests/faults/faults.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

struct UdpCase {
  const char* name;
  std::vector<std::string> democam;
  // A log message that must show (a regular expression); empty: none.
  std::string line;
  // Every video packet arrives: no "lost" line.
  bool nothing_lost;
  // ffmpeg decodes the segment without a word; else only its exit status
  // counts, the pictures whose slices were lost reported.
  bool clean;
};

void PrintTo(const UdpCase& c, std::ostream* os) { *os << c.name; }

const UdpCase kCases[] = {
    // Reordered by one place and repeated: the reorder window puts them
    // back and drops the copies, so nothing is missing.
    {"ReorderedAndDuplicated", {"--reorder-every=7", "--duplicate-every=11"}, "", true, true},
    // Five percent loss on top: gaps reported, the units they cut dropped.
    {"FivePercentLossReorderedAndDuplicated",
     {"--drop-every=20", "--reorder-every=7", "--duplicate-every=11"},
     "^\\d+ RTP packets? lost$",
     false,
     false},
    {"DatagramTooBig", {"--oversize-rtp=1500"}, "^RTP packet is too big to be read with UDP$", true, true},
    {"UnknownPayloadType",
     {"--unknown-payload-type=100"},
     "^received RTP packet with unknown payload type: 100$",
     true,
     true},
};

class UdpFault : public testing::TestWithParam<UdpCase> {};

TEST_P(UdpFault, RecordingGoesOn) {
  const UdpCase& c = GetParam();
  testsupport::TempDir tmp;
  auto switches = c.democam;
  switches.push_back("--no-audio");
  auto camera = e2e::Camera::Democam(switches);
  e2e::WriteCameraList(tmp.path(), e2e::CameraListYAML({{"gate", camera->Url()}}));
  e2e::Recorder rec(tmp.path());
  ASSERT_TRUE(rec.WaitForLines({"^Start recording$"}, 15s));
  auto segments = e2e::WaitForSegments(tmp.path(), camera->Id(), 1, 5s);
  ASSERT_EQ(segments.size(), 1u);
  // Some ten seconds of video (the clip runs at about 19 kB/s).
  EXPECT_TRUE(WaitForSize(segments[0], 48 * 4096, 30s)) << rec.Stderr();
  ASSERT_FALSE(rec.Wait(0s).has_value()) << rec.Stderr();
  rec.Signal(SIGTERM);
  ASSERT_EQ(rec.Wait(10s), 128 + SIGTERM) << rec.Stderr();

  EXPECT_TRUE(rec.MessagesWith("switching to TCP").empty()) << "the media came over UDP\n" << rec.Stderr();
  if (!c.line.empty()) {
    EXPECT_TRUE(rec.WaitForLines({c.line}, 0s));
  }
  if (c.nothing_lost) {
    EXPECT_TRUE(rec.MessagesWith(" lost").empty()) << rec.Stderr();
  }
  EXPECT_TRUE(e2e::StartsWithPatPmtIdr(segments[0]));
  if (c.clean) {
    ExpectCleanSegments(segments);
  } else {
    EXPECT_TRUE(e2e::WholeTsPackets(segments[0]));
    auto decoded = e2e::Decode(segments);
    EXPECT_EQ(decoded.status, 0) << decoded.output;
    // What the loss spoils is pictures, not the file: read without
    // decoding, the stream has no gap, no broken packet and no timestamp
    // out of order.
    auto copied = testsupport::Run("ffmpeg -nostdin -hide_banner -v error -i " +
                                   testsupport::ShellQuote(segments[0].string()) + " -map 0:v -c copy -f null -");
    EXPECT_EQ(copied.status, 0);
    EXPECT_EQ(copied.output, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Udp, UdpFault, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<UdpCase>& info) { return std::string(info.param.name); });

// Random datagrams on the video RTP and RTCP ports, from the ports the
// recorder knows as the camera's (the fault proxy relays the media): each
// is dropped with the parser's error, and recording goes on.
class UdpGarbage : public testing::TestWithParam<Fault> {};

// What the parser says of a datagram whose first two bits are not 2.
std::string BadVersionLine(Fault fault) {
  return fault == Fault::kGarbageRtp ? "RTP packet has a version other than 2"
                                     : "RTCP packet has a version other than 2";
}

TEST_P(UdpGarbage, DroppedAndRecordingGoesOn) {
  testsupport::TempDir tmp;
  Script script;
  script.udp = true;
  script.fault = GetParam();
  script.at_packet = 30;
  script.repeat_every = 10;
  script.size = 200;
  ProxiedCamera cam({"--no-audio"}, script);
  e2e::WriteCameraList(tmp.path(), e2e::CameraListYAML({{"gate", cam.Url()}}));
  e2e::Recorder rec(tmp.path());
  ASSERT_TRUE(rec.WaitForLines({"^Start recording$"}, 15s));
  ASSERT_TRUE(WaitForFaults(*cam.proxy, 20, 20s)) << rec.Stderr();
  auto segments = e2e::WaitForSegments(tmp.path(), cam.Id(), 1, 5s);
  ASSERT_EQ(segments.size(), 1u);
  std::error_code ec;
  EXPECT_TRUE(WaitForSize(segments[0], fs::file_size(segments[0], ec) + 4 * 4096, 20s)) << rec.Stderr();
  ASSERT_FALSE(rec.Wait(0s).has_value()) << rec.Stderr();
  rec.Signal(SIGTERM);
  ASSERT_EQ(rec.Wait(10s), 128 + SIGTERM) << rec.Stderr();
  EXPECT_TRUE(rec.MessagesWith("switching to TCP").empty()) << "the media came over UDP\n" << rec.Stderr();
  EXPECT_TRUE(rec.MessagesWith(" lost").empty()) << rec.Stderr();
  EXPECT_FALSE(rec.MessagesWith(BadVersionLine(GetParam())).empty()) << rec.Stderr();
  EXPECT_TRUE(e2e::StartsWithPatPmtIdr(segments[0]));
  ExpectCleanSegments(segments);
}

INSTANTIATE_TEST_SUITE_P(Ports, UdpGarbage, testing::Values(Fault::kGarbageRtp, Fault::kGarbageRtcp),
                         [](const testing::TestParamInfo<Fault>& info) {
                           return std::string(info.param == Fault::kGarbageRtp ? "Rtp" : "Rtcp");
                         });

}  // namespace
}  // namespace faults
