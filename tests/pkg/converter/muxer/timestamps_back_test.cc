// A camera whose RTP clock jumps in the middle of a session (an encoder
// restart under the same SSRC steps it back, a clock set anew steps it
// forward): real encoder output with every PTS from one access unit on
// moved, through the muxer, read back by our own reader, ffprobe and
// ffmpeg. From the next IDR on the output runs on from where it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "pkg/converter/mpegts_muxer.h"
#include "platform/base/log.h"
#include "tests/pkg/converter/muxer/muxer_test_util.h"
#include "tests/support/h264/clip.h"
#include "tests/support/support.h"

namespace converter {
namespace {

using testsupport::ShellQuote;

constexpr int64_t kSecond = 90000;
constexpr int64_t kFrame = kSecond / 25;  // the clips' frame rate

using tstest::Diff33;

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

struct Packet {
  int64_t pts = 0;
  bool key = false;
};

// ffprobe's PTS and key frame flag of every video packet, in file order.
std::vector<Packet> Probe(const std::string& file) {
  auto r = testsupport::Run("ffprobe -v error -select_streams v:0 -show_entries packet=pts,flags -of csv=p=0 " +
                            ShellQuote(file));
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<Packet> packets;
  const std::regex line_re("^(-?\\d+),(\\S+)$");
  for (const std::string& line : testsupport::Lines(r.output)) {
    std::smatch m;
    if (!std::regex_match(line, m, line_re)) continue;
    packets.push_back({std::stoll(m[1]), m[2].str().find('K') != std::string::npos});
  }
  return packets;
}

struct Step {
  const char* name;
  int bframes;
  bool pyramid;
  int64_t base;   // added to every PTS of the clip
  int at;         // the first access unit, in decoding order, moved
  int64_t shift;  // how far, 90 kHz: below 0 back, above 0 forward
  bool jump;      // a jump: dropped up to the next IDR, which runs on
};

void PrintTo(const Step& s, std::ostream* os) { *os << s.name; }

class TimestampsBackTest : public ::testing::TestWithParam<Step> {
 protected:
  void SetUp() override {
    base::SetLogSinkForTesting([this](std::string_view record) { log_.emplace_back(record); });
  }
  void TearDown() override { base::SetLogSinkForTesting(nullptr); }

  std::vector<std::string> log_;
};

TEST_P(TimestampsBackTest, VideoRunsOnFromTheNextIDR) {
  const Step& step = GetParam();
  testsupport::ClipOptions options;
  options.frames = 100;
  options.gop = 25;
  options.bframes = step.bframes;
  options.pyramid = step.pyramid;
  testsupport::TempDir dir;
  std::vector<testsupport::ClipAccessUnit> clip = testsupport::MakeH264Clip(options, dir.path());
  ASSERT_EQ(clip.size(), 100u);
  ASSERT_FALSE(clip[static_cast<size_t>(step.at)].idr);

  // The camera's clock as the muxer sees it, and the IDR after the step.
  std::vector<int64_t> pts(clip.size());
  size_t next_idr = 0;
  for (size_t i = 0; i < clip.size(); ++i) {
    const bool moved = i >= static_cast<size_t>(step.at);
    pts[i] = clip[i].pts + step.base + (moved ? step.shift : 0);
    if (moved && clip[i].idr && next_idr == 0) next_idr = i;
  }
  ASSERT_GT(next_idr, 0u);

  sdp::H264Format format;
  MpegtsMuxer m;
  m.H264Format = &format;
  m.SetCamera("gate");
  const std::string segment = (dir.path() / "seg.ts").string();
  ASSERT_FALSE(muxertest::Open(m, segment));
  std::vector<size_t> written;
  std::vector<int64_t> offsets;  // the muxer's shift of each one written
  for (size_t i = 0; i < clip.size(); ++i) {
    std::vector<h264::NalView> units(clip[i].nalus.begin(), clip[i].nalus.end());
    base::Error err = m.WriteH264(units, pts[i]);
    const bool dropped = step.jump && i >= static_cast<size_t>(step.at) && i < next_idr;
    if (dropped) {
      EXPECT_TRUE(err) << "access unit " << i << " before the IDR, which it may need, was written";
    } else {
      EXPECT_FALSE(err) << "access unit " << i << ": " << err.Text();
    }
    if (!err) {
      written.push_back(i);
      offsets.push_back(m.pts_offset());
    }
  }
  muxertest::Close(m);

  // One line tells of the jump and of what it cost, no more.
  std::vector<std::string> told;
  for (const std::string& record : log_) {
    if (record.find("timestamps jumped") != std::string::npos) told.push_back(record);
  }
  if (step.jump) {
    ASSERT_EQ(told.size(), 1u);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        told[0], match,
        std::regex(" gate: timestamps jumped (back|forward) by ([0-9.ms]+): they run on from the last picture "
                   "written at this IDR, ([0-9]+) access units dropped before it\n?$")))
        << told[0];
    EXPECT_EQ(match[1], step.shift < 0 ? "back" : "forward");
    // Measured from the latest picture written, which may lie a few frames
    // after the first one moved.
    const double by = Seconds(match[2]);
    EXPECT_NEAR(by, static_cast<double>(std::abs(step.shift)) / kSecond, 0.3);
    EXPECT_EQ(std::stoul(match[3]), next_idr - static_cast<size_t>(step.at));
    ASSERT_EQ(written.size(), clip.size() - (next_idr - static_cast<size_t>(step.at)));
  } else {
    EXPECT_TRUE(told.empty()) << told[0];
    EXPECT_EQ(written.size(), clip.size());
  }

