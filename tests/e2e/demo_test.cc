// scripts/demo as a user runs it, in a fresh working directory: it builds
// (here: this build, already up to date), records democam under ./demo for
// DEMO_SECONDS, says where the recording is, and leaves segments that
// ffprobe reads and playlists that list them. The recorder's clock is
// shifted so that it need not wait for a whole minute.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST(E2EDemo, RecordsDemocamUnderDemo) {
  testsupport::TempDir tmp;
  using namespace std::chrono;
  auto next_minute = floor<minutes>(system_clock::now()) + minutes(1);
  char clock[32];
  std::snprintf(clock, sizeof clock, "%.3f", duration<double>(next_minute.time_since_epoch()).count() - 2.0);

  testsupport::Process demo({{"/bin/bash", (testsupport::SourceDir() / "scripts/demo").string()},
                             {{"BUILD_DIR", testsupport::BuildDir().string()},
                              {"DEMO_SECONDS", "12"},
                              {"KESTRELVAULT_TEST_WALL_CLOCK", clock}},
                             tmp.path().string(),
                             true});
  ASSERT_EQ(demo.Wait(90s), 0) << demo.Stdout();
  const std::string out = demo.Stdout();

  // It tells where the recording goes and how to watch it.
  const fs::path camera_dir = tmp.path() / "demo/data/democam";
  const std::string master = (camera_dir / "Master.m3u8").string();
  EXPECT_NE(out.find("ffplay " + master), std::string::npos) << out;
  EXPECT_NE(out.find("vlc " + master), std::string::npos) << out;
  EXPECT_NE(out.find((camera_dir / "1280x720").string()), std::string::npos) << out;
  EXPECT_NE(out.find("Start recording"), std::string::npos) << out;

  // democam is stopped with the recorder.
  const int port = std::stoi(testsupport::ReadFile(tmp.path() / "demo/democam.port"));
  EXPECT_FALSE(Listening(port)) << "democam still serves on port " << port;

  auto segments = Segments(tmp.path() / "demo", "democam");
  ASSERT_EQ(segments.size(), 1u) << out;
  EXPECT_TRUE(WholeTsPackets(segments[0]));
  EXPECT_TRUE(StartsWithPatPmtIdr(segments[0]));
  EXPECT_GT(Duration(segments[0]), 5.0);
  auto decoded = Decode({segments[0]});
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.output, "");
  EXPECT_EQ(PlaylistEntries(camera_dir / "1280x720/Media.m3u8"),
            std::vector<std::string>{"./" + segments[0].filename().string()});
  EXPECT_EQ(PlaylistEntries(camera_dir / "Master.m3u8"), std::vector<std::string>{"./1280x720/Media.m3u8"});
}

}  // namespace
}  // namespace e2e
