/*
 * Appends variants to a master playlist and compares the whole encoded text, so attribute order,
 * quoting and number formats are all pinned. Parameters come from a helper that fills in camera
 * values or from a default struct, and come out as one stream line followed by the URI, in the
 * order appended.
 */
#include "platform/hls/master_playlist.h"

#include <gtest/gtest.h>

#include <memory>

namespace hls {
namespace {

VariantParams Camera(uint32_t id, uint32_t band, std::string resolution, std::string name) {
  VariantParams p;
  p.program_id = id;
  p.bandwidth = band;
  p.codecs = "avc1.64001F";
  p.resolution = std::move(resolution);
  p.name = std::move(name);
  p.frame_rate = 25.0;
  return p;
}

TEST(MasterPlaylist, CameraVariants) {
  MasterPlaylist m;
  // The program id is above 2147483647, so text made from a signed 32-bit value would show a
  // negative number.
  m.Append("./1280x720/Media.m3u8", Camera(4039871552u, 1000000, "1280x720", "-camera 1280x720"));
  m.Append("./640x360/Media.m3u8", Camera(0, 800000, "640x360", "-camera 640x360"));
  EXPECT_EQ(m.Encode(),
            "#EXTM3U\n#EXT-X-VERSION:3\n"
            "#EXT-X-STREAM-INF:PROGRAM-ID=4039871552,BANDWIDTH=1000000,CODECS=\"avc1.64001F\","
            "RESOLUTION=1280x720,NAME=\"-camera 1280x720\",FRAME-RATE=25.000\n"
            "./1280x720/Media.m3u8\n"
            "#EXT-X-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=800000,CODECS=\"avc1.64001F\","
            "RESOLUTION=640x360,NAME=\"-camera 640x360\",FRAME-RATE=25.000\n"
            "./640x360/Media.m3u8\n");
}

TEST(MasterPlaylist, EmptyAndZeroAttributesLeftOut) {
  MasterPlaylist none;
  EXPECT_EQ(none.Encode(), "#EXTM3U\n#EXT-X-VERSION:3\n");

  // Program id and bandwidth are written even when zero.
  MasterPlaylist bare;
  bare.Append("v.m3u8", VariantParams{});
  EXPECT_EQ(bare.Encode(), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:PROGRAM-ID=0,BANDWIDTH=0\nv.m3u8\n");

  MasterPlaylist full;
  VariantParams p = Camera(1, 2, "1x1", "n");
  p.average_bandwidth = 3;
  p.audio = "aud";
  p.video = "vid";
  p.subtitles = "sub";
  // This one is expected without quotes, as are the range and HDCP values below, while the three
  // group names above get them.
  p.closed_captions = "NONE";
  // Three decimals are expected, so 29.97 is written as 29.970.
  p.frame_rate = 29.97;
  p.video_range = "SDR";
  p.hdcp_level = "TYPE-0";
  full.Append("v.m3u8", p);
  EXPECT_EQ(full.Encode(),
            "#EXTM3U\n#EXT-X-VERSION:3\n"
            "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=2,AVERAGE-BANDWIDTH=3,CODECS=\"avc1.64001F\",RESOLUTION=1x1,"
            "AUDIO=\"aud\",VIDEO=\"vid\",SUBTITLES=\"sub\",CLOSED-CAPTIONS=NONE,NAME=\"n\",FRAME-RATE=29.970,"
            "VIDEO-RANGE=SDR,HDCP-LEVEL=TYPE-0\n"
            "v.m3u8\n");
}

}  // namespace
}  // namespace hls
