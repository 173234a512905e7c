// Real encoder output through the muxer into several segments, read back
// by ffmpeg and ffprobe: every segment decodes without a word, no frame is
// lost, and the timestamps run on across segment boundaries.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/converter/mpegts_muxer.h"
#include "tests/pkg/converter/muxer/muxer_test_util.h"
#include "tests/support/h264/clip.h"
#include "tests/support/support.h"

namespace converter {
namespace {

using testsupport::ShellQuote;

struct Stamp {
  int64_t pts = 0;
  std::optional<int64_t> dts;  // ffprobe says N/A where it doubts the DTS
};

// ffprobe's PTS and DTS of every video packet of file, in file order.
std::vector<Stamp> Probe(const std::string& file) {
  auto r = testsupport::Run("ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts -of csv=p=0 " +
                            ShellQuote(file));
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<Stamp> stamps;
  for (const std::string& line : testsupport::Lines(r.output)) {
    Stamp s;
    long pts = 0, dts = 0;
    int n = sscanf(line.c_str(), "%ld,%ld", &pts, &dts);
    if (n < 1) continue;
    s.pts = pts;
    if (n == 2) s.dts = dts;
    stamps.push_back(s);
  }
  return stamps;
}

int DecodedFrames(const std::string& file) {
  auto r = testsupport::Run(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
      "-of csv=p=0 " +
      ShellQuote(file));
  EXPECT_EQ(r.status, 0) << r.output;
  return std::atoi(r.output.c_str());
}

struct Clip {
  const char* name;
  testsupport::ClipOptions options;
};

void PrintTo(const Clip& clip, std::ostream* os) { *os << clip.name; }

class PipelineTest : public ::testing::TestWithParam<Clip> {};

TEST_P(PipelineTest, SegmentsDecodeAndTimestampsRunOn) {
  const testsupport::ClipOptions& options = GetParam().options;
  testsupport::TempDir dir;
  std::vector<testsupport::ClipAccessUnit> clip = testsupport::MakeH264Clip(options, dir.path());
  ASSERT_EQ(static_cast<int>(clip.size()), options.frames);

  // Segments of two GOPs each, so that every one starts on an IDR picture
  // and decodes on its own; the rotation is the session's, under the lock.
  const size_t per_segment = 2 * static_cast<size_t>(options.gop);
  sdp::H264Format format;
  MpegtsMuxer m;
  m.H264Format = &format;
  std::vector<std::string> segments;
  auto name = [&](size_t k) { return (dir.path() / ("seg_" + std::to_string(k) + ".ts")).string(); };
  segments.push_back(name(0));
  ASSERT_FALSE(muxertest::Open(m, segments.back()));
  for (size_t i = 0; i < clip.size(); ++i) {
    if (i > 0 && i % per_segment == 0) {
      std::lock_guard lock(m.mutex());
      m.Close();
      segments.push_back(name(segments.size()));
      m.FileName = segments.back();
      ASSERT_FALSE(m.Initialize());
    }
    std::vector<h264::NalView> units(clip[i].nalus.begin(), clip[i].nalus.end());
    base::Error err = m.WriteH264(units, clip[i].pts);
    ASSERT_FALSE(err) << "access unit " << i << ": " << err.Text();
  }
  muxertest::Close(m);
  ASSERT_GE(segments.size(), 2u);

  std::vector<Stamp> all;
  int frames = 0;
  for (const std::string& seg : segments) {
    SCOPED_TRACE(seg);
    auto decoded = testsupport::Run("ffmpeg -nostdin -v error -i " + ShellQuote(seg) + " -f null -");
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.output, "");
    frames += DecodedFrames(seg);
    std::vector<Stamp> stamps = Probe(seg);
    all.insert(all.end(), stamps.begin(), stamps.end());
  }
  EXPECT_EQ(frames, options.frames);

  // ffprobe sees every access unit's own PTS, in decoding order, and a DTS
  // that never decreases, never passes the PTS and carries on from one
  // segment to the next. Once the estimator has seen a GOP it gives the
  // encoder's own DTS.
  ASSERT_EQ(all.size(), clip.size());
  bool reordered = false;
  int64_t last_dts = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].pts, clip[i].pts);
    // ffmpeg drops the DTS of a packet whose DTS equals its PTS in a
    // stream with reordering; the session's first access unit is one.
    if (!all[i].dts) {
      EXPECT_EQ(i, 0u);
      continue;
    }
    int64_t dts = *all[i].dts;
    EXPECT_LE(dts, all[i].pts);
    EXPECT_GE(dts, last_dts);
    if (i >= static_cast<size_t>(options.gop)) {
      EXPECT_EQ(dts, clip[i].dts);
    }
    last_dts = dts;
    reordered |= dts != all[i].pts;
  }
  EXPECT_EQ(reordered, options.bframes > 0 && !options.interlaced);
}

testsupport::ClipOptions Options(int bframes, bool pyramid, bool interlaced = false) {
  testsupport::ClipOptions o;
  o.frames = 100;
  o.gop = 25;
  o.bframes = bframes;
  o.pyramid = pyramid;
  o.interlaced = interlaced;
  return o;
}

INSTANTIATE_TEST_SUITE_P(Clips, PipelineTest,
                         ::testing::Values(Clip{"NoBFrames", Options(0, false)}, Clip{"TwoBFrames", Options(2, false)},
                                           Clip{"ThreeBFrames", Options(3, false)},
                                           Clip{"ThreeBFramesPyramid", Options(3, true)},
                                           Clip{"Interlaced", Options(0, false, true)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace converter
