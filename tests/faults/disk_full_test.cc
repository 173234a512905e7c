// The disk filling up in the middle of a segment: the recording directory
// is a small tmpfs (needs root; skipped otherwise). The first write error
// of the segment is kept, every later access unit fails with it, and the
// close at the end reports it and ends the process.

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "tests/faults/faults.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool Full() const {
    struct statvfs st {};
    return statvfs(dir_.c_str(), &st) == 0 && st.f_bavail == 0;
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

TEST(DiskFull, FirstWriteErrorEndsTheProcessAtTheClose) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  testsupport::TempDir tmp;
  SmallDisk disk(tmp.path() / "data", "128k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";

  auto camera = e2e::Camera::Democam({"--no-audio"});
  e2e::WriteCameraList(tmp.path(), e2e::CameraListYAML({{"gate", camera->Url()}}));
  e2e::Recorder rec(tmp.path());
  ASSERT_TRUE(rec.WaitForLines({"^Start recording$"}, 15s));
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!disk.Full() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(disk.Full()) << rec.Stderr();
  // A full disk alone does not end the session: it records on, losing
  // the rest of the segment, until the next close.
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(rec.Wait(0s).has_value()) << rec.Stderr();

  // The camera fails, and the session's clean-up closes the segment.
  camera->Kill();
  ASSERT_TRUE(rec.Wait(20s).has_value()) << rec.Stderr();
  EXPECT_EQ(rec.Wait(0s), 2) << rec.Stderr();
  auto segments = e2e::Segments(tmp.path(), "stream");
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(rec.PanicText(), "write " + segments[0].string() + ": no space left on device") << rec.Stderr();

  // What reached the disk is the segment's start, cut where the disk ran
  // out: it opens as a segment does and decodes as far as it goes.
  EXPECT_GT(fs::file_size(segments[0]), 0u);
  EXPECT_TRUE(e2e::StartsWithPatPmtIdr(segments[0]));
  EXPECT_EQ(e2e::Decode(segments).status, 0);
}

}  // namespace
}  // namespace faults
