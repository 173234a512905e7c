// The recorder against democam and GStreamer's RTSP server, for each
// combination of tracks: the start lines in order, a first segment that
// opens with PAT, PMT and an IDR picture with its parameter sets, and
// playlists that list it.

#include <signal.h>

#include <regex>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

enum class Peer { kDemocam, kGstreamer };
enum class Transport { kTCP, kUDP };
enum class Audio { kNone, kPCMU, kPCMA };

struct Case {
  const char* name;
  Peer peer;
  Transport transport;  // the only lower transport the camera accepts
  Audio audio;
  bool audio_first;  // the audio media before the video media in the SDP
};

const Case kCases[] = {
    {"DemocamTcpPcmu", Peer::kDemocam, Transport::kTCP, Audio::kPCMU, false},
    {"DemocamTcpPcma", Peer::kDemocam, Transport::kTCP, Audio::kPCMA, false},
    {"DemocamTcpAudioFirst", Peer::kDemocam, Transport::kTCP, Audio::kPCMU, true},
    {"DemocamTcpVideoOnly", Peer::kDemocam, Transport::kTCP, Audio::kNone, false},
    {"GstreamerTcpPcmu", Peer::kGstreamer, Transport::kTCP, Audio::kPCMU, false},
    {"GstreamerTcpPcma", Peer::kGstreamer, Transport::kTCP, Audio::kPCMA, false},
    {"GstreamerTcpAudioFirst", Peer::kGstreamer, Transport::kTCP, Audio::kPCMU, true},
    {"GstreamerTcpVideoOnly", Peer::kGstreamer, Transport::kTCP, Audio::kNone, false},
    {"DemocamUdpPcmu", Peer::kDemocam, Transport::kUDP, Audio::kPCMU, false},
    {"DemocamUdpVideoOnly", Peer::kDemocam, Transport::kUDP, Audio::kNone, false},
    {"GstreamerUdpPcmu", Peer::kGstreamer, Transport::kUDP, Audio::kPCMU, false},
    {"GstreamerUdpPcma", Peer::kGstreamer, Transport::kUDP, Audio::kPCMA, false},
    {"GstreamerUdpAudioFirst", Peer::kGstreamer, Transport::kUDP, Audio::kPCMU, true},
    {"GstreamerUdpVideoOnly", Peer::kGstreamer, Transport::kUDP, Audio::kNone, false},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Why a row cannot run yet; empty when it can.
std::string SkipReason(const Case& c) {
  if (c.peer == Peer::kGstreamer && !Camera::GstreamerAvailable()) return "GStreamer's RTSP server is not installed";
  return "";
}

std::unique_ptr<Camera> StartCamera(const Case& c) {
  if (c.peer == Peer::kDemocam) {
    std::vector<std::string> switches;
    if (c.audio == Audio::kNone) switches.push_back("--no-audio");
    if (c.audio == Audio::kPCMA) switches.push_back("--audio=pcma");
    if (c.audio_first) switches.push_back("--audio-first");
    // The client asks for UDP first; a TCP row has the camera refuse it.
    if (c.transport == Transport::kTCP) switches.push_back("--tcp-only");
    return Camera::Democam(switches);
  }
  std::vector<std::string> switches = {std::string("--audio=") + (c.audio == Audio::kNone   ? "none"
                                                                  : c.audio == Audio::kPCMU ? "pcmu"
                                                                                            : "pcma"),
                                       std::string("--transport=") + (c.transport == Transport::kTCP ? "tcp" : "udp")};
  if (c.audio_first) switches.push_back("--audio-first");
  return Camera::Gstreamer(switches);
}

// The wait of "waiting for start recording: %v" in seconds: 1.5s, 750ms,
// 20µs and the like; negative when the text is none of these.
double WaitSeconds(const std::string& text) {
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(R"(^(\d+(?:\.\d+)?)(s|ms|µs|ns)$)"))) return -1;
  double v = std::stod(m[1].str());
  if (m[2] == "ms") return v / 1e3;
  if (m[2] == "µs") return v / 1e6;
  if (m[2] == "ns") return v / 1e9;
  return v;
}

class E2ERecording : public testing::TestWithParam<Case> {};

