#include "internal/media/tracks.h"

#include <gtest/gtest.h>

namespace media {
namespace {

sdp::SessionDescription Describe(const std::string& medias) {
  auto [desc, err] = sdp::Parse("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n" + medias);
  EXPECT_FALSE(err) << err.Text();
  return desc;
}

TEST(CheckFormats, FirstMediaOfEachKindInDescriptionOrder) {
  const struct {
    const char* name;
    std::string medias;
    int h264_media;  // index of the selected media, -1 for none
    int h264_pt;
    int g711_media;
    int g711_pt;
  } cases[] = {
      {"audio first, video second",
       "m=audio 0 RTP/AVP 0\r\na=control:trackID=1\r\n"
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n",
       1, 96, 0, 0},
      {"PCMA and PCMU in one media: the first listed wins", "m=audio 0 RTP/AVP 8 0\r\n", -1, 0, 0, 8},
      {"lower-case h264 is H.264, H264/8000 is not",
       "m=video 0 RTP/AVP 97\r\na=rtpmap:97 H264/8000\r\n"
       "m=video 0 RTP/AVP 98\r\na=rtpmap:98 h264/90000\r\n",
       1, 98, -1, 0},
      {"second H.264 media ignored",
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
       "m=video 0 RTP/AVP 97\r\na=rtpmap:97 H264/90000\r\n",
       0, 96, -1, 0},
      {"metadata only", "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\n", -1, 0, -1, 0},
      {"no media", "", -1, 0, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sdp::SessionDescription desc = Describe(c.medias);
    auto h = CheckH264Format(desc);
    auto g = CheckG711Format(desc);
    if (c.h264_media < 0) {
      EXPECT_EQ(h.err.Text(), "media H264 not found");
      EXPECT_EQ(h.format, nullptr);
      EXPECT_EQ(h.media, nullptr);
    } else {
      ASSERT_FALSE(h.err);
      EXPECT_EQ(h.media, &desc.medias[c.h264_media]);
      EXPECT_EQ(h.format->payload_type, c.h264_pt);
    }
    if (c.g711_media < 0) {
      EXPECT_EQ(g.err.Text(), "media G711 not found");
      EXPECT_EQ(g.media, nullptr);
    } else {
      ASSERT_FALSE(g.err);
      EXPECT_EQ(g.media, &desc.medias[c.g711_media]);
      EXPECT_EQ(g.format->payload_type, c.g711_pt);
    }
  }
}

TEST(SameMedia, CopiesMatchOthersDoNot) {
  sdp::SessionDescription desc = Describe(
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n");
  sdp::Media copy = desc.medias[0];
  EXPECT_TRUE(SameMedia(copy, desc.medias[0]));
  EXPECT_FALSE(SameMedia(desc.medias[1], desc.medias[0]));
}

}  // namespace
}  // namespace media
