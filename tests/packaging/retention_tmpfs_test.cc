// Retention on a small file system that a recorder is filling: passes of
// kestrelvault-retention keep the free-space floor, delete the oldest
// segments of all cameras first and never the one being written, while a
// player reads the live camera through the nginx site. And a live player
// whose playlist loses its head to retention keeps its place: every
// segment once, in order.

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.h"
#include "tests/packaging/nginx_site.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

namespace packaging_test {
namespace {

using namespace std::chrono_literals;
using testsupport::Run;
using testsupport::ShellQuote;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kFloor = 8 * kMiB;
constexpr size_t kFillerBytes = 256 * 1024;

uint64_t FreeBytes(const fs::path& path) {
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) return 0;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// A tmpfs of its own, so that "free space" is the test's alone.
class Tmpfs {
 public:
  explicit Tmpfs(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    mounted_ =
        Run("mount -t tmpfs -o size=" + size + ",mode=0755 kvtest " + ShellQuote(at.string()) + " 2>&1").status == 0;
  }
  ~Tmpfs() {
    if (mounted_ && Run("umount " + ShellQuote(at_.string())).status != 0) {
      Run("umount -l " + ShellQuote(at_.string()));
    }
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

std::string Stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H-%M-%S_%d-%m-%Y", &tm);
  return buf;
}

TEST(RetentionOnTmpfs, KeepsTheFloorWhileARecorderWritesAndAPlayerWatches) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root: skipped";
  if (!NginxAvailable()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it): skipped";
  testsupport::TempDir base;
  fs::path dir = base.path() / "rec";
  fs::path data = dir / "data";
  Tmpfs tmpfs(data, "32m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (no CAP_SYS_ADMIN in this container?): skipped";

  // Two cameras that stopped recording yesterday, their minutes
  // interleaved, filled to just above the floor: the recorder's first
  // seconds take the file system under it.
  std::time_t yesterday = std::time(nullptr) - 86400;
  std::vector<std::pair<std::time_t, fs::path>> fillers;
  for (int i = 0; FreeBytes(data) > kFloor + kFillerBytes + 64 * 1024; ++i) {
    std::string camera = i % 2 == 0 ? "old-a" : "old-b";
    std::time_t t = yesterday + i * 30;
    fs::path path = data / camera / "1280x720" / (Stamp(t) + "_videoFragment_" + std::to_string(i / 2) + ".ts");
    fs::create_directories(path.parent_path());
    testsupport::WriteFile(path, std::string(kFillerBytes, '\x47'));
    struct timeval times[2] = {{t, 0}, {t, 0}};
    utimes(path.c_str(), times);
    fillers.emplace_back(t, path);
  }
  ASSERT_GT(fillers.size(), 20u);

  auto camera = e2e::Camera::Democam();
  e2e::WriteCameraList(dir, e2e::CameraListYAML({{"live", camera->Url()}}));
  e2e::Recorder recorder(dir);
  ASSERT_EQ(e2e::WaitForSegments(dir, camera->Id(), 1, 20s).size(), 1u) << recorder.Stderr();
  fs::path master = e2e::CameraDir(dir, camera->Id()) / "Master.m3u8";
  fs::path media = e2e::SegmentDir(dir, camera->Id()) / "Media.m3u8";
  // Listed once its minute is complete.
  ASSERT_TRUE(e2e::WaitForPlaylistEntry(media, "./" + e2e::SegmentName(recorder.boundary(), 0), 90s));

  for (auto until = std::chrono::steady_clock::now() + 10s;
       !fs::exists(master) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(fs::exists(master));
  testsupport::TempDir viewer;
  NginxSite site(data, viewer.path());
  // A live player on the recording camera, through nginx, for the whole run.
  testsupport::Process player(testsupport::Process::Options{
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", site.Url("/data/" + camera->Id() + "/Master.m3u8"), "-c",
       "copy", "-f", "null", "-"},
      {},
      "",
      true});

  fs::path retention = testsupport::BuildDir() / "kestrelvault-retention";
  const std::string pass = ShellQuote(retention.string()) + " -tree " + ShellQuote(data.string()) +
                           " -min-free=" + std::to_string(kFloor) + " 2>&1";
  // The first pass also leaves its outcome for node_exporter's textfile
  // collector.
  fs::path metrics = base.path() / "retention.prom";
  testsupport::CommandResult first = testsupport::Run(pass + " -metrics-file=" + ShellQuote(metrics.string()));
  ASSERT_EQ(first.status, 0) << first.output;
  std::string prom = testsupport::ReadFile(metrics);
  const std::string labels = "{tree=\"" + data.string() + "\"} ";
  EXPECT_NE(prom.find("kestrelvault_retention_floor_bytes" + labels + std::to_string(kFloor) + "\n"), std::string::npos)
      << prom;
  EXPECT_NE(prom.find("kestrelvault_retention_free_bytes" + labels), std::string::npos) << prom;
  EXPECT_NE(prom.find("kestrelvault_retention_limits_met" + labels + "1\n"), std::string::npos) << prom;
  int passes_that_deleted = 0;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    testsupport::CommandResult r = testsupport::Run(pass);
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> lines = testsupport::Lines(r.output);
    ASSERT_EQ(lines.size(), 1u) << r.output;
    ASSERT_TRUE(std::regex_search(lines[0], std::regex("retention: [0-9]+ segments of 3 cameras; deleted ([0-9]+)")))
        << lines[0];
    if (lines[0].find("deleted 0 ") == std::string::npos) ++passes_that_deleted;
    EXPECT_EQ(lines[0].find("NOT met"), std::string::npos) << lines[0];
    // Right after a pass the floor holds (nothing reads the fillers, so
    // what was deleted is free at once).
    EXPECT_GE(FreeBytes(data), kFloor) << lines[0];
    std::this_thread::sleep_for(2s);
  }
  EXPECT_GE(passes_that_deleted, 2) << "the recorder should have pushed the file system under the floor again";

