// A hostile camera beside a good one in the same recorder, for a minute:
// it sends 64 OPTIONS requests before every video packet (some 3000 a
// second) while it reads 10 KB of answers a second, and
// packets of a payload type its description does not list, before every
// video packet. The answers it does not read are dropped at the outgoing
// queue's bound instead of piling up, its log lines come one a second per
// kind, and the good camera records every frame.

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "tests/faults/faults.h"
#include "tests/platform/mpegts/ts_reader.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kFrame = 3600;  // democam's 25 fps
// The recorder with two cameras stays below this resident size through
// the whole minute (about 13 MB measured), and grows by less than
// kMaxGrowthKiB from its tenth second to its last: without the bound the
// unread answers alone piled up at about 13 MB a minute under this flood.
constexpr size_t kMaxRssKiB = 64 * 1024;
constexpr size_t kMaxGrowthKiB = 4 * 1024;
// A line a second per kind at most, for a minute, over the recorder's own
// lines: without the limit this camera's lines were several MB a minute.
constexpr size_t kMaxLogBytes = 64 * 1024;

using tstest::Diff33;

size_t RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

TEST(Hostile, FloodingCameraIsBoundedWhileTheOtherRecordsEveryFrame) {
  testsupport::TempDir tmp;
  Script script;
  script.fault = Fault::kRequestFlood;
  script.at_packet = 50;
  script.size = 64;
  ProxiedCamera hostile({"--no-audio"}, script);
  auto good = e2e::Camera::Democam({"--no-audio", "--path=/good"});
  e2e::WriteCameraList(tmp.path(), e2e::CameraListYAML({{"hostile", hostile.Url()}, {"good", good->Url()}}));
  e2e::Recorder rec(tmp.path());
  ASSERT_TRUE(rec.WaitForLines({"^Start recording$", "^Start recording$"}, 15s));
  ASSERT_TRUE(WaitForFaults(*hostile.proxy, 1, 10s)) << rec.Stderr();

  size_t max_rss = 0;
  size_t rss_at_10s = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 60s) {
    ASSERT_FALSE(rec.Wait(1s).has_value()) << rec.Stderr();
    const size_t rss = RssKiB(rec.pid());
    max_rss = std::max(max_rss, rss);
    if (rss_at_10s == 0 && std::chrono::steady_clock::now() - start >= 10s) rss_at_10s = rss;
    ASSERT_LT(max_rss, kMaxRssKiB)
        << "after "
        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() << " s";
  }
  const size_t rss_at_end = RssKiB(rec.pid());
  EXPECT_LT(rss_at_end, rss_at_10s + kMaxGrowthKiB) << rss_at_10s << " KiB at 10 s";
  rec.Signal(SIGTERM);
  ASSERT_EQ(rec.Wait(10s), 128 + SIGTERM) << rec.Stderr();
  EXPECT_EQ(rec.PanicText(), "");
  std::cout << "largest resident size " << max_rss << " KiB, log " << rec.Stderr().size() << " bytes\n";

  // The hostile camera was heard, and limited: its answers dropped with a
  // line a second, its packets of the unknown payload type likewise.
  const auto dropped = rec.MessagesWith("answer to the camera's OPTIONS dropped: the outgoing queue holds 8 entries");
  EXPECT_GE(dropped.size(), 1u) << rec.Stderr().substr(0, 4000);
  EXPECT_LE(dropped.size(), 70u);
  const auto unknown = rec.MessagesWith("received RTP packet with unknown payload type: 99");
  EXPECT_GE(unknown.size(), 30u);
  EXPECT_LE(unknown.size(), 70u);
  const std::regex counted(R"(\((\d+) more in the last second\)$)");
  size_t left_out = 0;
  for (const std::string& line : unknown) {
    std::smatch m;
    if (std::regex_search(line, m, counted)) left_out += std::stoul(m[1]);
  }
  // At least one a frame, each one counted.
  EXPECT_GT(left_out, 50u * 25) << "the flood was not a flood";
  EXPECT_LT(rec.Stderr().size(), kMaxLogBytes);

  // The good camera: every frame from its first picture to its last, in
  // both segments of the minute, a frame apart.
  auto segments = e2e::Segments(tmp.path(), "good");
  ASSERT_GE(segments.size(), 2u);
  std::vector<int64_t> pts;
  for (const auto& segment : segments) {
    std::string text = testsupport::ReadFile(segment);
    tstest::Bytes data(text.begin(), text.end());
    std::vector<tstest::Packet> packets;
    std::vector<tstest::Pes> pes;
    ASSERT_EQ(tstest::ParsePackets(data, &packets), "");
    ASSERT_EQ(tstest::GatherPes(packets, 0x0100, &pes), "");
    for (const auto& p : pes) pts.push_back(p.pts);
  }
  ASSERT_FALSE(pts.empty());
  const int64_t first = pts[0];
  for (auto& p : pts) p = Diff33(p, first);
  std::sort(pts.begin(), pts.end());
  // The last picture or two may lack the B-frames presented before them,
  // cut off by the stop.
  for (size_t i = 1; i + 3 < pts.size(); ++i) {
    ASSERT_EQ(pts[i] - pts[i - 1], kFrame) << "picture " << i << " of " << pts.size();
  }
  EXPECT_GE(pts.size(), 60u * 25);
  ExpectCleanSegments(segments);
}

}  // namespace
}  // namespace faults