  // The segment holds exactly what was written. Before the jump each
  // access unit has its own PTS; from the IDR on all are moved by one
  // offset, which presents the IDR one frame after the latest picture
  // before it. DTS, and the PCR with it, never go back, and the PTS never
  // falls behind what was shown before the jump.
  muxertest::Segment seg = muxertest::ReadSegment(segment);
  std::vector<tstest::Pes>& pes = seg.pes;
  std::vector<Packet> packets = Probe(segment);
  ASSERT_EQ(pes.size(), written.size());
  ASSERT_EQ(packets.size(), written.size());
  std::optional<int64_t> last_dts;
  std::optional<int64_t> max_before;  // the latest PTS before the IDR after the jump
  for (size_t k = 0; k < pes.size(); ++k) {
    const size_t i = written[k];
    SCOPED_TRACE("access unit " + std::to_string(i));
    const bool after = step.jump && i >= next_idr;
    const int64_t want = pts[i] + offsets[k];
    EXPECT_EQ(offsets[k], after ? offsets.back() : 0);
    EXPECT_EQ(Diff33(pes[k].pts, want), 0);
    EXPECT_EQ(Diff33(packets[k].pts, want), 0);
    EXPECT_EQ(packets[k].key, clip[i].idr);
    if (!after) max_before = std::max(max_before.value_or(pes[k].pts), pes[k].pts);
    if (step.jump && i == next_idr) {
      EXPECT_FALSE(pes[k].dts) << "DTS apart from the PTS";
      EXPECT_EQ(pes[k].pts, *max_before + kFrame);
    }
    if (after) {
      EXPECT_GT(Diff33(pes[k].pts, *max_before), 0);
    }
    const int64_t dts = pes[k].dts.value_or(pes[k].pts);
    EXPECT_LE(Diff33(dts, pes[k].pts), 0);
    if (last_dts) {
      EXPECT_GE(Diff33(dts, *last_dts), 0);
    }
    last_dts = dts;
  }
  std::optional<int64_t> last_pcr;
  for (const tstest::Packet& p : seg.packets) {
    if (!p.pcr_base) continue;
    if (last_pcr) {
      EXPECT_GE(Diff33(static_cast<int64_t>(*p.pcr_base), *last_pcr), 0) << "PCR went back";
    }
    last_pcr = static_cast<int64_t>(*p.pcr_base);
  }

  // Every picture written decodes, and nothing written refers to a
  // picture that was dropped, so the decoder has nothing to say; ffmpeg's
  // own muxer takes the timestamps without a word about their order.
  auto decoded = testsupport::Run(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
      ShellQuote(segment));
  EXPECT_EQ(decoded.status, 0) << decoded.output;
  std::vector<std::string> lines = testsupport::Lines(decoded.output);
  std::erase(lines, "");
  // The count comes once for the stream and once for its program.
  EXPECT_EQ(lines, std::vector<std::string>(2, std::to_string(written.size()))) << decoded.output;
  auto remux = testsupport::Run("ffmpeg -v warning -i " + ShellQuote(segment) + " -c copy -f mpegts -y " +
                                ShellQuote((dir.path() / "again.ts").string()) + " 2>&1");
  EXPECT_EQ(remux.status, 0) << remux.output;
  EXPECT_EQ(remux.output.find("onotonic"), std::string::npos) << remux.output;
}

INSTANTIATE_TEST_SUITE_P(Steps, TimestampsBackTest,
                         ::testing::Values(
                             // Ten seconds back in the middle of a GOP; the estimator follows
                             // B-frames by the picture order count.
                             Step{"TenSecondsBackBFrames", 2, false, 60 * kSecond, 37, -10 * kSecond, true},
                             Step{"TenSecondsBackPyramid", 3, true, 60 * kSecond, 37, -10 * kSecond, true},
                             // Without B-frames x264 uses picture order count type 2, where
                             // the DTS is the PTS.
                             Step{"TenSecondsBackNoBFrames", 0, false, 60 * kSecond, 37, -10 * kSecond, true},
                             // Back past the session's first picture: the camera's timestamps
                             // go below zero; the output does not.
                             Step{"BackPastZero", 2, false, 0, 37, -10 * kSecond, true},
                             // A fifth of a second back is a jump as well: the pictures would
                             // be presented before others already shown.
                             Step{"SmallStepBack", 2, false, 60 * kSecond, 37, -kSecond / 5, true},
                             // Forward by more than ten seconds: a gap no camera leaves while
                             // its session lives.
                             Step{"ElevenSecondsForward", 2, false, 60 * kSecond, 37, 11 * kSecond, true},
                             Step{"TenMinutesForwardNoBFrames", 0, false, 60 * kSecond, 37, 600 * kSecond, true},
                             // Forward by five seconds: a gap in the stream, kept as it is.
                             Step{"FiveSecondsForward", 2, false, 60 * kSecond, 37, 5 * kSecond, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace converter
