// How the recorder ends for each failure that can be caused from outside:
// the command line, the camera list, and the camera itself, with the exact
// text and exit status, and what becomes of the first segment.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The diagnostics listener starts before anything else; when another
// recorder of a parallel test holds port 6060 it logs one line first.
std::string WithoutListenerLine(const std::string& text) {
  std::string kept;
  for (const auto& line : testsupport::Lines(text)) {
    if (HasLogPrefix(line) && StripLogPrefix(line).rfind("listen tcp 127.0.0.1:6060: ", 0) == 0) continue;
    kept += line + "\n";
  }
  return kept;
}

std::string Usage() { return "Usage of " + RecorderPath().string() + ":\n  -dir string\n    \tdirectory\n"; }

// The command line: the parser's message and the usage text on standard
// error, without the log's date prefix.
struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string message;  // before the usage text
};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class E2ECommandLine : public testing::TestWithParam<FlagCase> {};

TEST_P(E2ECommandLine, MessageUsageAndStatus) {
  const FlagCase& c = GetParam();
  testsupport::TempDir tmp;
  RecorderOptions options;
  options.args = c.args;
  Recorder rec(tmp.path(), options);
  ASSERT_EQ(rec.Wait(10s), c.status) << rec.Stderr();
  EXPECT_EQ(WithoutListenerLine(rec.Stderr()), c.message + Usage());
  EXPECT_EQ(rec.Stdout(), "");
}

