// A camera that sends broken things over the interleaved TCP stream:
// bytes that are no frame, frames cut short, RTP and RTCP garbage, NAL
// units and access units over the limits. (Timestamps that jump back:
// timestamps_test.cc.)
// The recorder either ends with the client's error or records on; it never
// crashes, and what it closed decodes without a word from ffmpeg.

#include <signal.h>

#include <regex>
#include <thread>

#include "tests/faults/faults.h"

namespace faults {
namespace {

using namespace std::chrono_literals;

struct StreamCase {
  const char* name;
  Script script;
  // Empty: recording goes on after the fault. Else the recorder ends with
  // status 2 and this panic text (a regular expression).
  std::string panic;
  // Recording on, the file grows after the fault.
  bool grows = true;
  // ffmpeg decodes what was written without a word; else it only decodes
  // (exit status 0), the pictures' missing references reported.
  bool clean = true;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

Script Make(Fault fault, int at_packet, size_t size, int repeat_every = 0) {
  Script s;
  s.fault = fault;
  s.at_packet = at_packet;
  s.size = size;
  s.repeat_every = repeat_every;
  return s;
}

constexpr size_t kMaxUnit = 8388608;  // bytes in one NAL unit or one access unit

const StreamCase kCases[] = {
    // Not '$' where a frame or a message starts: the stream cannot go on.
    {"BytesOutsideAnyFrame", Make(Fault::kGarbageBytes, 100, 64), "^invalid RTSP message at byte \\d+: .+$"},
    // The length of the frame counts bytes of the frames after it, and
    // the reader lands inside one of them.
    {"FrameCutShortStreamGoesOn", Make(Fault::kTruncateThenGoOn, 100, 0), "^invalid RTSP message at byte \\d+: .+$"},
    {"FrameCutShortThenClosed", Make(Fault::kTruncateThenClose, 100, 0), "^connection closed by the camera$"},
    // Well framed, but no RTP or RTCP inside: dropped, one at a time.
    {"RandomRtpFrames", Make(Fault::kGarbageRtp, 50, 300, 20), ""},
    {"RandomRtcpFrames", Make(Fault::kGarbageRtcp, 50, 300, 20), ""},
    {"ShortRtpFrames", Make(Fault::kGarbageRtp, 50, 5, 20), ""},
    // One byte over the limit, as FU-A fragments: the unit is dropped, and
    // with it the access unit it was all of.
    {"NalUnitOverTheLimit", Make(Fault::kOversizedUnit, 100, kMaxUnit), ""},
    // Twenty-six units, the last a slice that would not decode if kept.
    {"AccessUnitOfTooManyUnits", Make(Fault::kManyUnits, 60, 26, 40), ""},
};

class StreamFault : public testing::TestWithParam<StreamCase> {};

TEST_P(StreamFault, EndsWithTheClientsErrorOrRecordsOn) {
  const StreamCase& c = GetParam();
  testsupport::TempDir tmp;
  ProxiedCamera cam({"--no-audio"}, c.script);
  e2e::WriteCameraList(tmp.path(), e2e::CameraListYAML({{"gate", cam.Url()}}));
  e2e::Recorder rec(tmp.path());
  ASSERT_TRUE(rec.WaitForLines({"^Start recording$"}, 15s));
  ASSERT_TRUE(WaitForFaults(*cam.proxy, 1, 20s)) << rec.Stderr();

  if (c.panic.empty()) {
    auto segments = e2e::WaitForSegments(tmp.path(), cam.Id(), 1, 5s);
    ASSERT_EQ(segments.size(), 1u);
    // Video after the fault reaches the file: it grows by a few more
    // 4096-byte blocks.
    std::error_code ec;
    const uintmax_t at_fault = fs::file_size(segments[0], ec);
    if (c.grows) {
      EXPECT_TRUE(WaitForSize(segments[0], at_fault + 4 * 4096, 20s)) << rec.Stderr();
    } else {
      std::this_thread::sleep_for(3s);
    }
    ASSERT_FALSE(rec.Wait(0s).has_value()) << rec.Stderr();
    rec.Signal(SIGTERM);
    ASSERT_EQ(rec.Wait(10s), 128 + SIGTERM) << rec.Stderr();
    EXPECT_EQ(rec.PanicText(), "");
    // The proxy renumbers around what it adds, so no gap is seen.
    EXPECT_TRUE(rec.MessagesWith(" lost").empty()) << rec.Stderr();
  } else {
    ASSERT_TRUE(rec.Wait(30s).has_value()) << rec.Stderr();
    EXPECT_EQ(rec.Wait(0s), 2) << rec.Stderr();
    EXPECT_TRUE(std::regex_match(rec.PanicText(), std::regex(c.panic))) << rec.Stderr();
  }
  // Flushed at the end either way.
  auto segments = e2e::Segments(tmp.path(), cam.Id());
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_TRUE(e2e::StartsWithPatPmtIdr(segments[0]));
  if (c.clean) {
    ExpectCleanSegments(segments);
  } else {
    EXPECT_TRUE(e2e::WholeTsPackets(segments[0]));
    auto decoded = e2e::Decode(segments);
    EXPECT_EQ(decoded.status, 0) << decoded.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, StreamFault, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faults
