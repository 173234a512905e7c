// The exposition as Prometheus reads it: every family announced, labels
// escaped, no password, and promtool's own check of the text.

#include "platform/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "tests/support/support.h"

namespace metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The value of the sample line that starts with `series ` ("name{labels}").
std::string Sample(const std::string& text, const std::string& series) {
  for (const std::string& line : testsupport::Lines(text)) {
    // The space after the series makes the match cover the whole name and label set, so a series
    // whose name merely begins the same way is passed over.
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  // Not a number on purpose of the callers: std::stod throws on it, so a missing series fails the
  // test instead of reading as 0.
  return "(absent)";
}

TEST(Metrics, CountsPerCameraWhatTheRecorderDid) {
  // Blocks are found again by id and keep their counts, so each test here uses ids of its own;
  // sharing one would break the exact totals.
  CameraMetrics& cam = ForCamera("metrics-counts");
  EXPECT_EQ(&cam, &ForCamera("metrics-counts"));  // one block per camera
  for (int i = 0; i < 5; ++i) cam.PacketReceived();
  cam.PacketsLost(3);
  // The two sizes add up to the 1692 bytes expected below, while the access unit count goes up by
  // one per call, to 2.
  cam.AccessUnitWritten(1316);
  cam.AccessUnitWritten(376);
  cam.SegmentOpened();
  cam.SetState(State::kRecording);
  cam.SetTransport(Transport::kTCP);
  cam.RequestAnswered("DESCRIBE", 401);
  cam.RequestAnswered("DESCRIBE", 200);
  cam.RequestAnswered("OPTIONS", 200);
  // Status 0 is expected to come out as the label value "none", not as "0".
  cam.RequestAnswered("GET_PARAMETER", 0);
  cam.RequestAnswered("OPTIONS", 200);

  std::string text = Exposition();
  const std::string l = "{camera=\"metrics-counts\"}";
  EXPECT_EQ(Sample(text, "kestrelvault_camera_rtp_packets_received_total" + l), "5");
  EXPECT_EQ(Sample(text, "kestrelvault_camera_rtp_packets_lost_total" + l), "3");
  EXPECT_EQ(Sample(text, "kestrelvault_camera_written_bytes_total" + l), "1692");
  EXPECT_EQ(Sample(text, "kestrelvault_camera_access_units_written_total" + l), "2");
  EXPECT_EQ(Sample(text, "kestrelvault_camera_segments_written_total" + l), "1");
  // A state that is not current is still written, with 0, so both samples must be present; the
  // transport family works the same way.
  EXPECT_EQ(Sample(text, "kestrelvault_camera_state{camera=\"metrics-counts\",state=\"recording\"}"), "1");
  EXPECT_EQ(Sample(text, "kestrelvault_camera_state{camera=\"metrics-counts\",state=\"starting\"}"), "0");
  EXPECT_EQ(Sample(text, "kestrelvault_camera_transport{camera=\"metrics-counts\",transport=\"tcp\"}"), "1");
  EXPECT_EQ(Sample(text, "kestrelvault_camera_transport{camera=\"metrics-counts\",transport=\"udp\"}"), "0");
  const std::string r = "kestrelvault_camera_rtsp_requests_total{camera=\"metrics-counts\",";
  EXPECT_EQ(Sample(text, r + "method=\"DESCRIBE\",status=\"200\"}"), "1");
  EXPECT_EQ(Sample(text, r + "method=\"DESCRIBE\",status=\"401\"}"), "1");
  EXPECT_EQ(Sample(text, r + "method=\"OPTIONS\",status=\"200\"}"), "2");
  EXPECT_EQ(Sample(text, r + "method=\"GET_PARAMETER\",status=\"none\"}"), "1");
  // Just written and just received: well under a second ago.
  double since_packet = std::stod(Sample(text, "kestrelvault_camera_seconds_since_last_packet" + l));
  double since_write = std::stod(Sample(text, "kestrelvault_camera_seconds_since_last_write" + l));
  EXPECT_LT(since_packet, 1.0);
  EXPECT_LT(since_write, 1.0);
  EXPECT_THAT(text, HasSubstr("kestrelvault_build_info{version=\""));
  // Unix time in seconds has ten digits from 2001 until 2286. The leading newline ties the match
  // to the start of a line.
  EXPECT_THAT(text, ::testing::ContainsRegex("\nprocess_start_time_seconds [0-9]{10}\\.[0-9]{3}\n"));
}

TEST(Metrics, ACameraThatNeverSentIsSilentSinceItsStart) {
  ForCamera("metrics-silent");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string text = Exposition();
  double since = std::stod(Sample(text, "kestrelvault_camera_seconds_since_last_packet{camera=\"metrics-silent\"}"));
  // The bound is well under the 50 ms slept, which leaves room for a coarse clock and for rounding
  // in the text.
  EXPECT_GE(since, 0.02);
  EXPECT_EQ(Sample(text, "kestrelvault_camera_state{camera=\"metrics-silent\",state=\"starting\"}"), "1");
}

TEST(Metrics, LabelsAreEscapedAndHoldNoPassword) {
  // A camera id cut from a URL without a path holds its user information.
  ForCamera("admin:s3cret@192.0.2.7");
  // Quote, backslash and newline each need an escape in a label value; a raw newline would cut the
  // sample line in two.
  ForCamera("we\"ird\\id\nx");
  std::string text = Exposition();
  // Searches the whole exposition, so the password may not turn up in any family, not just in the
  // one matched below.
  EXPECT_THAT(text, Not(HasSubstr("s3cret")));
  EXPECT_THAT(text, HasSubstr("{camera=\"admin:xxxxx@192.0.2.7\"}"));
  EXPECT_THAT(text, HasSubstr("{camera=\"we\\\"ird\\\\id\\nx\"}"));
  // Help text escapes backslash and newline but keeps the quote as it is, unlike label values.
  EXPECT_EQ(EscapeHelp("a\\b\nc\"d"), "a\\\\b\\nc\"d");
}

TEST(Metrics, EveryFamilyIsAnnouncedOnceBeforeItsSamples) {
  ForCamera("metrics-families");
  std::string text = Exposition();
  std::set<std::string> helped, typed, sampled;
  // The family announced by the latest HELP line. TYPE and sample lines must name it, so samples
  // of different families cannot be interleaved, and a sample ahead of the first HELP fails
  // against the empty name.
  std::string current;
  for (const std::string& line : testsupport::Lines(text)) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex("# HELP ([a-z_]+) .+"))) {
      // The insert reports false for a name already in the set, which catches a family announced
      // twice.
      EXPECT_TRUE(helped.insert(m[1]).second) << line;
      current = m[1];
    } else if (std::regex_match(line, m, std::regex("# TYPE ([a-z_]+) (counter|gauge)"))) {
      EXPECT_EQ(m[1], current) << line;
      EXPECT_TRUE(typed.insert(m[1]).second) << line;
      // Holds both ways: a counter must end in "_total" and a gauge must not.
      EXPECT_EQ(m[2] == "counter", current.ends_with("_total")) << line;
    } else {
      // The value may hold digits and dots only, so a negative number, an exponent or NaN fails
      // here. A new family whose name contains a digit would fail too.
      ASSERT_TRUE(std::regex_match(line, m, std::regex("([a-z_]+)(\\{.*\\})? [0-9.]+"))) << line;
      EXPECT_EQ(m[1], current) << line;
      sampled.insert(m[1]);
    }
  }
  EXPECT_EQ(helped, typed);
  // A lower bound, so adding families does not break the test.
  EXPECT_GE(helped.size(), 13u);
}

