// The playlists read by ffprobe, a reader nobody here wrote: its HLS
// demuxer opens Master.m3u8 as the generator writes it, follows the variant
// to Media.m3u8 and the segments listed there, which the segment muxer
// wrote from real encoder output, and reports the H.264 stream.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/converter/mpegts_muxer.h"
#include "protos/gens/m3u8_gen.h"
#include "tests/support/h264/clip.h"
#include "tests/support/support.h"

namespace gens {
namespace {

namespace fs = std::filesystem;

TEST(HlsReader, FfprobeFollowsPlaylistsToSegments) {
  testsupport::TempDir tmp;
  fs::path camera = tmp.path() / "data" / "cam1";
  fs::path segments = camera / "1280x720";
  fs::create_directories(segments);

  testsupport::ClipOptions options{.frames = 100, .bframes = 2, .gop = 25};
  std::vector<testsupport::ClipAccessUnit> clip = testsupport::MakeH264Clip(options, tmp.path());
  ASSERT_EQ(clip.size(), 100u);

  // Two segments of two GOPs each under the recorder's names, rotated as
  // the session does it.
  sdp::H264Format format;
  converter::MpegtsMuxer muxer;
  muxer.H264Format = &format;
  for (size_t i = 0; i < clip.size(); ++i) {
    if (i % 50 == 0) {
      std::lock_guard lock(muxer.mutex());
      if (i > 0) muxer.Close();
      muxer.FileName = (segments / ("14-0" + std::to_string(i / 50) + "-00_19-12-2024_videoFragment_" +
                                    std::to_string(i / 50) + ".ts"))
                           .string();
      ASSERT_FALSE(muxer.Initialize());
    }
    std::vector<h264::NalView> units(clip[i].nalus.begin(), clip[i].nalus.end());
    ASSERT_FALSE(muxer.WriteH264(units, clip[i].pts)) << i;
  }
  {
    std::lock_guard lock(muxer.mutex());
    muxer.Close();
  }

  auto media = WriteMediaPlaylist(camera.string(), "", 60.0, "1280x720");
  ASSERT_EQ(media.size(), 2u);
  WriteMasterPlaylists(camera.string(), "", {"1280x720"});

  auto r = testsupport::Run(
      "timeout 60 ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,codec_type,width,height "
      "-of default=nw=1 " +
      testsupport::ShellQuote((camera / "Master.m3u8").string()));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("codec_name=h264\ncodec_type=video\nwidth=320\nheight=240\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("rror"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace gens
