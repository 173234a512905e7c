// The diagnostics listener of a recorder that records: what an operator
// gets from it with the tools at hand (curl, google-pprof, a JSON reader).

#include <cstdlib>
#include <regex>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

using testsupport::ShellQuote;

constexpr int kCameras = 24;

class E2EProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::Run("command -v curl google-pprof").status != 0)
      GTEST_SKIP() << "curl and google-pprof are needed";
    // Heap samples are taken only when tcmalloc is told so at start-up, as
    // the service unit does.
    setenv("TCMALLOC_SAMPLE_PARAMETER", "524288", 1);
    camera_ = Camera::Democam();
    std::vector<std::pair<std::string, std::string>> cameras;
    for (int i = 0; i < kCameras; ++i) {
      cameras.emplace_back("cam" + std::to_string(i), camera_->Url() + std::to_string(i));
    }
    WriteCameraList(tmp_.path(), CameraListYAML(cameras));
    // A port of its own: recorders of other tests running beside this one
    // take the default port when it is free, and their profiles are not
    // this recorder's.
    const int port = ClosedPort();
    base_ = "http://127.0.0.1:" + std::to_string(port) + "/debug/pprof/";
    RecorderOptions options;
    options.env["KESTRELVAULT_DIAGNOSTICS_PORT"] = std::to_string(port);
    // The recorder of these cameras spends a few milliseconds of CPU a
    // second, and the kernel fires the profiling timer only at a clock
    // tick that finds it running: at the default 100 samples a second a
    // profile of a few seconds held one to three samples, at times none
    // with a frame of the recorder's own. At 1000 a second every such tick
    // counts.
    options.env["CPUPROFILE_FREQUENCY"] = "1000";
    recorder_ = std::make_unique<Recorder>(tmp_.path(), options);
    ASSERT_TRUE(recorder_->WaitForLines({"Start recording"}, 20s));
    if (!recorder_->MessagesWith("127.0.0.1:" + std::to_string(port)).empty()) {
      GTEST_SKIP() << "port " << port << " was taken meanwhile";
    }
    // The first playlist pass comes about 6 s after the sessions start.
    auto segments = WaitForSegments(tmp_.path(), "stream0", 1, 10s);
    ASSERT_FALSE(segments.empty());
    ASSERT_TRUE(WaitForPlaylist(SegmentDir(tmp_.path(), "stream0") / "Media.m3u8", 15s));
  }

  // What a path serves, into a file of the test's directory.
  std::string Fetch(const std::string& path, const std::string& file) {
    fs::path out = tmp_.path() / file;
    auto r = testsupport::Run("curl -sS --fail -o " + ShellQuote(out.string()) + " " + ShellQuote(base_ + path));
    EXPECT_EQ(r.status, 0) << path << ": " << r.output;
    return out.string();
  }

  testsupport::TempDir tmp_;
  std::string base_;
  std::unique_ptr<Camera> camera_;
  std::unique_ptr<Recorder> recorder_;
};

TEST_F(E2EProfiles, TasksOfEveryCameraAreListed) {
  std::string tasks = testsupport::ReadFile(Fetch("goroutine", "tasks.txt"));
  for (int i = 0; i < kCameras; ++i) {
    std::string id = "stream" + std::to_string(i);
    EXPECT_NE(tasks.find("camera " + id + "\n"), std::string::npos) << id << "\n" << tasks;
  }
  for (const char* name : {"camera session", "rotation", "media playlist generator"}) {
    std::regex line(std::string(name) + " +\"[^\"]+\" +since");
    EXPECT_EQ(std::distance(std::sregex_iterator(tasks.begin(), tasks.end(), line), std::sregex_iterator()), kCameras)
        << name << "\n"
        << tasks;
  }
}

TEST_F(E2EProfiles, TraceHoldsAccessUnitsAndAPlaylistPass) {
  std::string trace = Fetch("trace?seconds=4", "trace.json");
  auto check = testsupport::Run(
      "/usr/bin/python3 -c 'import json,sys,collections; d=json.load(open(sys.argv[1])); "
      "c=collections.Counter(e[\"name\"] for e in d[\"traceEvents\"]); "
      "print(c[\"access unit written\"], c[\"playlist pass\"], c[\"packet received\"])' " +
      ShellQuote(trace));
  ASSERT_EQ(check.status, 0) << check.output;
  long long access_units = 0, passes = 0, packets = 0;
  ASSERT_EQ(std::sscanf(check.output.c_str(), "%lld %lld %lld", &access_units, &passes, &packets), 3) << check.output;
  // 25 access units a second per camera, and a pass every 3 s per camera.
  EXPECT_GT(access_units, kCameras * 25 * 2);
  EXPECT_GE(passes, kCameras);
  EXPECT_GT(packets, access_units);
}

TEST_F(E2EProfiles, PprofReadsTheCpuAndHeapProfiles) {
  std::string recorder = ShellQuote(RecorderPath().string());
  std::string cpu = Fetch("profile?seconds=10", "cpu.prof");
  auto text = testsupport::Run("google-pprof --text " + recorder + " " + ShellQuote(cpu));
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find("Total:"), std::string::npos) << text.output;
  // The recorder's own code shows by name.
  EXPECT_TRUE(std::regex_search(text.output, std::regex(R"((rtsp|rtp|h264|mpegts|converter|media|gens|files|asio)::)")))
      << text.output;

  // Sanitizer builds run on the sanitizer's allocator, without tcmalloc's
  // heap samples.
  if (KV_SANITIZED) return;
  // The live heap (sampled) and the stacks that grew it.
  std::string heap = Fetch("heap", "heap.prof");
  auto heap_text = testsupport::Run("google-pprof --text " + recorder + " " + ShellQuote(heap));
  EXPECT_EQ(heap_text.status, 0) << heap_text.output;
  EXPECT_NE(heap_text.output.find("Heap version 2"), std::string::npos) << heap_text.output;
  std::string growth = Fetch("allocs", "allocs.prof");
  auto growth_text = testsupport::Run("google-pprof --text " + recorder + " " + ShellQuote(growth));
  EXPECT_EQ(growth_text.status, 0) << growth_text.output;
  EXPECT_NE(growth_text.output.find("Total:"), std::string::npos) << growth_text.output;
}

}  // namespace
}  // namespace e2e