  // Oldest first across both cameras: what is left of the fillers is the
  // newest part of their one time order.
  std::sort(fillers.begin(), fillers.end());
  size_t first_left = fillers.size();
  for (size_t i = 0; i < fillers.size(); ++i) {
    if (fs::exists(fillers[i].second)) {
      first_left = i;
      break;
    }
  }
  ASSERT_GT(first_left, 0u) << "nothing was deleted";
  for (size_t i = first_left; i < fillers.size(); ++i) {
    EXPECT_TRUE(fs::exists(fillers[i].second)) << fillers[i].second << " deleted before an older one";
  }

  // The recording camera lost nothing: every segment it has made is there,
  // the open one included, and it is still recording without a failure.
  std::vector<fs::path> segments = e2e::Segments(dir, camera->Id());
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments.front().filename().string(), e2e::SegmentName(recorder.boundary(), 0));
  for (size_t i = 0; i < segments.size(); ++i) {
    EXPECT_TRUE(segments[i].filename().string().ends_with("_videoFragment_" + std::to_string(i) + ".ts"))
        << segments[i];
  }
  EXPECT_FALSE(recorder.Wait(0ms)) << recorder.Stderr();
  EXPECT_GT(fs::file_size(segments.back()), 0u);

  // The player met no error: nothing on its standard error, every request
  // it made answered.
  EXPECT_FALSE(player.Wait(0ms)) << player.Stdout();
  player.Signal(SIGINT);
  player.Wait(5s);
  EXPECT_EQ(player.Stdout(), "");
  std::string log = site.AccessLog();
  EXPECT_NE(log.find("GET /data/" + camera->Id() + "/Master.m3u8"), std::string::npos) << log;
  EXPECT_NE(log.find(".ts HTTP"), std::string::npos) << log;
  // ffmpeg asks for ranges: 206 is a success too.
  for (const std::string& line : testsupport::Lines(log)) {
    EXPECT_TRUE(line.rfind("200 ", 0) == 0 || line.rfind("206 ", 0) == 0) << line;
  }
}

// The (size, crc) of every video packet in ffmpeg's framecrc lines.
std::vector<std::string> FrameCrcPackets(const std::string& framecrc) {
  std::vector<std::string> packets;
  for (const std::string& line : testsupport::Lines(framecrc)) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, ',');) fields.push_back(f.substr(f.find_first_not_of(' ')));
    if (fields.size() >= 6 && fields[0] == "0") packets.push_back(fields[4] + "," + fields[5]);
  }
  return packets;
}