TEST_P(E2ERecording, FirstSegmentAndPlaylists) {
  const Case& c = GetParam();
  if (auto why = SkipReason(c); !why.empty()) GTEST_SKIP() << why;

  testsupport::TempDir tmp;
  auto camera = StartCamera(c);
  WriteCameraList(tmp.path(), CameraListYAML({{"yard", camera->Url()}}));
  const double lead = 3.0;
  RecorderOptions options;
  options.lead_seconds = lead;
  Recorder rec(tmp.path(), options);

  ASSERT_TRUE(rec.WaitForLines({"^start recording on camera: " + RegexEscape(camera->Url()) + "$",
                                "^waiting for start recording: ", "^Start recording$"},
                               20s));
  // The first segment fills; the playlists are written within a few
  // seconds, and list the segment once it is closed (here at the exit).
  const fs::path seg_dir = SegmentDir(tmp.path(), camera->Id());
  auto segments = WaitForSegments(tmp.path(), camera->Id(), 1, 5s);
  ASSERT_EQ(segments.size(), 1u);
  const std::string name = segments[0].filename().string();
  ASSERT_TRUE(WaitForVideo(segments[0], 10s));
  ASSERT_TRUE(WaitForPlaylist(seg_dir / "Media.m3u8", 10s));
  ASSERT_TRUE(WaitForPlaylistEntry(CameraDir(tmp.path(), camera->Id()) / "Master.m3u8", "./1280x720/Media.m3u8", 5s));
  rec.Signal(SIGTERM);
  ASSERT_EQ(rec.Wait(10s), 128 + SIGTERM) << rec.Stderr();

  // The wait ends on the minute boundary of the shifted clock, which the
  // first segment's name carries.
  auto waits = rec.MessagesWith("waiting for start recording: ");
  ASSERT_EQ(waits.size(), 1u);
  double wait = WaitSeconds(waits[0].substr(std::string("waiting for start recording: ").size()));
  EXPECT_GT(wait, 0) << waits[0];
  EXPECT_LE(wait, lead) << waits[0];
  auto named = SegmentTime(name);
  ASSERT_TRUE(named) << name;
  EXPECT_GE(*named, rec.boundary()) << name;
  EXPECT_LE(*named, rec.boundary() + 2s) << name;
  EXPECT_EQ(name.substr(name.find("_videoFragment_")), "_videoFragment_0.ts");

  // Every line is a log record (no panic), and the audio path logged no
  // error.
  for (const auto& line : testsupport::Lines(rec.Stderr())) EXPECT_TRUE(HasLogPrefix(line)) << line;
  EXPECT_TRUE(rec.MessagesWith("process G711 error").empty()) << rec.Stderr();
  EXPECT_TRUE(rec.MessagesWith("converting G711 to AAC frame").empty()) << rec.Stderr();
  if (c.transport == Transport::kUDP) {
    EXPECT_TRUE(rec.MessagesWith("switching to TCP").empty()) << rec.Stderr();
  }

  // Our reading of the bytes, then ffprobe's and ffmpeg's.
  EXPECT_TRUE(WholeTsPackets(segments[0]));
  EXPECT_TRUE(StartsWithPatPmtIdr(segments[0]));
  auto packets = VideoPackets(segments[0]);
  ASSERT_GT(packets.size(), 25u) << "less than a second of video";
  EXPECT_TRUE(packets[0].key);
  auto types = FirstVideoPacketNalTypes(segments[0]);
  auto at = [&](int type) { return std::find(types.begin(), types.end(), type) - types.begin(); };
  EXPECT_LT(at(7), at(5)) << "SPS after the IDR slice or missing";
  EXPECT_LT(at(8), at(5)) << "PPS after the IDR slice or missing";
  EXPECT_LT(at(5), static_cast<long>(types.size())) << "no IDR slice in the first packet";
  auto decoded = Decode({segments[0]});
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.output, "");

  EXPECT_EQ(PlaylistEntries(seg_dir / "Media.m3u8"), std::vector<std::string>{"./" + name});
  EXPECT_EQ(PlaylistEntries(CameraDir(tmp.path(), camera->Id()) / "Master.m3u8"),
            std::vector<std::string>{"./1280x720/Media.m3u8"});
}

INSTANTIATE_TEST_SUITE_P(Peers, E2ERecording, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
