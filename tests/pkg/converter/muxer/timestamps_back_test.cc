// A camera whose RTP clock steps back in the middle of a session (an
// encoder restart under the same SSRC): real encoder output with every PTS
// from one access unit on moved back, through the muxer, read back by
// ffprobe and ffmpeg.

#include <gtest/gtest.h>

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
constexpr int64_t kWrap = int64_t{1} << 33;

// a - b on the 33-bit clock of a transport stream, in [-2^32, 2^32).
int64_t Diff33(int64_t a, int64_t b) {
  int64_t d = (a - b) % kWrap;
  if (d < 0) d += kWrap;
  return d >= kWrap / 2 ? d - kWrap : d;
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
  int64_t base;  // added to every PTS of the clip
  int at;        // the first access unit, in decoding order, moved back
  int64_t back;  // how far, 90 kHz
  bool restart;  // the next IDR starts the decode timestamps again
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

TEST_P(TimestampsBackTest, VideoResumesAtTheNextIDR) {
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
    pts[i] = clip[i].pts + step.base - (moved ? step.back : 0);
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
  for (size_t i = 0; i < clip.size(); ++i) {
    std::vector<h264::NalView> units(clip[i].nalus.begin(), clip[i].nalus.end());
    base::Error err = m.WriteH264(units, pts[i]);
    if (!err) written.push_back(i);
    if (i < static_cast<size_t>(step.at) || i >= next_idr) {
      EXPECT_FALSE(err) << "access unit " << i << ": " << err.Text();
    }
    if (step.restart && i >= static_cast<size_t>(step.at) && i < next_idr) {
      EXPECT_TRUE(err) << "access unit " << i << " before the IDR, which it may need, was written";
    }
  }
  muxertest::Close(m);

  // One line tells of the step, no more; a step that the next IDR does not
  // need to undo tells nothing.
  std::vector<std::string> told;
  for (const std::string& record : log_) {
    if (record.find("timestamps went back") != std::string::npos) told.push_back(record);
  }
  if (step.restart) {
    ASSERT_EQ(told.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(told[0], m,
                                  std::regex(" gate: timestamps went back by ([0-9.]+)s: decode timestamps start "
                                             "again at this IDR\n?$")))
        << told[0];
    // The estimate falls short of the step by the picture or two that the
    // last DTS trails the pictures written.
    const double back = std::stod(m[1]);
    EXPECT_LE(back, static_cast<double>(step.back) / kSecond);
    EXPECT_GE(back, static_cast<double>(step.back) / kSecond - 0.2);
  } else {
    EXPECT_TRUE(told.empty()) << told[0];
    EXPECT_GT(written.size(), static_cast<size_t>(step.at)) << "nothing written after the step";
    EXPECT_LT(written.size(), clip.size()) << "a step back with nothing refused";
  }

  // The segment holds exactly what was written, each access unit with its
  // own PTS, and a DTS that never passes the PTS and never decreases, but
  // at the IDR that starts again: there it equals the PTS. The PES headers
  // tell the timestamps as written; ffprobe tells which pictures it takes
  // for key frames.
  std::vector<tstest::Pes> pes = muxertest::ReadSegment(segment).pes;
  std::vector<Packet> packets = Probe(segment);
  ASSERT_EQ(pes.size(), written.size());
  ASSERT_EQ(packets.size(), written.size());
  std::optional<int64_t> last_dts;
  for (size_t k = 0; k < pes.size(); ++k) {
    const size_t i = written[k];
    SCOPED_TRACE("access unit " + std::to_string(i));
    EXPECT_EQ(Diff33(pes[k].pts, pts[i]), 0);
    EXPECT_EQ(Diff33(packets[k].pts, pts[i]), 0);
    EXPECT_EQ(packets[k].key, clip[i].idr);
    const int64_t dts = pes[k].dts.value_or(pes[k].pts);
    EXPECT_LE(Diff33(dts, pes[k].pts), 0);
    if (step.restart && i == next_idr) {
      EXPECT_FALSE(pes[k].dts) << "DTS apart from the PTS";
      ASSERT_TRUE(last_dts);
      EXPECT_LT(Diff33(dts, *last_dts), 0) << "the DTS went on instead of starting again";
    } else if (last_dts) {
      EXPECT_GE(Diff33(dts, *last_dts), 0);
    }
    last_dts = dts;
    // Once the fresh estimator has seen a GOP it gives the encoder's own
    // DTS again.
    if (step.restart && i >= next_idr + static_cast<size_t>(options.gop)) {
      EXPECT_EQ(Diff33(dts, clip[i].dts + step.base - step.back), 0);
    }
  }

  // Every picture written decodes; with the restart nothing written refers
  // to a picture that was dropped, so the decoder has nothing to say.
  // (ffprobe decodes without muxing again: ffmpeg's own muxer would object
  // to the DTS that steps back.)
  auto decoded = testsupport::Run(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
      ShellQuote(segment));
  EXPECT_EQ(decoded.status, 0) << decoded.output;
  if (step.restart) {
    // The count comes once for the stream and once for its program.
    std::vector<std::string> lines = testsupport::Lines(decoded.output);
    std::erase(lines, "");
    EXPECT_EQ(lines, std::vector<std::string>(2, std::to_string(written.size()))) << decoded.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, TimestampsBackTest,
                         ::testing::Values(
                             // Ten seconds back in the middle of a GOP; the estimator follows
                             // B-frames by the picture order count.
                             Step{"TenSecondsBackBFrames", 2, false, 60 * kSecond, 37, 10 * kSecond, true},
                             Step{"TenSecondsBackPyramid", 3, true, 60 * kSecond, 37, 10 * kSecond, true},
                             // Without B-frames x264 uses picture order count type 2, where
                             // the DTS is the PTS.
                             Step{"TenSecondsBackNoBFrames", 0, false, 60 * kSecond, 37, 10 * kSecond, true},
                             // Back past the session's first picture: the timestamps go below
                             // zero and are written modulo 2^33.
                             Step{"BackPastZero", 2, false, 0, 37, 10 * kSecond, true},
                             // A fifth of a second: the pictures presented before the last DTS
                             // are refused, but the next IDR lies after it and goes through the
                             // estimator as any other; nothing starts again, nothing is told.
                             Step{"SmallStepBack", 2, false, 60 * kSecond, 37, kSecond / 5, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace converter
