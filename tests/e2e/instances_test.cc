// Several recorders on one machine, one per group of cameras: each serves
// its diagnostics on the port its environment names, and a camera that is
// down ends only the recorder of its own group, which is started again
// and again while the others record on.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::ShellQuote;

// The status line of GET path on 127.0.0.1:port; empty when nothing
// answers.
std::string StatusLine(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[512];
      for (ssize_t n; reply.find("\r\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0;) {
        reply.append(buf, static_cast<size_t>(n));
      }
    }
  }
  if (fd >= 0) close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

TEST(E2EDiagnosticsPort, TheEnvironmentNamesThePort) {
  testsupport::TempDir tmp;
  WriteCameraList(tmp.path(), "");
  const int port = ClosedPort();
  RecorderOptions options;
  options.env["KESTRELVAULT_DIAGNOSTICS_PORT"] = std::to_string(port);
  Recorder rec(tmp.path(), options);
  std::string status;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       status.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    status = StatusLine(port, "/debug/pprof/");
  }
  EXPECT_EQ(status, "HTTP/1.1 200 OK") << rec.Stderr();
  EXPECT_EQ(StatusLine(port, "/nowhere"), "HTTP/1.1 404 Not Found");
  // Nothing about 6060, which another recorder may hold.
  EXPECT_TRUE(rec.MessagesWith("6060").empty()) << rec.Stderr();
  rec.Signal(SIGTERM);
  EXPECT_EQ(rec.Wait(10s), 128 + SIGTERM);
}

// A value that is no port number leaves the recorder without diagnostics,
// as a port that is taken does, and it records on.
struct BadPort {
  const char* name;
  std::string value;
};

void PrintTo(const BadPort& c, std::ostream* os) { *os << c.name; }

class E2EDiagnosticsBadPort : public testing::TestWithParam<BadPort> {};

