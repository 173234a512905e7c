// A camera whose RTP clock jumps in the middle of the session, under the
// same SSRC: back, as when it restarts its encoder, or far forward, as
// when its clock is set. The recorder drops the pictures up to the next
// IDR, from there on runs its timestamps on from where they were, says so
// once, and records on: the segment's pictures follow each other a frame
// apart, DTS and PCR never go back, and it decodes and remuxes without a
// word.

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

using tstest::Diff33;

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
  int64_t shift;  // 90 kHz: below 0 back, above 0 forward
  bool jump;      // taken for a jump (not a gap kept as it is)
};

void PrintTo(const JumpCase& c, std::ostream* os) { *os << c.name; }

const JumpCase kCases[] = {
    // Three IDR periods back: waiting for the PTS to pass the last DTS
    // again would lose six seconds.
    {"SixSecondsBack", -6 * kSecond, true},
    // Back past the session's first picture: the camera's timestamps go
    // below zero.
    {"TenMinutesBack", -600 * kSecond, true},
    // Forward by more than ten seconds: the segment would hold a gap no
    // camera leaves while its session lives.
    {"ElevenSecondsForward", 11 * kSecond, true},
    {"TenMinutesForward", 600 * kSecond, true},
    // Five seconds forward: a gap in the stream, kept as it came.
    {"FiveSecondsForward", 5 * kSecond, false},
};

// A duration as the log writes it: "240ms", "10.5s", "10m0.04s".
double Seconds(const std::string& text) {
  std::smatch m;
  if (std::regex_match(text, m, std::regex("([0-9.]+)ms"))) return std::stod(m[1]) / 1000;
  if (std::regex_match(text, m, std::regex("(?:([0-9]+)m)?([0-9.]+)s"))) {
    return (m[1].matched ? std::stod(m[1]) * 60 : 0) + std::stod(m[2]);
  }
  ADD_FAILURE() << "not a duration: " << text;
  return 0;
}

class TimestampsJump : public testing::TestWithParam<JumpCase> {};

