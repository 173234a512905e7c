// How the process ends with several cameras: a fatal failure of one
// camera, or SIGTERM/SIGINT from outside, writes out every camera's open
// segment before the process goes.

#include <signal.h>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A segment cut off at the end shows as a file that is not whole TS
// packets (the muxer writes 4096-byte blocks) or that does not decode.
void ExpectFlushedSegment(const fs::path& dir, const Camera& camera) {
  SCOPED_TRACE(camera.Id());
  auto segments = Segments(dir, camera.Id());
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_TRUE(WholeTsPackets(segments[0]));
  EXPECT_TRUE(StartsWithPatPmtIdr(segments[0]));
  EXPECT_GT(VideoPackets(segments[0]).size(), 25u) << "less than a second of video";
  auto decoded = Decode({segments[0]});
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.output, "");
}

TEST(E2EShutdown, OneCameraFailsTheOthersSegmentIsWrittenOut) {
  testsupport::TempDir tmp;
  auto gate = Camera::Democam({"--path=/gate"});
  auto yard = Camera::Democam({"--path=/yard", "--camera-request=TEARDOWN@3000"});
  WriteCameraList(tmp.path(), CameraListYAML({{"gate", gate->Url()}, {"yard", yard->Url()}}));
  Recorder rec(tmp.path());
  ASSERT_TRUE(rec.Wait(30s).has_value()) << rec.Stderr();
  EXPECT_EQ(rec.Wait(0s), 2);
  EXPECT_EQ(rec.PanicText(), "unhandled method: TEARDOWN");
  EXPECT_EQ(rec.MessagesWith("got TEARDOWN request from server:").size(), 1u) << rec.Stderr();
  ExpectFlushedSegment(tmp.path(), *gate);
  ExpectFlushedSegment(tmp.path(), *yard);
}

class E2ESignal : public testing::TestWithParam<int> {};

TEST_P(E2ESignal, EverySegmentIsWrittenOutAndTheSignalEndsTheProcess) {
  const int sig = GetParam();
  testsupport::TempDir tmp;
  auto gate = Camera::Democam({"--path=/gate"});
  auto yard = Camera::Democam({"--path=/yard", "--no-audio"});
  WriteCameraList(tmp.path(), CameraListYAML({{"gate", gate->Url()}, {"yard", yard->Url()}}));
  Recorder rec(tmp.path());
  ASSERT_TRUE(rec.WaitForLines({"^Start recording$", "^Start recording$"}, 15s));
  // Listed in the playlists: a few seconds of video each.
  for (const Camera* camera : {gate.get(), yard.get()}) {
    auto segments = WaitForSegments(tmp.path(), camera->Id(), 1, 5s);
    ASSERT_EQ(segments.size(), 1u);
    ASSERT_TRUE(WaitForVideo(segments[0], 10s));
  }
  rec.Signal(sig);
  // The status a shell shows for a process the signal ended.
  EXPECT_EQ(rec.Wait(10s), 128 + sig) << rec.Stderr();
  EXPECT_EQ(rec.PanicText(), "");
  ExpectFlushedSegment(tmp.path(), *gate);
  ExpectFlushedSegment(tmp.path(), *yard);
}

INSTANTIATE_TEST_SUITE_P(Signals, E2ESignal, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
}  // namespace e2e
