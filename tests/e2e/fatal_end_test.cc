// How the process ends for one camera's failure: the last two lines name
// the camera and give the error, and no stack trace follows an error
// value; an exception escaping a camera's task is such a failure too.

#include <gtest/gtest.h>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The last two lines of standard error, the log line's date prefix taken off.
std::vector<std::string> LastTwoLines(const Recorder& rec) {
  std::vector<std::string> lines = testsupport::Lines(rec.Stderr());
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() < 2) return lines;
  return {StripLogPrefix(lines[lines.size() - 2]), lines.back()};
}

TEST(E2EFatalEnd, AnUnreachableCameraIsNamedAndNoTraceFollows) {
  testsupport::TempDir tmp;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(ClosedPort()) + "/gone";
  WriteCameraList(tmp.path(), CameraListYAML({{"gone", url}}));
  Recorder rec(tmp.path());
  ASSERT_TRUE(rec.Wait(20s).has_value()) << rec.Stderr();
  EXPECT_EQ(rec.Wait(0s), 2);
  const std::string err = rec.PanicText();
  ASSERT_EQ(err.rfind("medias not found: ", 0), 0u) << rec.Stderr();
  EXPECT_EQ(LastTwoLines(rec), (std::vector<std::string>{"camera gone: " + err, "panic: " + err})) << rec.Stderr();
}

// The rotation of one camera throws (a test-only seam makes its first
// rotation come after a second and throw inside its step, under the
// muxer's lock). The process ends naming that camera, and both cameras'
// segments are written out on the way: the lock was let go.
TEST(E2EFatalEnd, AnExceptionInARotationEndsTheProcessNamingTheCamera) {
  testsupport::TempDir tmp;
  auto gate = Camera::Democam({"--path=/gate", "--no-audio"});
  auto yard = Camera::Democam({"--path=/yard", "--no-audio"});
  WriteCameraList(tmp.path(), CameraListYAML({{"gate", gate->Url()}, {"yard", yard->Url()}}));
  RecorderOptions options;
  options.env["KESTRELVAULT_TEST_THROW_IN_ROTATION"] = "gate";
  Recorder rec(tmp.path(), options);
  ASSERT_TRUE(rec.WaitForLines({"^Start recording$", "^Start recording$"}, 15s));
  ASSERT_TRUE(rec.Wait(15s).has_value()) << rec.Stderr();
  EXPECT_EQ(rec.Wait(0s), 2);
  const std::string err = "uncaught std::runtime_error: rotation failure injected for a test";
  EXPECT_EQ(LastTwoLines(rec), (std::vector<std::string>{"camera gate: " + err, "panic: " + err})) << rec.Stderr();
  for (const char* id : {"gate", "yard"}) {
    SCOPED_TRACE(id);
    auto segments = Segments(tmp.path(), id);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_TRUE(WholeTsPackets(segments[0]));
    EXPECT_TRUE(StartsWithPatPmtIdr(segments[0]));
  }
}

}  // namespace
}  // namespace e2e
