// A segment on a file system that fills up: the first write error is
// kept, later access units fail with it, and Close ends the process.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/converter/mpegts_muxer.h"
#include "tests/pkg/converter/muxer/h264_units.h"
#include "tests/pkg/converter/muxer/muxer_test_util.h"
#include "tests/support/support.h"

namespace converter {
namespace {

using muxertest::Bytes;

class DiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    mnt_ = dir_.path() / "mnt";
    std::filesystem::create_directory(mnt_);
    if (mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(mnt_.c_str(), MNT_DETACH);
  }

  testsupport::TempDir dir_;
  std::filesystem::path mnt_;
  bool mounted_ = false;
};

TEST_F(DiskFullTest, FirstErrorKeptAndCloseIsFatal) {
  sdp::H264Format format;
  MpegtsMuxer m;
  m.H264Format = &format;
  const std::string path = (mnt_ / "0.ts").string();
  // Room that is given back once the segment has failed.
  testsupport::WriteFile(mnt_ / "filler", std::string(16384, 'x'));
  ASSERT_FALSE(muxertest::Open(m, path));

  const Bytes sps = muxertest::MakeSPS(0);
  const Bytes pps = muxertest::MakePPS();
  base::Error first;
  int n = 0;
  for (; n < 100 && !first; ++n) {
    Bytes slice = muxertest::MakeSlice(n == 0 ? muxertest::Slice::kIDR : muxertest::Slice::kP, n, 2 * n, 5000);
    std::vector<Bytes> au = n == 0 ? std::vector<Bytes>{sps, pps, slice} : std::vector<Bytes>{slice};
    first = muxertest::Write(m, au, int64_t{n} * 3600);
  }
  ASSERT_TRUE(first) << "64 kB filled without an error";
  EXPECT_EQ(first.Text(), "write " + path + ": no space left on device");
  const auto size_at_failure = std::filesystem::file_size(path);
  EXPECT_EQ(size_at_failure % 4096, 0u) << "the file grows in whole buffers";

  // Every later access unit fails with that same error, and nothing more
  // reaches the file, even once space is free again.
  for (int k = 0; k < 3; ++k, ++n) {
    base::Error later = muxertest::Write(m, {muxertest::MakeSlice(muxertest::Slice::kP, n, 2 * n, 100)}, n * 3600);
    EXPECT_TRUE(Is(later, first)) << later.Text();
  }
  std::filesystem::remove(mnt_ / "filler");
  for (int k = 0; k < 6; ++k, ++n) {
    base::Error later = muxertest::Write(m, {muxertest::MakeSlice(muxertest::Slice::kP, n, 2 * n, 1000)}, n * 3600);
    EXPECT_TRUE(Is(later, first)) << later.Text();
  }
  EXPECT_EQ(std::filesystem::file_size(path), size_at_failure);

  // Close ends the process: status 2, "panic: " and the write error.
  auto [status, out] = testsupport::RunInChild([&m] {
    std::lock_guard lock(m.mutex());
    m.Close();
  });
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out.rfind("panic: write " + path + ": no space left on device\n", 0), 0u) << out;

  // The exit path's variant reports the same error and releases the file.
  std::lock_guard lock(m.mutex());
  base::Error err = m.FlushAndClose();
  EXPECT_TRUE(Is(err, first)) << err.Text();
  EXPECT_FALSE(m.IsOpen());
}

}  // namespace
}  // namespace converter