std::vector<std::string> SegmentPackets(const fs::path& segment) {
  // -copyinkf: a segment after a run's first begins inside a group of
  // pictures; the pictures before its first IDR picture are its packets
  // too.
  testsupport::CommandResult r = testsupport::Run("ffmpeg -nostdin -v quiet -i " + ShellQuote(segment.string()) +
                                                  " -map 0:v -c copy -copyinkf -f framecrc -");
  EXPECT_EQ(r.status, 0) << segment;
  return FrameCrcPackets(r.output);
}

std::string PlaylistText(const fs::path& playlist) {
  std::error_code ec;
  return fs::exists(playlist, ec) ? testsupport::ReadFile(playlist) : "";
}

// Waits until the playlist holds text.
bool WaitForPlaylistText(const fs::path& playlist, const std::string& text, std::chrono::seconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (PlaylistText(playlist).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// An earlier run of eight 3-second segments lies in the live camera's
// directory, named hours ago. A player reads the live playlist from its
// first segment and waits at its end for the recorder's first one while
// retention deletes the earlier run's oldest four, then the rest: the
// media sequence rises by four, then by four more, and the player, which
// finds its place by it, gets every segment once and in order to the
// recording's end. With the media sequence left at 0 it waited for
// segment number 8 of the shorter list and never got the recorder's.
TEST(RetentionWhileWatched, ALivePlayerKeepsItsPlaceAsTheHeadIsDeleted) {
  if (!NginxAvailable()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it): skipped";
  testsupport::TempDir base;
  fs::path dir = base.path() / "rec";
  fs::path data = dir / "data";
  auto camera = e2e::Camera::Democam();
  const fs::path segments = e2e::SegmentDir(dir, camera->Id());
  fs::create_directories(segments);

  testsupport::TempDir clip;
  testsupport::CommandResult made = testsupport::Run(
      "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 24 -c:v libx264 -g 25 "
      "-pix_fmt yuv420p -f hls -hls_time 3 -hls_list_size 0 -hls_segment_filename " +
      ShellQuote((clip.path() / "%d.ts").string()) + " " + ShellQuote((clip.path() / "clip.m3u8").string()) + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  const std::time_t now = std::time(nullptr);
  std::vector<fs::path> earlier;
  for (int i = 0; i < 8; ++i) {
    // Ages of 9.5 h down to 2.5 h: -max-age=6h takes the first four.
    const std::time_t t = now - (10 - i) * 3600 + 1800;
    fs::path path = segments / (Stamp(t) + "_videoFragment_" + std::to_string(i) + ".ts");
    fs::copy_file(clip.path() / (std::to_string(i) + ".ts"), path);
    struct timeval times[2] = {{t, 0}, {t, 0}};
    utimes(path.c_str(), times);
    earlier.push_back(path);
  }
  std::vector<std::vector<std::string>> expected;
  for (const fs::path& p : earlier) expected.push_back(SegmentPackets(p));
  ASSERT_EQ(expected.front().size(), 75u);

  e2e::WriteCameraList(dir, e2e::CameraListYAML({{"live", camera->Url()}}));
  e2e::Recorder recorder(dir);
  const fs::path media = segments / "Media.m3u8";
  const std::string first = e2e::SegmentName(recorder.boundary(), 0);
  ASSERT_TRUE(e2e::WaitForPlaylistEntry(media, "./" + earlier.back().filename().string(), 30s)) << recorder.Stderr();
  const std::string before = PlaylistText(media);
  ASSERT_NE(before.find("#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:60\n"), std::string::npos) << before;

  testsupport::TempDir viewer;
  NginxSite site(data, viewer.path());
  testsupport::Process player(
      testsupport::Process::Options{{"/usr/bin/ffmpeg", "-nostdin", "-v", "warning", "-live_start_index", "0", "-i",
                                     site.Url("/data/" + camera->Id() + "/1280x720/Media.m3u8"), "-map", "0:v", "-c",
                                     "copy", "-flush_packets", "1", "-f", "framecrc", "-"},
                                    {},
                                    "",
                                    false});
  // The player is at the end of the list: the earlier run read (bar the
  // last packets, which ffmpeg holds until more come), waiting for the
  // recorder's first segment, which is being written.
  const size_t earlier_packets = 8 * 75 - 2;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       FrameCrcPackets(player.Stdout()).size() < earlier_packets && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(FrameCrcPackets(player.Stdout()).size(), earlier_packets) << player.Stderr();

  fs::path retention = testsupport::BuildDir() / "kestrelvault-retention";
  auto pass = [&](const std::string& age) {
    testsupport::CommandResult r = testsupport::Run(ShellQuote(retention.string()) + " -tree " +
                                                    ShellQuote(data.string()) + " -max-age=" + age + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  };
  std::string out = pass("6h");
  EXPECT_NE(out.find("deleted 4 "), std::string::npos) << out;
  ASSERT_TRUE(WaitForPlaylistText(media, "#EXT-X-MEDIA-SEQUENCE:4\n#EXT-X-TARGETDURATION:60\n", 15s))
      << PlaylistText(media);
  EXPECT_EQ(e2e::PlaylistEntries(media).front(), "./" + earlier[4].filename().string());
  // The player reloads the playlist meanwhile (every few seconds).
  std::this_thread::sleep_for(4s);
  out = pass("1h");
  EXPECT_NE(out.find("deleted 4 "), std::string::npos) << out;
  // Emptied, the playlist keeps its target duration.
  ASSERT_TRUE(WaitForPlaylistText(media, "#EXT-X-MEDIA-SEQUENCE:8\n#EXT-X-TARGETDURATION:60\n", 15s))
      << PlaylistText(media);
  EXPECT_TRUE(e2e::PlaylistEntries(media).empty());
  std::this_thread::sleep_for(4s);

  // The recorder's last pass lists its first segment, after a
  // discontinuity, and ends the list.
  recorder.Signal(SIGTERM);
  ASSERT_TRUE(recorder.Wait(20s)) << recorder.Stderr();
  const std::string ended = PlaylistText(media);
  EXPECT_NE(ended.find("#EXT-X-MEDIA-SEQUENCE:8\n#EXT-X-DISCONTINUITY-SEQUENCE:1\n"), std::string::npos) << ended;
  EXPECT_TRUE(ended.ends_with("#EXT-X-ENDLIST\n")) << ended;
  const std::vector<std::string> recorded = e2e::PlaylistEntries(media);
  ASSERT_EQ(recorded, std::vector<std::string>{"./" + first}) << ended;
  for (const std::string& uri : recorded) expected.push_back(SegmentPackets(segments / uri.substr(2)));

  ASSERT_TRUE(player.Wait(30s)) << "the player did not reach the end of the recording\n" << player.Stderr();
  std::vector<std::string> want;
  for (const auto& seg : expected) want.insert(want.end(), seg.begin(), seg.end());
  const std::vector<std::string> got = FrameCrcPackets(player.Stdout());
  EXPECT_EQ(got.size(), want.size()) << player.Stderr();
  EXPECT_TRUE(got == want) << "the player's packets are not every segment's once, in order\n" << player.Stderr();
  EXPECT_EQ(player.Stderr().find("expired"), std::string::npos) << player.Stderr();
}

}  // namespace
}  // namespace packaging_test
