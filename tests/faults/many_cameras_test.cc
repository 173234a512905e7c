// Fifty cameras, one of which dies while all record: the process ends
// with status 2 and the dead camera's error, and the segments of the other
// forty-nine are written out whole before it goes.

#include <thread>

#include "tests/faults/faults.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

TEST(ManyCameras, OneOfFiftyDiesTheOthersAreFlushed) {
  testsupport::TempDir tmp;
  // One democam serves every path under /cam; the one that dies runs
  // apart.
  auto healthy = e2e::Camera::Democam({"--path=/cam", "--threads=2"});
  auto doomed = e2e::Camera::Democam({"--path=/cam50"});
  std::vector<std::pair<std::string, std::string>> list;
  std::vector<std::string> ids;
  for (int i = 1; i < 50; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "cam%02d", i);
    ids.push_back(id);
    list.emplace_back(id, "rtsp://127.0.0.1:" + std::to_string(healthy->port()) + "/" + id);
  }
  list.emplace_back("cam50", doomed->Url());
  e2e::WriteCameraList(tmp.path(), e2e::CameraListYAML(list));
  e2e::Recorder rec(tmp.path());

  std::vector<std::string> started(50, "^Start recording$");
  ASSERT_TRUE(rec.WaitForLines(started, 20s));
  // A couple of seconds of video for every camera, most of it still in
  // the buffers.
  auto doomed_segments = e2e::WaitForSegments(tmp.path(), "cam50", 1, 5s);
  ASSERT_EQ(doomed_segments.size(), 1u);
  ASSERT_TRUE(WaitForSize(doomed_segments[0], 12 * 4096, 15s)) << rec.Stderr();
  doomed->Kill();

  ASSERT_TRUE(rec.Wait(20s).has_value()) << rec.Stderr();
  EXPECT_EQ(rec.Wait(0s), 2) << rec.Stderr();
  EXPECT_EQ(rec.PanicText(), "connection closed by the camera");
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto segments = e2e::Segments(tmp.path(), id);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_TRUE(e2e::StartsWithPatPmtIdr(segments[0]));
    EXPECT_GT(e2e::VideoPackets(segments[0]).size(), 25u) << "less than a second of video";
    ExpectCleanSegments(segments);
  }
}

}  // namespace
}  // namespace faults
