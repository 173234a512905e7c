// A camera whose RTP clock steps back in the middle of the session, under
// the same SSRC, as when it restarts its encoder: the recorder drops the
// pictures up to the next IDR, starts its decode timestamps again there,
// says so once, and records on without a gap. What it closed decodes
// without a word.

#include <signal.h>

#include <algorithm>
#include <optional>
#include <regex>

#include "tests/faults/faults.h"
#include "tests/platform/mpegts/ts_reader.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using testsupport::ShellQuote;

constexpr int64_t kSecond = 90000;
constexpr int64_t kFrame = 3600;             // democam's 25 fps
constexpr int64_t kIdrPeriod = 2 * kSecond;  // democam's IDR pictures
constexpr int64_t kWrap = int64_t{1} << 33;

// a - b on the 33-bit clock of a transport stream, in [-2^32, 2^32).
int64_t Diff33(int64_t a, int64_t b) {
  int64_t d = (a - b) % kWrap;
  if (d < 0) d += kWrap;
  return d >= kWrap / 2 ? d - kWrap : d;
}

// The video PES packets of a segment, as our own reader sees them.
std::vector<tstest::Pes> ReadPes(const fs::path& segment) {
  std::string text = testsupport::ReadFile(segment);
  tstest::Bytes data(text.begin(), text.end());
  std::vector<tstest::Packet> packets;
  std::vector<tstest::Pes> pes;
  EXPECT_EQ(tstest::ParsePackets(data, &packets), "");
  EXPECT_EQ(tstest::GatherPes(packets, 0x0100, &pes), "");
  return pes;
}

struct JumpCase {
  const char* name;
  int64_t back;  // 90 kHz
};

void PrintTo(const JumpCase& c, std::ostream* os) { *os << c.name; }

const JumpCase kCases[] = {
    // Three IDR periods: waiting for the PTS to pass the last DTS again
    // would lose six seconds, not two.
    {"SixSecondsBack", 6 * kSecond},
    // Back past the session's first picture: the timestamps go below zero
    // and are written modulo 2^33; waiting would lose ten minutes.
    {"TenMinutesBack", 600 * kSecond},
};

class TimestampsBack : public testing::TestWithParam<JumpCase> {};