TEST_P(TimestampsJump, VideoRunsOnFromTheNextIDR) {
  const JumpCase& c = GetParam();
  testsupport::TempDir tmp;
  Script script;
  script.fault = c.shift < 0 ? Fault::kTimestampJumpBack : Fault::kTimestampJumpForward;
  script.at_packet = 150;
  script.size = static_cast<size_t>(std::abs(c.shift));
  ProxiedCamera cam({"--no-audio"}, script);
  e2e::WriteCameraList(tmp.path(), e2e::CameraListYAML({{"gate", cam.Url()}}));
  e2e::Recorder rec(tmp.path());
  ASSERT_TRUE(rec.WaitForLines({"^Start recording$"}, 15s));
  ASSERT_TRUE(WaitForFaults(*cam.proxy, 1, 20s)) << rec.Stderr();
  if (c.jump) {
    ASSERT_TRUE(rec.WaitForLines({"^stream: timestamps jumped "}, 10s));
  }

  // A few seconds more of video after the jump reach the file.
  auto segments = e2e::WaitForSegments(tmp.path(), cam.Id(), 1, 5s);
  ASSERT_EQ(segments.size(), 1u);
  std::error_code ec;
  const uintmax_t at_jump = fs::file_size(segments[0], ec);
  EXPECT_TRUE(WaitForSize(segments[0], at_jump + 16 * 4096, 20s)) << rec.Stderr();
  ASSERT_FALSE(rec.Wait(0s).has_value()) << rec.Stderr();
  rec.Signal(SIGTERM);
  ASSERT_EQ(rec.Wait(10s), 128 + SIGTERM) << rec.Stderr();
  EXPECT_EQ(rec.PanicText(), "");

  // Said once, with about how far the clock went and what it cost: the
  // pictures up to the next IDR, at most an IDR period.
  auto told = rec.MessagesWith("timestamps jumped");
  if (c.jump) {
    ASSERT_EQ(told.size(), 1u) << rec.Stderr();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(told[0], m,
                                 std::regex("^stream: timestamps jumped (back|forward) by (.+): they run on from the "
                                            "last picture written at this IDR, ([0-9]+) access units? dropped "
                                            "before it$")))
        << told[0];
    EXPECT_EQ(m[1], c.shift < 0 ? "back" : "forward");
    EXPECT_NEAR(Seconds(m[2]), static_cast<double>(std::abs(c.shift)) / kSecond, 0.3) << told[0];
    EXPECT_LE(std::stol(m[3]), kIdrPeriod / kFrame + 1) << told[0];
  } else {
    EXPECT_TRUE(told.empty()) << told[0];
  }

  segments = e2e::Segments(tmp.path(), cam.Id());
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_TRUE(e2e::StartsWithPatPmtIdr(segments[0]));
  std::vector<tstest::Pes> pes = ReadPes(segments[0]);
  std::vector<e2e::VideoPacket> probed = e2e::VideoPackets(segments[0]);
  ASSERT_EQ(probed.size(), pes.size());
  ASSERT_FALSE(pes.empty());

  // DTS never go back, nor does a DTS pass its PTS.
  int64_t last_dts = pes[0].dts.value_or(pes[0].pts);
  for (size_t i = 0; i < pes.size(); ++i) {
    SCOPED_TRACE(i);
    const int64_t dts = pes[i].dts.value_or(pes[i].pts);
    EXPECT_LE(Diff33(dts, pes[i].pts), 0);
    EXPECT_GE(Diff33(dts, last_dts), 0);
    last_dts = dts;
  }
  // Nor does the PCR.
  {
    std::string text = testsupport::ReadFile(segments[0]);
    tstest::Bytes data(text.begin(), text.end());
    std::vector<tstest::Packet> packets;
    ASSERT_EQ(tstest::ParsePackets(data, &packets), "");
    std::optional<int64_t> last_pcr;
    for (const auto& p : packets) {
      if (!p.pcr_base) continue;
      if (last_pcr) {
        EXPECT_GE(Diff33(static_cast<int64_t>(*p.pcr_base), *last_pcr), 0) << "PCR went back";
      }
      last_pcr = static_cast<int64_t>(*p.pcr_base);
    }
  }

  // In presentation order the pictures follow each other a frame apart:
  // the IDR after the jump comes one frame after the last picture before
  // it. A gap that is no jump stays where it was, once. The last picture
  // or two may lack the B-frames presented before it, cut off by the stop.
  std::vector<int64_t> pts;
  for (const auto& p : pes) pts.push_back(Diff33(p.pts, pes[0].pts));
  std::sort(pts.begin(), pts.end());
  EXPECT_EQ(std::adjacent_find(pts.begin(), pts.end()), pts.end()) << "a picture twice";
  size_t gaps = 0;
  for (size_t i = 1; i + 3 < pts.size(); ++i) {
    const int64_t step = pts[i] - pts[i - 1];
    if (step == kFrame) continue;
    ++gaps;
    EXPECT_FALSE(c.jump) << "pictures " << step << " ticks apart at " << i;
    if (!c.jump) {
      EXPECT_NEAR(static_cast<double>(step), static_cast<double>(c.shift), 2.0 * kIdrPeriod);
    }
  }
  EXPECT_EQ(gaps, c.jump ? 0u : 1u);
  EXPECT_GE(pts.back() - pts.front(), 4 * kSecond) << "too little recorded";

  // Every picture decodes, without a word, and ffmpeg's own muxer takes
  // the timestamps as they are.
  EXPECT_TRUE(e2e::WholeTsPackets(segments[0]));
  auto decoded = testsupport::Run(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
      ShellQuote(segments[0].string()));
  EXPECT_EQ(decoded.status, 0) << decoded.output;
  std::vector<std::string> lines = testsupport::Lines(decoded.output);
  std::erase(lines, "");
  // The count comes once for the stream and once for its program.
  EXPECT_EQ(lines, std::vector<std::string>(2, std::to_string(pes.size()))) << decoded.output;
  auto remux = testsupport::Run("ffmpeg -v warning -i " + ShellQuote(segments[0].string()) + " -c copy -f mpegts -y " +
                                ShellQuote((tmp.path() / "again.ts").string()) + " 2>&1");
  EXPECT_EQ(remux.status, 0) << remux.output;
  EXPECT_EQ(remux.output.find("onotonic"), std::string::npos) << remux.output;
}

INSTANTIATE_TEST_SUITE_P(Faults, TimestampsJump, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<JumpCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faults