TEST_P(E2EDiagnosticsBadPort, OneLineAndNoListener) {
  const std::string& value = GetParam().value;
  testsupport::TempDir tmp;
  WriteCameraList(tmp.path(), "");
  RecorderOptions options;
  options.env["KESTRELVAULT_DIAGNOSTICS_PORT"] = value;
  Recorder rec(tmp.path(), options);
  ASSERT_TRUE(rec.WaitForLines({"^" +
                                RegexEscape("KESTRELVAULT_DIAGNOSTICS_PORT=\"" + value +
                                            "\" is not a port number (1 to 65535): no diagnostics listener") +
                                "$"},
                               10s));
  EXPECT_FALSE(rec.Wait(1s)) << rec.Stderr();
  EXPECT_EQ(rec.Messages().size(), 1u) << rec.Stderr();
  rec.Signal(SIGTERM);
  EXPECT_EQ(rec.Wait(10s), 128 + SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Values, E2EDiagnosticsBadPort,
                         testing::Values(BadPort{"Word", "http"}, BadPort{"Zero", "0"}, BadPort{"Above", "65536"},
                                         BadPort{"TrailingText", "6061x"}, BadPort{"Negative", "-1"},
                                         BadPort{"LeadingBlank", " 6061"}, BadPort{"Overflow", "99999999999"}),
                         [](const testing::TestParamInfo<BadPort>& info) { return std::string(info.param.name); });

// How the template unit starts instance N of the tree under root: its
// ExecStart command line, its Environment= and EnvironmentFile= settings
// and its working directory, read from the unit itself with the install
// prefix and the state directory put in.
struct UnitStart {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string cwd;
};

UnitStart InstanceStart(const fs::path& root, int instance) {
  auto put_in = [&](std::string text) {
    for (const auto& [from, to] :
         std::vector<std::pair<std::string, std::string>>{{"@KV_BINDIR@", testsupport::BuildDir().string()},
                                                          {"/var/lib/kestrelvault", root.string()},
                                                          {"%i", std::to_string(instance)}}) {
      for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    }
    return text;
  };
  auto add_assignment = [](std::map<std::string, std::string>& env, const std::string& line) {
    if (line.empty() || line[0] == '#') return;
    size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  };
  UnitStart start;
  const std::string unit =
      testsupport::ReadFile(testsupport::SourceDir() / "packaging/kestrelvault-writer@.service.in");
  for (const std::string& raw : testsupport::Lines(unit)) {
    std::string line = put_in(raw);
    if (line.rfind("ExecStart=", 0) == 0) {
      std::istringstream words(line.substr(10));
      for (std::string w; words >> w;) start.argv.push_back(w);
    } else if (line.rfind("Environment=", 0) == 0) {
      add_assignment(start.env, line.substr(12));
    } else if (line.rfind("EnvironmentFile=", 0) == 0) {
      for (const std::string& l : testsupport::Lines(testsupport::ReadFile(line.substr(16))))
        add_assignment(start.env, l);
    } else if (line.rfind("WorkingDirectory=", 0) == 0) {
      start.cwd = line.substr(17);
    }
  }
  return start;
}

// Restart=always for one instance: started again a second after each end
// (the unit waits five).
class Supervised {
 public:
  Supervised(UnitStart start, std::map<std::string, std::string> env) : start_(std::move(start)) {
    start_.env.insert(env.begin(), env.end());
    Start();
  }

  void Poll() {
    if (!ended_at_) {
      if (auto status = process_->Wait(std::chrono::milliseconds(0))) {
        statuses_.push_back(*status);
        last_stderr_ = process_->Stderr();
        ended_at_ = std::chrono::steady_clock::now();
      }
    } else if (std::chrono::steady_clock::now() - *ended_at_ >= 1s) {
      Start();
    }
  }

  // Stops it as systemctl stop does; its exit status.
  std::optional<int> Stop() {
    if (ended_at_) return std::nullopt;
    process_->Signal(SIGTERM);
    return process_->Wait(15s);
  }

  const std::vector<int>& statuses() const { return statuses_; }
  std::string Stderr() const { return process_->Stderr(); }
  std::string LastEndedStderr() const { return last_stderr_; }

 private:
  void Start() {
    testsupport::Process::Options po;
    po.argv = start_.argv;
    po.env = start_.env;
    po.cwd = start_.cwd;
    process_ = std::make_unique<testsupport::Process>(std::move(po));
    ended_at_.reset();
  }

  UnitStart start_;
  std::unique_ptr<testsupport::Process> process_;
  std::optional<std::chrono::steady_clock::time_point> ended_at_;
  std::vector<int> statuses_;
  std::string last_stderr_;
};

// Three cameras that record and one that is down, each in an instance of
// its own as kestrelvault-instances lays them out and the unit starts
// them. The dead camera's instance ends and is started again every
// second; the other three record their first minute whole and open the
// next, never restarted. When the camera comes back, its instance records
// too; every camera's recording is in the one tree.
TEST(E2EInstances, ADeadCameraRestartsOnlyItsOwnInstance) {
  testsupport::TempDir tmp;
  const fs::path root = tmp.path() / "root";
  auto camera = Camera::Democam();
  const int dead_port = ClosedPort();
  const std::string dead_url = "rtsp://127.0.0.1:" + std::to_string(dead_port) + "/dead";
  WriteCameraList(
      root, CameraListYAML(
                {{"a", camera->Url() + "1"}, {"b", camera->Url() + "2"}, {"c", dead_url}, {"d", camera->Url() + "3"}}));
  const fs::path calls = tmp.path() / "calls";
  testsupport::WriteFile(tmp.path() / "systemctl", "#!/bin/sh\necho \"$*\" >> " + ShellQuote(calls.string()) + "\n");
  fs::permissions(tmp.path() / "systemctl", fs::perms::owner_all);
  const int first_port = ClosedPorts(4);
  auto laid_out =
      testsupport::Run(ShellQuote((testsupport::BuildDir() / "kestrelvault-instances").string()) + " -root " +
                       ShellQuote(root.string()) + " -systemctl " + ShellQuote((tmp.path() / "systemctl").string()) +
                       " -user= -first-port " + std::to_string(first_port));
  ASSERT_EQ(laid_out.status, 0) << laid_out.output;
  // Instances by camera id order: dead, stream1, stream2, stream3.
  const std::vector<std::string> ids = {"dead", "stream1", "stream2", "stream3"};
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_NE(laid_out.output.find("kestrelvault-writer@" + std::to_string(i + 1) + ".service     start      port " +
                                   std::to_string(first_port + static_cast<int>(i)) + ": " + ids[i] + "\n"),
              std::string::npos)
        << laid_out.output;
  }
  const std::string units =
      " kestrelvault-writer@1.service kestrelvault-writer@2.service "
      "kestrelvault-writer@3.service kestrelvault-writer@4.service";
  ASSERT_EQ(testsupport::ReadFile(calls), "enable" + units + "\nrestart" + units + "\n");

  const WallTime boundary = NextMinute();
  char clock[64];
  std::snprintf(clock, sizeof clock, "%.6f", std::chrono::duration<double>(boundary.time_since_epoch()).count() - 3.0);
  std::vector<std::unique_ptr<Supervised>> instances;
  for (int n = 1; n <= 4; ++n) {
    instances.push_back(std::make_unique<Supervised>(
        InstanceStart(root, n), std::map<std::string, std::string>{{"KESTRELVAULT_TEST_WALL_CLOCK", clock}}));
  }
  Supervised& dead = *instances[0];

  std::unique_ptr<testsupport::Process> revived;
  const auto started = std::chrono::steady_clock::now();
  size_t restarts_while_down = 0;
  // Up to the second segment of the three cameras, 60 s after the first.
  while (std::chrono::steady_clock::now() - started < 100s) {
    for (auto& instance : instances) instance->Poll();
    if (!revived && std::chrono::steady_clock::now() - started >= 20s) {
      restarts_while_down = dead.statuses().size();
      testsupport::Process::Options po;
      po.argv = {DemocamPath().string(), "--port=" + std::to_string(dead_port), "--path=/dead"};
      revived = std::make_unique<testsupport::Process>(std::move(po));
      ASSERT_TRUE(revived->WaitForStdout(std::regex("^\\d+$"), 10s)) << revived->Stderr();
    }
    bool done = revived != nullptr;
    for (size_t i = 1; i < ids.size(); ++i) done = done && Segments(root, ids[i]).size() >= 2;
    if (done) break;
    std::this_thread::sleep_for(100ms);
  }

  // The dead camera's instance ended at once every time, status 2, saying
  // why; about once a second while the camera was down.
  EXPECT_GE(restarts_while_down, 8u);
  for (int status : dead.statuses()) EXPECT_EQ(status, 2);
  EXPECT_NE(dead.LastEndedStderr().find("127.0.0.1:" + std::to_string(dead_port)), std::string::npos)
      << dead.LastEndedStderr();
  // The others were never restarted, recorded their first minute whole
  // and rotated, each in the one tree, and serve diagnostics on their own
  // ports.
  for (size_t i = 1; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_TRUE(instances[i]->statuses().empty()) << instances[i]->LastEndedStderr();
    auto segments = Segments(root, ids[i]);
    ASSERT_GE(segments.size(), 2u) << instances[i]->Stderr();
    EXPECT_EQ(segments[0].filename().string(), SegmentName(boundary, 0));
    EXPECT_NEAR(Duration(segments[0]), 60.0, 1.0);
    EXPECT_EQ(Decode({segments[0]}).output, "");
    EXPECT_TRUE(fs::exists(CameraDir(root, ids[i]) / "Master.m3u8"));
    EXPECT_EQ(StatusLine(first_port + static_cast<int>(i), "/debug/pprof/"), "HTTP/1.1 200 OK");
  }
  // Back, the camera is recorded by its instance's latest start; stopped,
  // every instance writes out its open segment.
  auto back = WaitForSegments(root, "dead", 1, 10s);
  ASSERT_FALSE(back.empty()) << dead.Stderr();
  for (auto& instance : instances) EXPECT_EQ(instance->Stop(), 128 + SIGTERM);
  EXPECT_TRUE(WholeTsPackets(back[0]));
  EXPECT_TRUE(StartsWithPatPmtIdr(back[0]));
}

}  // namespace
}  // namespace e2e
