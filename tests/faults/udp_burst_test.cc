// Cameras that send much at once over UDP: the group of pictures they hold,
// on PLAY (democam --burst-on-play; GStreamer's RTSP server with one shared
// media, whose queue fills between DESCRIBE and the recorder's PLAY at the
// minute), and IDR pictures of 2 MB (democam --idr-burst). One camera and
// twenty: every access unit from the first IDR picture on is in the
// segment, and none is reported lost.

#include <signal.h>

#include <algorithm>

#include "platform/rtsp/client.h"
#include "tests/faults/faults.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

enum class Peer { kDemocam, kGstreamer };

struct BurstCase {
  const char* name;
  Peer peer;
  std::vector<std::string> switches;
  int cameras;
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

const BurstCase kCases[] = {
    {"DemocamBurstOnPlay", Peer::kDemocam, {"--burst-on-play", "--rtp-info"}, 1},
    {"DemocamIdrBurst", Peer::kDemocam, {"--idr-burst=2097152", "--rtp-info"}, 1},
    {"DemocamBothTwentyCameras", Peer::kDemocam, {"--burst-on-play", "--idr-burst=2097152", "--rtp-info", "--threads=2"}, 20},
    {"GstreamerSharedMedia", Peer::kGstreamer, {"--audio=pcmu"}, 1},
    {"GstreamerSharedMediaTwentyCameras", Peer::kGstreamer, {"--audio=pcmu"}, 20},
};

class UdpBurst : public testing::TestWithParam<BurstCase> {
 protected:
  // A 1280x720 4.7 Mbit/s clip for GStreamer (the bundled one is a
  // twentieth of that), made once.
  static void SetUpTestSuite() {
    clip_ = std::make_unique<testsupport::TempDir>();
    auto r = testsupport::Run(
        "bash " + testsupport::ShellQuote((testsupport::SourceDir() / "bench/compare/make_clip.sh").string()) + " " +
        testsupport::ShellQuote(clip_->path().string()) + " 4 4700 1280x720");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  static void TearDownTestSuite() { clip_.reset(); }

  static std::unique_ptr<testsupport::TempDir> clip_;
};

std::unique_ptr<testsupport::TempDir> UdpBurst::clip_;

TEST_P(UdpBurst, EveryAccessUnitIsRecorded) {
  const BurstCase& c = GetParam();
  const int asked = rtsp::ClientSettings{}.udp_read_buffer_size;
  if (rtsp::GrantedUdpReceiveBuffer(asked) < asked) {
    GTEST_SKIP() << "net.core.rmem_max allows less than the " << asked << " bytes each port asks for";
  }
  if (KV_SANITIZED && c.cameras > 1) GTEST_SKIP() << "twenty cameras in real time: the normal build only";
  if (c.peer == Peer::kGstreamer && !e2e::Camera::GstreamerAvailable()) GTEST_SKIP() << "no GStreamer RTSP server";

  testsupport::TempDir tmp;
  std::unique_ptr<e2e::Camera> camera;
  std::vector<std::pair<std::string, std::string>> list;
  std::vector<std::string> ids;
  if (c.peer == Peer::kDemocam) {
    auto switches = c.switches;
    switches.push_back("--path=/cam");
    camera = e2e::Camera::Democam(switches);
    for (int i = 1; i <= c.cameras; ++i) {
      ids.push_back("cam" + std::to_string(i));
      list.emplace_back(ids.back(), "rtsp://127.0.0.1:" + std::to_string(camera->port()) + "/" + ids.back());
    }
  } else {
    auto switches = c.switches;
    switches.push_back("--clip=" + clip_->path().string());
    camera = e2e::Camera::Gstreamer(switches);
    // Every camera a client of the one media, told apart by the query.
    for (int i = 1; i <= c.cameras; ++i) {
      ids.push_back("test?cam=" + std::to_string(i));
      list.emplace_back("cam" + std::to_string(i), camera->Url() + "?cam=" + std::to_string(i));
    }
  }
  e2e::WriteCameraList(tmp.path(), e2e::CameraListYAML(list));
  e2e::Recorder rec(tmp.path());
  std::vector<std::string> started(static_cast<size_t>(c.cameras), "^Start recording$");
  ASSERT_TRUE(rec.WaitForLines(started, 20s)) << rec.Stderr();
  // Two IDR pictures after the start, and the burst behind.
  std::this_thread::sleep_for(5s);
  ASSERT_FALSE(rec.Wait(0s).has_value()) << rec.Stderr();
  rec.Signal(SIGTERM);
  ASSERT_EQ(rec.Wait(20s), 128 + SIGTERM) << rec.Stderr();

  EXPECT_TRUE(rec.MessagesWith(" lost").empty()) << rec.Stderr();
  EXPECT_TRUE(rec.MessagesWith("switching to TCP").empty()) << "the media came over UDP\n" << rec.Stderr();
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto segments = e2e::Segments(tmp.path(), id);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_TRUE(e2e::StartsWithPatPmtIdr(segments[0]));
    // From the first IDR picture on, one access unit every 3600 ticks
    // (25 fps), none missing; the last few may still have been on their
    // way in decode order when the recorder stopped.
    std::vector<int64_t> pts;
    for (const auto& p : e2e::VideoPackets(segments[0])) pts.push_back(p.pts);
    std::sort(pts.begin(), pts.end());
    ASSERT_GT(pts.size(), 25u * 4);
    size_t holes = 0;
    for (size_t i = 1; i + 4 < pts.size(); ++i) {
      if (pts[i] - pts[i - 1] != 3600) ++holes;
    }
    EXPECT_EQ(holes, 0u) << pts.size() << " access units";
    ExpectCleanSegments(segments);
  }
}

INSTANTIATE_TEST_SUITE_P(Bursts, UdpBurst, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<BurstCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faults
