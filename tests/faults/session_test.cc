// The camera closing its connection at each step of the exchange: the
// text and status the recorder ends with, and what is left of the first
// segment. democam answers OPTIONS, DESCRIBE, two SETUPs (video, audio)
// and PLAY in that order; the proxy closes after one of those answers or
// in the middle of the media.

#include <regex>

#include "tests/faults/faults.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

enum class Left {
  kNothing,  // the session failed before it opened a segment
  kEmpty,    // the first segment was opened; nothing reached it
  kVideo,    // the first segment holds the video received until the end
};

struct CloseCase {
  const char* name;
  int after_response;  // 0: close before the video packet at_packet instead
  int at_packet;
  int status;
  std::string last_line;  // the last log message, a regular expression
  Left left;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

const char kClosed[] = "connection closed by the camera";

const CloseCase kCases[] = {
    {"AfterOptions", 1, 0, 2, std::string("^panic: medias not found: ") + kClosed + "$", Left::kNothing},
    {"AfterDescribe", 2, 0, 2, std::string("^panic: ") + kClosed + "$", Left::kEmpty},
    {"AfterFirstSetup", 3, 0, 2, std::string("^panic: ") + kClosed + "$", Left::kEmpty},
    {"AfterSecondSetup", 4, 0, 1, std::string("^Ошибка запуска воспроизведения: ") + kClosed + "$", Left::kEmpty},
    {"AfterPlay", 5, 0, 2, std::string("^panic: ") + kClosed + "$", Left::kEmpty},
    {"WhileRecording", 0, 150, 2, std::string("^panic: ") + kClosed + "$", Left::kVideo},
};

class CameraCloses : public testing::TestWithParam<CloseCase> {};

TEST_P(CameraCloses, EndsWithTheConnectionsErrorAndKeepsTheSegment) {
  const CloseCase& c = GetParam();
  testsupport::TempDir tmp;
  Script script;
  script.fault = Fault::kClose;
  script.close_after_response = c.after_response;
  script.at_packet = c.at_packet;
  ProxiedCamera cam({}, script);
  e2e::WriteCameraList(tmp.path(), e2e::CameraListYAML({{"gate", cam.Url()}}));
  e2e::Recorder rec(tmp.path());

  ASSERT_TRUE(rec.Wait(30s).has_value()) << "faults applied: " << cam.proxy->faults_done() << "\n" << rec.Stderr();
  EXPECT_EQ(rec.Wait(0s), c.status) << rec.Stderr();
  EXPECT_EQ(cam.proxy->faults_done(), 1);
  auto messages = rec.Messages();
  // Standard error ends with the panic's stack trace; the line that tells
  // why comes before it.
  auto last = std::find_if(messages.rbegin(), messages.rend(), [](const std::string& m) {
    return m.rfind("panic: ", 0) == 0 || m.rfind("Ошибка", 0) == 0;
  });
  ASSERT_NE(last, messages.rend()) << rec.Stderr();
  EXPECT_TRUE(std::regex_search(*last, std::regex(c.last_line))) << rec.Stderr();
  if (c.status == 1) {
    EXPECT_EQ(messages.back(), *last) << "the play failure ends the process at once";
  }

  auto segments = e2e::Segments(tmp.path(), cam.Id());
  switch (c.left) {
    case Left::kNothing:
      EXPECT_TRUE(segments.empty());
      break;
    case Left::kEmpty:
      ASSERT_EQ(segments.size(), 1u);
      EXPECT_EQ(fs::file_size(segments[0]), 0u);
      break;
    case Left::kVideo:
      // Flushed at the end: what the buffer held is there, cut after a
      // whole access unit.
      ASSERT_EQ(segments.size(), 1u);
      EXPECT_TRUE(e2e::StartsWithPatPmtIdr(segments[0]));
      EXPECT_GT(e2e::VideoPackets(segments[0]).size(), 25u);
      ExpectCleanSegments(segments);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, CameraCloses, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faults