INSTANTIATE_TEST_SUITE_P(Flags, E2ECommandLine,
                         testing::Values(FlagCase{"OneDashH", {"-h"}, 0, ""}, FlagCase{"OneDashHelp", {"-help"}, 0, ""},
                                         FlagCase{"TwoDashesHelp", {"--help"}, 0, ""},
                                         FlagCase{"HelpAfterDir", {"-dir", "/nonexistent", "-h"}, 0, ""},
                                         FlagCase{"UnknownFlag", {"-foo"}, 2, "flag provided but not defined: -foo\n"},
                                         FlagCase{"UnknownFlagWithValue",
                                                  {"--verbose=1", "-dir", "x"},
                                                  2,
                                                  "flag provided but not defined: -verbose\n"},
                                         FlagCase{"DirWithoutValue", {"-dir"}, 2, "flag needs an argument: -dir\n"}),
                         [](const testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

// The camera list: every failure ends the process with status 2 and the
// error's text after "panic: ", before any camera is started.
struct ListCase {
  const char* name;
  std::optional<std::string> yaml;  // nothing: no camera list at all
  // The panic text, as a regular expression; DIR stands for -dir.
  std::string panic;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class E2ECameraList : public testing::TestWithParam<ListCase> {};

TEST_P(E2ECameraList, RefusedBeforeAnyCamera) {
  const ListCase& c = GetParam();
  testsupport::TempDir tmp;
  if (c.yaml) WriteCameraList(tmp.path(), *c.yaml);
  Recorder rec(tmp.path());
  ASSERT_EQ(rec.Wait(10s), 2) << rec.Stderr();
  std::string panic = std::regex_replace(c.panic, std::regex("DIR"), RegexEscape(tmp.path().string()));
  EXPECT_TRUE(std::regex_match(rec.PanicText(), std::regex(panic))) << rec.PanicText() << "\nwanted: " << panic;
  EXPECT_TRUE(rec.MessagesWith("start recording on camera").empty()) << rec.Stderr();
  EXPECT_FALSE(fs::exists(tmp.path() / "data"));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, E2ECameraList,
    testing::Values(ListCase{"Missing", std::nullopt,
                             "open DIR/kestrelvault/writer/internal/config/source\\.yaml: no such file or directory"},
                    ListCase{"Sequence", "[rtsp://127.0.0.1/a, rtsp://127.0.0.1/b]\n",
                             R"(yaml: line 1: the camera list is a sequence, not a mapping of camera names to URLs)"},
                    ListCase{"UrlNotText", "gate: [1, 2]\n",
                             R"(yaml: line 1: the URL of camera "gate" must be a text, not a sequence)"},
                    ListCase{"RepeatedName",
                             "gate: rtsp://127.0.0.1:1/a\nyard: rtsp://127.0.0.1:1/b\ngate: rtsp://127.0.0.1:1/c\n",
                             R"(yaml: line 3: mapping key "gate" already defined at line 1)"},
                    // Both would record into data/101; the text names both, in either order.
                    ListCase{"DuplicateCameraId",
                             "gate: rtsp://127.0.0.1:1/Channels/101\nyard: rtsp://127.0.0.2:1/101\n",
                             R"re(cameras "(gate|yard)" and "(?!\1)(gate|yard)" have the same camera id "101": )re"
                             R"re(they would record into one directory)re"},
                    // A URL written without "//" is its own camera id, password and all.
                    ListCase{"DuplicateCameraIdMasksThePassword",
                             "gate: rtsp:admin:Qv7Zk3rTw9@127.0.0.1\nyard: rtsp:admin:Qv7Zk3rTw9@127.0.0.1\n",
                             R"re(cameras "(gate|yard)" and "(?!\1)(gate|yard)" have the same camera id )re"
                             R"re("rtsp:xxxxx@127\.0\.0\.1": they would record into one directory)re"},
                    // Ids that name no directory of their own: "" would
                    // record into data/ itself, ".." into DIR.
                    ListCase{"EmptyCameraId", "gate: rtsp://127.0.0.1:1/stream/\n",
                             R"(camera "gate": camera id "" is empty: the camera would record into the data )"
                             R"(directory itself)"},
                    ListCase{"DotDotCameraId", "gate: rtsp://127.0.0.1:1/a/..\n",
                             R"(camera "gate": camera id "\.\." names the data directory or the one above it)"},
                    ListCase{"EscapedDotDotCameraId", "gate: rtsp://127.0.0.1:1/a/%2e%2E\n",
                             R"(camera "gate": camera id "%2e%2E" names the data directory or the one above it)"},
                    ListCase{"EscapedSlashCameraId", "gate: rtsp://127.0.0.1:1/a%2F..\n",
                             R"(camera "gate": camera id "a%2F\.\." holds "/" when decoded)"},
                    ListCase{"ControlInCameraId", "gate: rtsp://127.0.0.1:1/a%0A\n",
                             R"(camera "gate": camera id "a%0A" holds a control character when decoded)"},
                    // CR LF would end the Authorization header and start
                    // one of the camera list's choosing.
                    ListCase{"ControlInUserName", "gate: rtsp://adm%0D%0AX-Evil:%201@127.0.0.1:1/a\n",
                             R"(camera "gate": the user name of its URL holds a control character)"},
                    ListCase{"ControlInPassword", "gate: rtsp://admin:Qv7Zk3rTw9%0D%0A@127.0.0.1:1/a\n",
                             R"(camera "gate": the password of its URL holds a control character)"}),
    [](const testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST(E2ECameraList, EmptyListKeepsRunningWithoutCameras) {
  testsupport::TempDir tmp;
  WriteCameraList(tmp.path(), "");
  Recorder rec(tmp.path());
  EXPECT_FALSE(rec.Wait(2s)) << rec.Stderr();
  rec.Signal(SIGTERM);
  EXPECT_EQ(rec.Wait(10s), 128 + SIGTERM);
  EXPECT_EQ(WithoutListenerLine(rec.Stderr()), "");
  EXPECT_FALSE(fs::exists(tmp.path() / "data"));
}

// The camera session: how each failure a camera can cause ends the
// process, and what is left of the first segment.
enum class Segment {
  kNone,   // never opened: the session failed before the boundary
  kEmpty,  // opened, nothing written
  kVideo,  // holds the video received until the end, flushed and closed
};

struct SessionCase {
  const char* name;
  std::optional<std::vector<std::string>> democam;  // nothing: no camera runs
  // The URL in the camera list; camera is null without one.
  std::function<std::string(const Camera* camera)> url;
  bool close_while_waiting = false;  // kill the camera during the start wait
  // Run before the recorder starts, with its -dir and the minute boundary
  // its clock leads up to.
  void (*prepare)(const fs::path& dir, WallTime boundary) = nullptr;
  int status;
  // Log messages in this order (regular expressions); CAMERA stands for
  // the camera's URL.
  std::vector<std::string> lines;
  // The whole text after "panic: "; empty: no panic.
  std::function<std::string(const Camera* camera)> panic;
  Segment segment;
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

std::string CameraUrl(const Camera* camera) { return camera->Url(); }

int UnreachablePort() {
  static const int port = ClosedPort();
  return port;
}

const SessionCase kSessionCases[] = {
    {"NotRtspUrl",
     std::nullopt,
     [](const Camera*) { return std::string("http://127.0.0.1:554/stream"); },
     false,
     nullptr,
     2,
     {},
     [](const Camera*) {
       return std::string(R"(parse URL error: parse "http://127.0.0.1:554/stream": unsupported scheme "http")");
     },
     Segment::kNone},
    {"UrlWithFragment",
     std::nullopt,
     [](const Camera*) { return std::string("rtsp://127.0.0.1:554/stream#main"); },
     false,
     nullptr,
     2,
     {},
     [](const Camera*) {
       return std::string(
           R"(parse URL error: parse "rtsp://127.0.0.1:554/stream#main": URL with a fragment is not supported)");
     },
     Segment::kNone},
    {"Unreachable",
     std::nullopt,
     [](const Camera*) { return "rtsp://127.0.0.1:" + std::to_string(UnreachablePort()) + "/stream"; },
     false,
     nullptr,
     2,
     {},
     [](const Camera*) {
       return "medias not found: dial tcp 127.0.0.1:" + std::to_string(UnreachablePort()) + ": connection refused";
     },
     Segment::kNone},
    {"NoCredentials",
     std::vector<std::string>{"--auth=digest"},
     CameraUrl,
     false,
     nullptr,
     2,
     {},
     [](const Camera*) { return std::string("medias not found: bad status code: 401 (Unauthorized)"); },
     Segment::kNone},
    // Nothing is set up, so PLAY is refused by the client itself.
    {"NoMedia",
     std::vector<std::string>{"--no-media"},
     CameraUrl,
     false,
     nullptr,
     1,
     {"^waiting for start recording: ", "^Start recording$",
      "^Ошибка запуска воспроизведения: must be in state \\[prePlay\\], while is in state initial$"},
     nullptr,
     Segment::kEmpty},
    {"CameraClosesDuringStartWait",
     std::vector<std::string>{},
     CameraUrl,
     true,
     nullptr,
     2,
     {"^waiting for start recording: ", "^Start recording$"},
     [](const Camera*) { return std::string("connection closed by the camera"); },
     Segment::kEmpty},
    {"TeardownFromCamera",
     std::vector<std::string>{"--camera-request=TEARDOWN@1500"},
     CameraUrl,
     false,
     nullptr,
     2,
     {"^Start recording$", "^got TEARDOWN request from server: TEARDOWN CAMERA "},
     [](const Camera*) { return std::string("unhandled method: TEARDOWN"); },
     Segment::kVideo},
    {"CameraFallsSilent",
     std::vector<std::string>{"--silence-after=1000"},
     CameraUrl,
     false,
     nullptr,
     2,
     {"^Start recording$"},
     [](const Camera*) { return std::string("UDP timeout"); },
     Segment::kVideo},
    {"CameraFallsSilentOverTCP",
     std::vector<std::string>{"--silence-after=1000", "--tcp-only"},
     CameraUrl,
     false,
     nullptr,
     2,
     {"^Start recording$", "^switching to TCP because server requested it$"},
     [](const Camera*) { return std::string("TCP timeout"); },
     Segment::kVideo},
    // Where the camera's directory would go, a file.
    {"SegmentDirectoryCannotBeMade",
     std::vector<std::string>{},
     CameraUrl,
     false,
     [](const fs::path& dir, WallTime) { testsupport::WriteFile(dir / "data", ""); },
     2,
     {},
     [](const Camera*) { return std::string("mkdirall error: mkdir DIR/data: not a directory"); },
     Segment::kNone},
    // Where the first segment would go, a directory: the name carries the
    // time the wait ends, a moment after the boundary.
    {"FirstSegmentCannotBeOpened",
     std::vector<std::string>{},
     CameraUrl,
     false,
     [](const fs::path& dir, WallTime boundary) {
       for (auto t = boundary; t <= boundary + 2s; t += 1s) {
         fs::create_directories(SegmentDir(dir, "stream") / SegmentName(t, 0));
       }
     },
     2,
     {"^Start recording$"},
     [](const Camera*) { return std::string("open DIR/data/stream/1280x720/NAME: is a directory"); },
     Segment::kNone},
};

class E2ESession : public testing::TestWithParam<SessionCase> {};

TEST_P(E2ESession, EndsWithTextAndStatus) {
  const SessionCase& c = GetParam();
  testsupport::TempDir tmp;
  std::unique_ptr<Camera> camera;
  if (c.democam) camera = Camera::Democam(*c.democam);
  const std::string url = c.url(camera.get());
  WriteCameraList(tmp.path(), CameraListYAML({{"gate", url}}));
  RecorderOptions options;
  options.boundary = NextMinute();
  if (c.prepare) c.prepare(tmp.path(), *options.boundary);
  Recorder rec(tmp.path(), options);

  if (c.close_while_waiting) {
    ASSERT_TRUE(rec.WaitForLines({"^waiting for start recording: "}, 10s));
    camera->Kill();
  }
  // The silent camera takes the 10 s read timeout.
  ASSERT_TRUE(rec.Wait(30s).has_value()) << rec.Stderr();
  EXPECT_EQ(rec.Wait(0s), c.status) << rec.Stderr();

  // The panic's text with the test's directory for DIR and any segment
  // name for NAME.
  std::string panic;
  if (c.panic) {
    panic = RegexEscape(c.panic(camera.get()));
    panic = std::regex_replace(panic, std::regex("DIR"), RegexEscape(tmp.path().string()));
    panic = std::regex_replace(panic, std::regex("NAME"), R"(\d\d-\d\d-\d\d_\d\d-\d\d-\d{4}_videoFragment_0\.ts)");
  }
  std::vector<std::string> lines = {"^start recording on camera: " + RegexEscape(url) + "$"};
  for (const auto& l : c.lines) lines.push_back(std::regex_replace(l, std::regex("CAMERA"), RegexEscape(url)));
  if (c.panic) lines.push_back("^panic: " + panic + "$");
  EXPECT_TRUE(rec.WaitForLines(lines, 0s));
  if (c.panic) {
    EXPECT_TRUE(std::regex_match(rec.PanicText(), std::regex(panic))) << rec.PanicText() << "\nwanted: " << panic;
  } else {
    EXPECT_EQ(rec.PanicText(), "");
    // The status comes right after the play failure line.
    EXPECT_TRUE(std::regex_search(rec.Messages().back(), std::regex(c.lines.back()))) << rec.Stderr();
  }

  const std::string id = url.substr(url.rfind('/') + 1);
  auto segments = Segments(tmp.path(), id);
  switch (c.segment) {
    case Segment::kNone:
      EXPECT_TRUE(segments.empty());
      break;
    case Segment::kEmpty:
      ASSERT_EQ(segments.size(), 1u);
      EXPECT_EQ(fs::file_size(segments[0]), 0u);
      break;
    case Segment::kVideo: {
      // Flushed: nothing of the buffered tail is missing.
      ASSERT_EQ(segments.size(), 1u);
      EXPECT_TRUE(WholeTsPackets(segments[0]));
      EXPECT_TRUE(StartsWithPatPmtIdr(segments[0]));
      EXPECT_GT(VideoPackets(segments[0]).size(), 10u);
      auto decoded = Decode({segments[0]});
      EXPECT_EQ(decoded.status, 0);
      EXPECT_EQ(decoded.output, "");
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cameras, E2ESession, testing::ValuesIn(kSessionCases),
                         [](const testing::TestParamInfo<SessionCase>& info) { return std::string(info.param.name); });

// Holds 127.0.0.1:6060 while it lives, when it can.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 1) == 0;
  }
  ~PortHolder() { close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// What 127.0.0.1:6060 answers for path, or empty.
std::string HttpGet(const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(6060);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

TEST(E2EDiagnostics, PortTakenIsOneLineAndRecordingGoesOn) {
  testsupport::TempDir tmp;
  // Another test's recorder may hold the port instead of us; either way
  // it is taken when the recorder starts, unless that one ends meanwhile.
  PortHolder holder(6060);
  auto camera = Camera::Democam({"--no-audio"});
  WriteCameraList(tmp.path(), CameraListYAML({{"gate", camera->Url()}}));
  Recorder rec(tmp.path());
  ASSERT_TRUE(rec.WaitForLines({"^Start recording$"}, 15s));
  auto segments = WaitForSegments(tmp.path(), camera->Id(), 1, 5s);
  ASSERT_EQ(segments.size(), 1u);
  ASSERT_TRUE(WaitForVideo(segments[0], 10s));
  auto lines = rec.MessagesWith("6060");
  if (lines.empty() && !holder.held() &&
      HttpGet("/debug/pprof/cmdline").find(tmp.path().string()) != std::string::npos) {
    GTEST_SKIP() << "port 6060 came free before the recorder started, and it took it";
  }
  rec.Signal(SIGTERM);
  ASSERT_EQ(rec.Wait(10s), 128 + SIGTERM) << rec.Stderr();
  EXPECT_EQ(lines, std::vector<std::string>{"listen tcp 127.0.0.1:6060: address already in use"}) << rec.Stderr();
  // The line is a log record, and the camera was recorded all the same.
  for (const auto& line : testsupport::Lines(rec.Stderr())) EXPECT_TRUE(HasLogPrefix(line)) << line;
  EXPECT_TRUE(WholeTsPackets(segments[0]));
  EXPECT_GT(VideoPackets(segments[0]).size(), 25u);
}

}  // namespace
}  // namespace e2e