TEST(Metrics, PromtoolFindsNothingToSay) {
  if (testsupport::Run("command -v promtool").status != 0) GTEST_SKIP() << "promtool is needed";
  ForCamera("metrics-promtool").RequestAnswered("PLAY", 200);
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.path() / "metrics.txt", Exposition());
  auto r =
      testsupport::Run("promtool check metrics < " + testsupport::ShellQuote((tmp.path() / "metrics.txt").string()));
  EXPECT_EQ(r.status, 0) << r.output;
  // Checked besides the status, so a remark printed along with a zero exit status fails as well.
  EXPECT_EQ(r.output, "") << r.output;
}

// Under ThreadSanitizer: the packet path, the muxer and scrapes at once.
TEST(Metrics, CountsWhileScraped) {
  CameraMetrics& cam = ForCamera("metrics-threads");
  constexpr int kPackets = 20000;
  // This thread and the next raise the same counter, so an update lost between them would leave
  // the final count short of 40000.
  std::thread video([&] {
    for (int i = 0; i < kPackets; ++i) cam.PacketReceived();
  });
  std::thread audio([&] {
    for (int i = 0; i < kPackets; ++i) cam.PacketReceived();
  });
  std::thread muxer([&] {
    for (int i = 0; i < kPackets; ++i) cam.AccessUnitWritten(188);
  });
  uint64_t last = 0;
  for (int i = 0; i < 50; ++i) {
    uint64_t now = cam.Read(CoarseNowNs()).packets_received;
    // Expectations that carry on after a failure are needed while the threads run: an ASSERT would
    // return and destroy joinable threads, which ends the process.
    EXPECT_GE(now, last);  // monotonic
    last = now;
    (void)Exposition();
  }
  video.join();
  audio.join();
  muxer.join();
  // Read only after all three joins, when no writer is left, so the totals can be compared
  // exactly: 2 * 20000 packets and 188 * 20000 = 3760000 bytes.
  auto s = cam.Read(CoarseNowNs());
  EXPECT_EQ(s.packets_received, 2u * kPackets);
  EXPECT_EQ(s.bytes_written, 188u * kPackets);
}

}  // namespace
}  // namespace metrics
