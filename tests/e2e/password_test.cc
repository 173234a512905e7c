// A camera password in the camera list reaches the camera and nothing
// else: not the log, not a panic text, not standard output, not a file
// name of the recording tree.

#include <signal.h>

#include <regex>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "Qv7Zk3rTw9";
// Its two halves, each as secret as the whole.
constexpr const char* kPasswordHead = "Qv7Zk";
constexpr const char* kPasswordTail = "3rTw9";
// A password with characters a URL must escape, and its escaped form.
constexpr const char* kOddPassword = "p@ss/Qv7:w";
constexpr const char* kOddPasswordEscaped = "p%40ss%2FQv7%3Aw";

enum class Peer { kNone, kDemocam, kGstreamer };

struct Case {
  const char* name;
  Peer peer;
  std::vector<std::string> switches;  // the camera's
  // The camera list's URL; PORT stands for the camera's port, CLOSED for
  // a port nothing listens on.
  std::string url;
  // Records until SIGTERM (status 143) when set; else the status it ends
  // with by itself.
  bool records;
  int status;
  std::string panic;  // when it ends by itself
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kAuth = std::string("--password=") + kPassword;

const Case kCases[] = {
    // Digest, then a request the client refuses: the panic and the
    // TEARDOWN line, which shows the camera's request.
    {"DemocamDigestThenTeardown",
     Peer::kDemocam,
     {"--auth=digest", "--user=admin", kAuth, "--camera-request=TEARDOWN@1500"},
     std::string("rtsp://admin:") + kPassword + "@127.0.0.1:PORT/stream",
     false,
     2,
     "unhandled method: TEARDOWN"},
    {"DemocamBasic",
     Peer::kDemocam,
     {"--auth=basic", "--user=admin", kAuth},
     std::string("rtsp://admin:") + kPassword + "@127.0.0.1:PORT/stream",
     true,
     0,
     ""},
    {"DemocamEscapedPassword",
     Peer::kDemocam,
     {"--auth=digest-sha256", "--user=admin", std::string("--password=") + kOddPassword},
     std::string("rtsp://admin:") + kOddPasswordEscaped + "@127.0.0.1:PORT/stream",
     true,
     0,
     ""},
    {"GstreamerDigest",
     Peer::kGstreamer,
     {"--auth=digest", "--user=admin", kAuth},
     std::string("rtsp://admin:") + kPassword + "@127.0.0.1:PORT/test",
     true,
     0,
     ""},
    {"WrongPassword",
     Peer::kDemocam,
     {"--auth=digest", "--user=admin", "--password=another"},
     std::string("rtsp://admin:") + kPassword + "@127.0.0.1:PORT/stream",
     false,
     2,
     "medias not found: bad status code: 401 (Unauthorized)"},
    {"Unreachable",
     Peer::kNone,
     {},
     std::string("rtsp://admin:") + kPassword + "@127.0.0.1:CLOSED/stream",
     false,
     2,
     "medias not found: dial tcp 127.0.0.1:CLOSED: connection refused"},
    // The parser's error quotes the URL.
    {"BadPort", Peer::kNone, {}, std::string("rtsp://admin:") + kPassword + "@127.0.0.1:99999/stream", false, 2, ""},
    {"NotRtsp", Peer::kNone, {}, std::string("http://admin:") + kPassword + "@127.0.0.1:80/stream", false, 2, ""},
    // Written wrongly, so that the camera id cut from it holds the
    // password or a part of it: refused before any directory is made.
    {"SlashesForgotten", Peer::kNone, {}, std::string("rtsp:admin:") + kPassword + "@127.0.0.1:1", false, 2, ""},
    {"OneSlash", Peer::kNone, {}, std::string("rtsp:/admin:") + kPassword + "@127.0.0.1:1", false, 2, ""},
    {"UnescapedSlashInPassword",
     Peer::kNone,
     {},
     std::string("rtsp://admin:") + kPasswordHead + "/" + kPasswordTail + "@127.0.0.1:1",
     false,
     2,
     ""},
    // Without a path the camera id is cut from the authority, and names a
    // directory.
    {"NoPath",
     Peer::kDemocam,
     {"--auth=digest", "--user=admin", kAuth},
     std::string("rtsp://admin:") + kPassword + "@127.0.0.1:PORT",
     false,
     2,
     "medias not found: bad status code: 404 (Not Found)"},
};

std::string Fill(std::string text, int port, int closed) {
  text = std::regex_replace(text, std::regex("PORT"), std::to_string(port));
  return std::regex_replace(text, std::regex("CLOSED"), std::to_string(closed));
}

class E2EPassword : public testing::TestWithParam<Case> {};

TEST_P(E2EPassword, NeverInTheOutput) {
  const Case& c = GetParam();
  if (c.peer == Peer::kGstreamer && !Camera::GstreamerAvailable()) GTEST_SKIP() << "no GStreamer RTSP server";
  testsupport::TempDir tmp;
  std::unique_ptr<Camera> camera;
  if (c.peer == Peer::kDemocam) camera = Camera::Democam(c.switches);
  if (c.peer == Peer::kGstreamer) camera = Camera::Gstreamer(c.switches);
  const int closed = ClosedPort();
  const std::string url = Fill(c.url, camera ? camera->port() : 0, closed);
  WriteCameraList(tmp.path(), CameraListYAML({{"gate", url}}));
  Recorder rec(tmp.path());

  if (c.records) {
    // Authenticated: it records, then the signal ends it.
    ASSERT_TRUE(rec.WaitForLines({"^Start recording$"}, 15s));
    auto segments = WaitForSegments(tmp.path(), camera->Id(), 1, 5s);
    ASSERT_EQ(segments.size(), 1u);
    ASSERT_TRUE(WaitForVideo(segments[0], 10s));
    rec.Signal(SIGTERM);
    EXPECT_EQ(rec.Wait(10s), 128 + SIGTERM) << rec.Stderr();
    EXPECT_GT(VideoPackets(segments[0]).size(), 25u);
  } else {
    ASSERT_TRUE(rec.Wait(20s).has_value()) << rec.Stderr();
    EXPECT_EQ(rec.Wait(0s), c.status) << rec.Stderr();
    if (!c.panic.empty()) {
      EXPECT_EQ(rec.PanicText(), Fill(c.panic, 0, closed));
    } else {
      EXPECT_NE(rec.PanicText(), "");
    }
  }

  // The start line shows the URL with the password masked.
  auto start = rec.MessagesWith("start recording on camera: ");
  ASSERT_EQ(start.size(), 1u) << rec.Stderr();
  EXPECT_TRUE(
      std::regex_search(start[0], std::regex(R"(^start recording on camera: [a-z]+:(//admin:)?xxxxx@127\.0\.0\.1)")))
      << start[0];

  const std::string output = rec.Stdout() + rec.Stderr();
  for (const std::string secret : {kPasswordHead, kPasswordTail, kOddPassword, kOddPasswordEscaped}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << output;
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
      EXPECT_EQ(entry.path().string().find(secret), std::string::npos) << entry.path();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Urls, E2EPassword, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
