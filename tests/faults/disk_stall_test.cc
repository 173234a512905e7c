// A disk that holds a segment's write up for good: a FIFO where one
// camera's first segment is opened blocks its first write. The process ends 30 s later with that camera's stall line,
// and the other camera, served by the same io thread, records on until then
// and has its segment written out on the way out.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "tests/faults/faults.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

TEST(DiskStall, AFifoEndsTheProcessAndTheOtherCameraRecordsOnUntilThen) {
  testsupport::TempDir tmp;
  auto held = e2e::Camera::Democam({"--path=/held", "--no-audio"});
  auto free = e2e::Camera::Democam({"--path=/free", "--no-audio"});
  // Two cameras: one io thread serves both.
  e2e::WriteCameraList(tmp.path(), e2e::CameraListYAML({{"held", held->Url()}, {"free", free->Url()}}));
  e2e::RecorderOptions options;
  options.boundary = e2e::NextMinute();
  const fs::path fifo = e2e::SegmentDir(tmp.path(), "held") / e2e::SegmentName(*options.boundary, 0);
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  // Held open here and shrunk to one page, the pipe blocks the camera's
  // very first write: its first block, a second after recording starts.
  int pipe_fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pipe_fd, 0);
  ASSERT_GT(fcntl(pipe_fd, F_SETPIPE_SZ, 4096), 0);

  e2e::Recorder rec(tmp.path(), options);
  ASSERT_TRUE(rec.WaitForLines({"^Start recording$", "^Start recording$"}, 15s));
  const auto started = std::chrono::steady_clock::now();
  auto segments = e2e::WaitForSegments(tmp.path(), "free", 1, 5s);
  ASSERT_EQ(segments.size(), 1u);
  const fs::path free_segment = segments[0];

  // The free camera's segment, seen every second until the process ends.
  std::vector<std::pair<std::chrono::steady_clock::duration, uintmax_t>> sizes;
  std::optional<int> status;
  while (!(status = rec.Wait(1s)) && std::chrono::steady_clock::now() - started < 45s) {
    std::error_code ec;
    sizes.emplace_back(std::chrono::steady_clock::now() - started, fs::file_size(free_segment, ec));
  }
  const auto ended = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(status.has_value()) << rec.Stderr();
  EXPECT_EQ(*status, 2) << rec.Stderr();
  EXPECT_GE(ended, 29s);
  EXPECT_LE(ended, 35s) << rec.Stderr();

  // The last two lines: the camera that stalled, then the panic line.
  const std::string err = "write " + fifo.string() + ": stalled for 30s";
  std::vector<std::string> messages = rec.Messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "camera held: " + err) << rec.Stderr();
  EXPECT_EQ(messages.back(), "panic: " + err) << rec.Stderr();

  // The free camera kept writing while the other's write was held: its
  // file grew in the last ten seconds before the end too.
  ASSERT_GE(sizes.size(), 20u);
  uintmax_t at_20s = 0;
  for (const auto& [when, size] : sizes) {
    if (when <= 20s) at_20s = size;
  }
  EXPECT_GT(at_20s, 0u);
  EXPECT_GT(sizes.back().second, at_20s) << "the other camera stopped writing";
  // ...and its segment was written out whole on the way out.
  EXPECT_GE(fs::file_size(free_segment), sizes.back().second);
  EXPECT_TRUE(e2e::StartsWithPatPmtIdr(free_segment));
  ExpectCleanSegments({free_segment});
  close(pipe_fd);
}

}  // namespace
}  // namespace faults
