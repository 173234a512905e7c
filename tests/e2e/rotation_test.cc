// A recording across two real rotations (a minute each, counted from PLAY):
// the segments follow on each other without a gap in the timestamps, each
// rotation is logged with the new path, and ffmpeg plays the whole
// recording through the master playlist.

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kFrame = 3600;  // democam's clip: 25 frames a second, 90 kHz

// The frames that ffmpeg decodes reading the master playlist for the
// first `seconds` of the recording; -1 and the output when it reports
// anything else. The media playlist has no end tag while the camera may
// still be recorded, so ffmpeg's HLS reader would wait for more segments
// at the end: -t ends the reading before that.
std::pair<int, std::string> FramesThroughMaster(const fs::path& master, double seconds) {
  char t[32];
  std::snprintf(t, sizeof t, "%.3f", seconds);
  auto r = testsupport::Run("timeout -s KILL 60 ffmpeg -nostdin -hide_banner -v error -live_start_index 0 -i " +
                            testsupport::ShellQuote(master.string()) + " -t " + t + " -map 0:v -f framecrc -");
  int frames = 0;
  for (const auto& line : testsupport::Lines(r.output)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("0,", 0) != 0) return {-1, r.output};
    ++frames;
  }
  return {r.status == 0 ? frames : -1, r.output};
}

TEST(E2ERotation, SegmentsFollowOnEachOtherAndPlayThroughTheMasterPlaylist) {
  testsupport::TempDir tmp;
  auto camera = Camera::Democam();
  WriteCameraList(tmp.path(), CameraListYAML({{"gate", camera->Url()}}));
  Recorder rec(tmp.path());
  ASSERT_TRUE(rec.WaitForLines({"^Start recording$", R"(^New file for recording created: .*_videoFragment_1\.ts$)",
                                R"(^New file for recording created: .*_videoFragment_2\.ts$)"},
                               150s));
  const fs::path seg_dir = SegmentDir(tmp.path(), camera->Id());
  auto segments = WaitForSegments(tmp.path(), camera->Id(), 3, 5s);
  ASSERT_EQ(segments.size(), 3u);
  // Listed once closed by the rotation; the last one at the exit.
  ASSERT_TRUE(WaitForPlaylistEntry(seg_dir / "Media.m3u8", "./" + segments[1].filename().string(), 10s));
  rec.Signal(SIGTERM);
  ASSERT_EQ(rec.Wait(10s), 128 + SIGTERM) << rec.Stderr();

  // Each rotation names the new segment's path; the names carry the time
  // of the rotation, a minute after the one before.
  auto created = rec.MessagesWith("New file for recording created:");
  ASSERT_EQ(created.size(), 2u);
  for (int n : {1, 2}) {
    EXPECT_EQ(created[n - 1], "New file for recording created: " + segments[n].string());
    auto t = SegmentTime(segments[n].filename().string());
    ASSERT_TRUE(t);
    EXPECT_GE(*t, rec.boundary() + n * 60s) << segments[n];
    EXPECT_LE(*t, rec.boundary() + n * 60s + 3s) << segments[n];
  }
  EXPECT_EQ(PlaylistEntries(seg_dir / "Media.m3u8"),
            (std::vector<std::string>{"./" + segments[0].filename().string(), "./" + segments[1].filename().string(),
                                      "./" + segments[2].filename().string()}));

  // Segment 0 starts with an IDR picture and decodes alone. The later
  // segments begin wherever the rotation fell, so each decodes after the
  // ones before it.
  EXPECT_TRUE(StartsWithPatPmtIdr(segments[0]));
  for (size_t n = 1; n <= segments.size(); ++n) {
    SCOPED_TRACE("segments 0 to " + std::to_string(n - 1));
    EXPECT_TRUE(WholeTsPackets(segments[n - 1]));
    auto decoded = Decode(std::vector<fs::path>(segments.begin(), segments.begin() + static_cast<long>(n)));
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.output, "");
  }

  // Timestamps run on across each cut: DTS one frame on from the last of
  // the segment before, and the PTS of both segments together are every
  // frame once, without a gap.
  std::vector<std::vector<VideoPacket>> packets;
  for (const auto& s : segments) packets.push_back(VideoPackets(s));
  ASSERT_GT(packets[0].size(), 55u * 25);
  ASSERT_GT(packets[1].size(), 55u * 25);
  for (size_t n = 1; n < segments.size(); ++n) {
    SCOPED_TRACE("cut before segment " + std::to_string(n));
    const auto& before = packets[n - 1];
    const auto& after = packets[n];
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().dts - before.back().dts, kFrame);
    std::vector<int64_t> pts;
    for (const auto* list : {&before, &after}) {
      for (const auto& p : *list) pts.push_back(p.pts);
    }
    std::sort(pts.begin(), pts.end());
    // The earliest frames of segment 0 wait for the first IDR; compare
    // from the frames around the cut.
    for (size_t i = pts.size() - after.size() - 100; i + 1 < pts.size() - 10; ++i) {
      ASSERT_EQ(pts[i + 1] - pts[i], kFrame) << "at PTS " << pts[i];
    }
  }
  for (const auto& list : packets) {
    for (size_t i = 1; i < list.size(); ++i) ASSERT_GE(list[i].dts, list[i - 1].dts);
  }

  // ffmpeg's HLS reader goes Master.m3u8 -> 1280x720/Media.m3u8 -> every
  // segment, across both cuts, up to the last second.
  size_t total_frames = 0;
  int64_t first_pts = packets.front().front().pts, last_pts = first_pts;
  for (const auto& list : packets) {
    total_frames += list.size();
    for (const auto& p : list) {
      first_pts = std::min(first_pts, p.pts);
      last_pts = std::max(last_pts, p.pts);
    }
  }
  const double seconds = static_cast<double>(last_pts - first_pts) / 90000 - 1;
  auto [frames, output] = FramesThroughMaster(CameraDir(tmp.path(), camera->Id()) / "Master.m3u8", seconds);
  EXPECT_GE(frames, static_cast<int>(total_frames) - 30) << output;
  EXPECT_LE(frames, static_cast<int>(total_frames)) << output;
}

}  // namespace
}  // namespace e2e
