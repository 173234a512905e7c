/*
 * Checks how small writes are gathered into blocks of 4096 bytes and how they reach a file. The
 * writer is driven against an output in memory that records the size of each successful write and
 * fails on request, which shows when data leaves the buffer and what happens after an error. The
 * segment file is then tested by itself on real paths, for creation mode, truncation and error
 * texts.
 */
#include "platform/mpegts/buffered_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <numeric>
#include <vector>

#include "platform/mpegts/segment_file.h"
#include "tests/platform/mpegts/memory_output.h"
#include "tests/support/support.h"

namespace mpegts {
namespace {

// Values wrap from 255 to 0, so a lost or repeated byte shows up when the output is compared.
std::vector<uint8_t> Sequence(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

TEST(BufferedWriterTest, OutputGrowsInWritesOf4096) {
  tstest::MemoryOutput out;
  BufferedWriter w(&out);
  std::vector<uint8_t> data = Sequence(10000);
  // Packet-sized pieces, plus one piece larger than the buffer.
  size_t pos = 0;
  // Stops after 26 pieces, 4888 bytes: one block has gone out and 792 bytes wait. The remaining
  // 5112 bytes then fill the second block with 3304 and leave 1808 buffered.
  for (; pos + 188 <= 5000; pos += 188) ASSERT_FALSE(w.Write(h264::ByteView(data).subspan(pos, 188)));
  ASSERT_FALSE(w.Write(h264::ByteView(data).subspan(pos)));
  EXPECT_EQ(out.sizes, (std::vector<size_t>{4096, 4096}));
  EXPECT_EQ(w.Buffered(), 10000u - 8192u);
  ASSERT_FALSE(w.Flush());
  ASSERT_FALSE(w.Flush());  // nothing left: no empty write out
  EXPECT_EQ(out.sizes, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_EQ(out.data(), data);
}

TEST(BufferedWriterTest, AFullBufferGoesOutOnlyWhenMoreComes) {
  tstest::MemoryOutput out;
  BufferedWriter w(&out);
  std::vector<uint8_t> data = Sequence(4096);
  ASSERT_FALSE(w.Write(data));
  EXPECT_TRUE(out.sizes.empty());
  // The buffer is exactly full, and this single byte pushes it out; the byte itself stays behind
  // until a flush.
  ASSERT_FALSE(w.Write(h264::ByteView(data).first(1)));
  EXPECT_EQ(out.sizes, (std::vector<size_t>{4096}));
}

TEST(BufferedWriterTest, KeepsTheFirstError) {
  tstest::MemoryOutput out;
  // The first write out succeeds and the second fails, so the error appears at the third Write,
  // when the second full buffer has to leave.
  out.fail_from = 1;
  BufferedWriter w(&out);
  std::vector<uint8_t> data = Sequence(4096);
  ASSERT_FALSE(w.Write(data));
  ASSERT_FALSE(w.Write(data));  // the first buffer goes out
  base::Error first = w.Write(data);
  ASSERT_TRUE(first);
  EXPECT_TRUE(Is(first, out.failure));
  EXPECT_EQ(first.Text(), "write /seg.ts: no space left on device");

  // Later failures of the output are never seen: nothing more goes out.
  out.failure = base::Error::New("write /seg.ts: input/output error");
  // The output counts refused calls too, so even a failed attempt to write after the first error
  // would change this number.
  int calls = out.calls;
  base::Error later = w.Write(h264::ByteView(data).first(1));
  EXPECT_TRUE(Is(later, first));
  EXPECT_TRUE(Is(w.Flush(), first));
  EXPECT_TRUE(Is(w.Flush(), first));
  EXPECT_TRUE(Is(w.err(), first));
  EXPECT_EQ(out.calls, calls);
  EXPECT_EQ(out.data().size(), 4096u);

  // A reset writer starts clean.
  tstest::MemoryOutput fresh;
  w.Reset(&fresh);
  EXPECT_FALSE(w.err());
  ASSERT_FALSE(w.Write(h264::ByteView(data).first(3)));
  ASSERT_FALSE(w.Flush());
  // Just the three new bytes arrive, so Reset also drops what was still buffered for the old
  // output.
  EXPECT_EQ(fresh.data().size(), 3u);
}

TEST(BufferedWriterTest, FlushFailureIsKept) {
  tstest::MemoryOutput out;
  out.fail_from = 0;
  BufferedWriter w(&out);
  // Ten bytes fit in the buffer, so Write succeeds although the output is set to fail from the
  // start. The failure shows up in Flush, whose result must therefore be checked.
  ASSERT_FALSE(w.Write(Sequence(10)));
  base::Error err = w.Flush();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(w.Write(Sequence(1)), err));
  EXPECT_TRUE(Is(w.Flush(), err));
}

class SegmentFileTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so it is fixed for the mode checks and put back in
  // TearDown for the tests that follow.
  void SetUp() override { old_umask_ = umask(022); }
  void TearDown() override { umask(old_umask_); }
  testsupport::TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(SegmentFileTest, CreatesWith0666LessUmaskAndTruncates) {
  const std::string path = (dir_.path() / "a.ts").string();
  testsupport::WriteFile(path, "old content that is longer");
  // Differs from the 0644 a new file would get under umask 022, so the check below can tell a kept
  // mode from a fresh one.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  SegmentFile f;
  ASSERT_FALSE(f.Open(path));
  EXPECT_TRUE(f.is_open());
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_FALSE(f.WriteOut(bytes));
  ASSERT_FALSE(f.Close());
  EXPECT_EQ(testsupport::ReadFile(path), std::string("\1\2\3"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file keeps its mode";

  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    umask(mask);
    // The mask is part of the name so that each round creates a new file, as the mode is applied
    // at creation only. Mask 022 gives 0644 and mask 0 gives 0666.
    const std::string fresh = (dir_.path() / ("m" + std::to_string(mask) + ".ts")).string();
    ASSERT_FALSE(f.Open(fresh));
    ASSERT_FALSE(f.Close());
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  }
  // Readable and writable through the descriptor: O_RDWR.
  ASSERT_FALSE(f.Open(path));
}

TEST_F(SegmentFileTest, ErrorsNameTheOperationPathAndReason) {
  const std::string missing = (dir_.path() / "no" / "x.ts").string();
  SegmentFile f;
  base::Error err = f.Open(missing);
  EXPECT_EQ(err.Text(), "open " + missing + ": no such file or directory");
  EXPECT_FALSE(f.is_open());
  // The path is remembered even though the open failed, so the error of Close can still name it.
  EXPECT_EQ(f.Close().Text(), "close " + missing + ": invalid argument");

  const std::string path = (dir_.path() / "b.ts").string();
  ASSERT_FALSE(f.Open(path));
  ASSERT_FALSE(f.Close());
  EXPECT_EQ(f.Close().Text(), "close " + path + ": invalid argument");
  const uint8_t bytes[] = {1};
  EXPECT_EQ(f.WriteOut(bytes).Text(), "write " + path + ": bad file descriptor");
}

TEST_F(SegmentFileTest, WriteFailureOnAFullDevice) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  SegmentFile f;
  ASSERT_FALSE(f.Open("/dev/full"));
  std::vector<uint8_t> data(4096, 0x47);
  EXPECT_EQ(f.WriteOut(data).Text(), "write /dev/full: no space left on device");
  // Close succeeds after the failed write, so the write error is reported by WriteOut alone and
  // must be picked up there.
  EXPECT_FALSE(f.Close());
}

}  // namespace
}  // namespace mpegts
