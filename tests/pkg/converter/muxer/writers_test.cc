// The muxer over writer threads: the segment files hold the same bytes as
// when the muxer makes its file calls itself, and a buffer that fills
// slowly still reaches the file within kMaxHold.

#include "platform/files/writers.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/converter/mpegts_muxer.h"
#include "tests/pkg/converter/muxer/h264_units.h"
#include "tests/pkg/converter/muxer/muxer_test_util.h"
#include "tests/support/support.h"

namespace converter {
namespace {

using namespace std::chrono_literals;
using muxertest::Bytes;
using muxertest::MakeSlice;
using muxertest::Slice;

void WaitForFileCalls(MpegtsMuxer& m) {
  std::promise<void> made;
  m.AfterFileCalls([&made] { made.set_value(); });
  made.get_future().wait();
}

// A GOP of 12: an IDR picture, then P pictures; bodies large enough that a
// segment spans several blocks.
void WriteGop(MpegtsMuxer& m, int gop, const Bytes& sps, const Bytes& pps) {
  for (uint32_t n = 0; n < 12; ++n) {
    const int64_t pts = 90000 + (gop * 12 + n) * 3600;
    Bytes slice = n == 0 ? MakeSlice(Slice::kIDR, 0, 0, 9000) : MakeSlice(Slice::kP, n, 2 * n, 4000 + 97 * n);
    std::vector<Bytes> units = n == 0 ? std::vector<Bytes>{sps, pps, slice} : std::vector<Bytes>{slice};
    ASSERT_FALSE(muxertest::Write(m, units, pts));
  }
}

TEST(MuxerWritersTest, SameBytesAsCallsMadeAtOnce) {
  testsupport::TempDir dir;
  files::Writers writers({.threads = 2});
  const Bytes sps = muxertest::MakeSPS(0);
  const Bytes pps = muxertest::MakePPS();
  auto record = [&](const std::string& name, files::Writers* w) {
    sdp::H264Format format;
    MpegtsMuxer m;
    m.SetWriters(w);
    m.SetCamera(name);
    m.H264Format = &format;
    std::vector<std::string> paths;
    for (int seg = 0; seg < 3; ++seg) {
      paths.push_back((dir.path() / (name + std::to_string(seg) + ".ts")).string());
      EXPECT_FALSE(muxertest::Open(m, paths.back()));
      for (int gop = 0; gop < 4; ++gop) WriteGop(m, seg * 4 + gop, sps, pps);
      muxertest::Close(m);
    }
    WaitForFileCalls(m);
    return paths;
  };
  std::vector<std::string> direct = record("direct", nullptr);
  std::vector<std::string> queued = record("queued", &writers);
  ASSERT_EQ(direct.size(), queued.size());
  for (size_t i = 0; i < direct.size(); ++i) {
    std::string a = testsupport::ReadFile(direct[i]);
    std::string b = testsupport::ReadFile(queued[i]);
    EXPECT_GT(a.size(), 3 * MpegtsMuxer::kBlockSize) << direct[i];
    EXPECT_TRUE(a == b) << direct[i] << " and " << queued[i] << " differ";
  }
}

// A camera of a low rate: its few bytes are handed to the file once the
// oldest has waited kMaxHold, long before the buffer is full.
TEST(MuxerWritersTest, SlowBytesReachTheFileWithinTheHold) {
  testsupport::TempDir dir;
  files::Writers writers({.threads = 1});
  sdp::H264Format format;
  MpegtsMuxer m;
  m.SetWriters(&writers);
  m.H264Format = &format;
  const std::string path = (dir.path() / "slow.ts").string();
  ASSERT_FALSE(muxertest::Open(m, path));
  const Bytes sps = muxertest::MakeSPS(0);
  const Bytes pps = muxertest::MakePPS();
  ASSERT_FALSE(muxertest::Write(m, {sps, pps, MakeSlice(Slice::kIDR, 0, 0)}, 90000));
  WaitForFileCalls(m);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  std::this_thread::sleep_for(MpegtsMuxer::kMaxHold + 100ms);
  ASSERT_FALSE(muxertest::Write(m, {MakeSlice(Slice::kP, 1, 2)}, 93600));
  WaitForFileCalls(m);
  const auto size = std::filesystem::file_size(path);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(size % 188, 0u);
  ASSERT_FALSE(muxertest::Write(m, {MakeSlice(Slice::kP, 2, 4)}, 97200));
  WaitForFileCalls(m);
  EXPECT_EQ(std::filesystem::file_size(path), size) << "held until the close";
  muxertest::Close(m);
  WaitForFileCalls(m);
  EXPECT_GT(std::filesystem::file_size(path), size);
}

}  // namespace
}  // namespace converter