TEST_P(TimestampsBack, VideoResumesAtTheNextIDR) {
  const JumpCase& c = GetParam();
  testsupport::TempDir tmp;
  Script script;
  script.fault = Fault::kTimestampJumpBack;
  script.at_packet = 150;
  script.size = static_cast<size_t>(c.back);
  ProxiedCamera cam({"--no-audio"}, script);
  e2e::WriteCameraList(tmp.path(), e2e::CameraListYAML({{"gate", cam.Url()}}));
  e2e::Recorder rec(tmp.path());
  ASSERT_TRUE(rec.WaitForLines({"^Start recording$"}, 15s));
  ASSERT_TRUE(WaitForFaults(*cam.proxy, 1, 20s)) << rec.Stderr();
  ASSERT_TRUE(rec.WaitForLines({"^stream: timestamps went back by "}, 10s));

  // A few seconds more of video after the restart reach the file.
  auto segments = e2e::WaitForSegments(tmp.path(), cam.Id(), 1, 5s);
  ASSERT_EQ(segments.size(), 1u);
  std::error_code ec;
  const uintmax_t at_restart = fs::file_size(segments[0], ec);
  EXPECT_TRUE(WaitForSize(segments[0], at_restart + 16 * 4096, 20s)) << rec.Stderr();
  ASSERT_FALSE(rec.Wait(0s).has_value()) << rec.Stderr();
  rec.Signal(SIGTERM);
  ASSERT_EQ(rec.Wait(10s), 128 + SIGTERM) << rec.Stderr();
  EXPECT_EQ(rec.PanicText(), "");

  // Said once, with about how far the clock went: the estimate falls short
  // by the picture or two that the last DTS trails the pictures written.
  auto told = rec.MessagesWith("timestamps went back");
  ASSERT_EQ(told.size(), 1u) << rec.Stderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      told[0], m, std::regex("^stream: timestamps went back by (.+): decode timestamps start again at this IDR$")))
      << told[0];
  const std::string back_text = m[1].str();
  std::smatch parts;
  double back_seconds = 0;
  if (std::regex_match(back_text, parts, std::regex("^(?:(\\d+)m)?([0-9.]+)s$"))) {
    back_seconds = (parts[1].matched ? 60 * std::stod(parts[1]) : 0) + std::stod(parts[2]);
  }
  EXPECT_LE(back_seconds, static_cast<double>(c.back) / kSecond) << told[0];
  EXPECT_GE(back_seconds, static_cast<double>(c.back) / kSecond - 0.2) << told[0];

  segments = e2e::Segments(tmp.path(), cam.Id());
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_TRUE(e2e::StartsWithPatPmtIdr(segments[0]));
  std::vector<tstest::Pes> pes = ReadPes(segments[0]);
  std::vector<e2e::VideoPacket> probed = e2e::VideoPackets(segments[0]);
  ASSERT_EQ(probed.size(), pes.size());
  ASSERT_FALSE(pes.empty());

  // On the camera's clock from the session's first picture; the pictures
  // after the step are the first presented well before what came earlier.
  std::vector<int64_t> pts;
  for (const auto& p : pes) pts.push_back(Diff33(p.pts, pes[0].pts));
  size_t jump = 0;
  int64_t max_before = pts[0];
  for (size_t i = 1; i < pts.size() && jump == 0; ++i) {
    if (pts[i] < max_before - c.back / 2) {
      jump = i;
    } else {
      max_before = std::max(max_before, pts[i]);
    }
  }
  ASSERT_GT(jump, 0u) << "nothing written after the step";
  SCOPED_TRACE("first picture after the step: " + std::to_string(jump));

  // The first picture kept after the step is the next IDR: on the camera's
  // old clock within one IDR period of the last picture kept before it.
  EXPECT_TRUE(probed[jump].key);
  EXPECT_FALSE(pes[jump].dts) << "the IDR's DTS is not its PTS";
  const int64_t gap = pts[jump] + c.back - max_before;
  EXPECT_GT(gap, 0);
  EXPECT_LE(gap, kIdrPeriod + 2 * kFrame);

  // From that IDR on every picture is there, presented from the IDR on,
  // its DTS never after its PTS and never decreasing. The last picture or
  // two may lack the B-frames presented before it, cut off by the stop.
  std::vector<int64_t> after(pts.begin() + static_cast<long>(jump), pts.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(std::adjacent_find(after.begin(), after.end()), after.end()) << "a picture twice";
  EXPECT_EQ(after.front(), pts[jump]);
  const int64_t span = after.back() - after.front();
  EXPECT_GE(span, 2 * kSecond) << "less than two seconds recorded after the step";
  EXPECT_GE(static_cast<int64_t>(after.size()), span / kFrame + 1 - 2);
  int64_t last_dts = pes[jump].pts;
  for (size_t i = jump; i < pes.size(); ++i) {
    SCOPED_TRACE(i);
    const int64_t dts = pes[i].dts.value_or(pes[i].pts);
    EXPECT_LE(Diff33(dts, pes[i].pts), 0);
    EXPECT_GE(Diff33(dts, last_dts), 0);
    last_dts = dts;
  }

  // Every picture decodes, without a word. ffprobe decodes without muxing
  // again; ffmpeg's own muxer would object to the DTS stepping back.
  EXPECT_TRUE(e2e::WholeTsPackets(segments[0]));
  auto decoded = testsupport::Run(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
      ShellQuote(segments[0].string()));
  EXPECT_EQ(decoded.status, 0) << decoded.output;
  std::vector<std::string> lines = testsupport::Lines(decoded.output);
  std::erase(lines, "");
  // The count comes once for the stream and once for its program.
  EXPECT_EQ(lines, std::vector<std::string>(2, std::to_string(pes.size()))) << decoded.output;
}

INSTANTIATE_TEST_SUITE_P(Faults, TimestampsBack, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<JumpCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faults
