#include "platform/hls/media_playlist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hls {
namespace {

struct Segment {
  std::string uri;
  double duration;
};

struct TextCase {
  const char* name;
  std::vector<Segment> segments;
  std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class MediaPlaylistText : public ::testing::TestWithParam<TextCase> {};

TEST_P(MediaPlaylistText, Encodes) {
  const TextCase& c = GetParam();
  MediaPlaylist pl(c.segments.size(), c.segments.size());
  for (const Segment& s : c.segments) ASSERT_FALSE(pl.Append(s.uri, s.duration, ""));
  EXPECT_EQ(pl.Encode(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MediaPlaylistText,
    ::testing::Values(
        TextCase{"Empty", {}, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:0\n"},
        TextCase{
            "TwoSegments",
            {{"./14-04-00_19-12-2024_videoFragment_0.ts", 60.0}, {"./14-05-00_19-12-2024_videoFragment_1.ts", 60.0}},
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:60\n"
            "#EXTINF:60.000,\n./14-04-00_19-12-2024_videoFragment_0.ts\n"
            "#EXTINF:60.000,\n./14-05-00_19-12-2024_videoFragment_1.ts\n"},
        TextCase{"FractionalRoundsTargetUp",
                 {{"./a_b_c_0.ts", 59.5}},
                 "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:60\n"
                 "#EXTINF:59.500,\n./a_b_c_0.ts\n"},
        // The target is the largest duration rounded up, wherever it is.
        TextCase{"TargetIsLargest",
                 {{"./a.ts", 10.0}, {"./b.ts", 60.2}, {"./c.ts", 60.9}, {"./d.ts", 3.0}},
                 "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:61\n"
                 "#EXTINF:10.000,\n./a.ts\n#EXTINF:60.200,\n./b.ts\n#EXTINF:60.900,\n./c.ts\n"
                 "#EXTINF:3.000,\n./d.ts\n"},
        // Rounded to single precision first: as doubles these would give
        // 0.003 and 0.011.
        TextCase{"SinglePrecision",
                 {{"./a.ts", 0.0025}, {"./b.ts", 0.0115}},
                 "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:1\n"
                 "#EXTINF:0.002,\n./a.ts\n#EXTINF:0.012,\n./b.ts\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MediaPlaylist, DurationTextFollowsEachSegment) {
  // The duration text is cached while it repeats; a change, including one
  // of the sign of zero only, must show.
  MediaPlaylist pl(0, 4);
  ASSERT_FALSE(pl.Append("a", 0.0, ""));
  ASSERT_FALSE(pl.Append("b", -0.0, ""));
  ASSERT_FALSE(pl.Append("c", -0.0, ""));
  ASSERT_FALSE(pl.Append("d", 1.0, "title"));
  EXPECT_EQ(pl.Encode(),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:1\n"
            "#EXTINF:0.000,\na\n#EXTINF:-0.000,\nb\n#EXTINF:-0.000,\nc\n#EXTINF:1.000,title\nd\n");
}

TEST(MediaPlaylist, FullPlaylistRefusesAndStaysUnchanged) {
  for (size_t capacity : {0u, 2u}) {
    MediaPlaylist pl(capacity, capacity);
    for (size_t i = 0; i < capacity; ++i) ASSERT_FALSE(pl.Append("./x.ts", 60.0, ""));
    std::string before = pl.Encode();
    base::Error err = pl.Append("./late.ts", 90.0, "");
    ASSERT_TRUE(err) << capacity;
    EXPECT_TRUE(Is(err, ErrPlaylistFull()));
    EXPECT_EQ(err.Text(), "playlist is full");
    EXPECT_EQ(pl.size(), capacity);
    EXPECT_EQ(pl.Encode(), before) << "a refused segment must not raise the target duration";
  }
}

// A window leaves out the oldest segments as a live playlist drops them
// from its head: the media sequence names the first segment written.
TEST(MediaPlaylist, WindowWritesNewestSegments) {
  MediaPlaylist pl(2, 3);
  ASSERT_FALSE(pl.Append("./0.ts", 90.0, ""));
  ASSERT_FALSE(pl.Append("./1.ts", 60.0, ""));
  ASSERT_FALSE(pl.Append("./2.ts", 60.0, ""));
  EXPECT_EQ(pl.Encode(),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:1\n#EXT-X-TARGETDURATION:90\n"
            "#EXTINF:60.000,\n./1.ts\n#EXTINF:60.000,\n./2.ts\n");
}

// The numbers of the first segment written (RFC 8216, 4.3.3.2 and
// 4.3.3.3); the discontinuity sequence only when it is not 0, before any
// segment.
TEST(MediaPlaylist, SequenceNumbers) {
  struct Case {
    const char* name;
    uint64_t media;
    uint64_t discontinuity;
    size_t window;
    std::vector<bool> breaks;  // a segment each: whether a discontinuity precedes it
    std::string head;          // the lines before the first segment
    std::string body;
  } cases[] = {
      {"none", 0, 0, 0, {false, true}, "#EXT-X-MEDIA-SEQUENCE:0\n", "./0.ts\n#EXT-X-DISCONTINUITY\n./1.ts\n"},
      {"media sequence only", 43200, 0, 0, {false}, "#EXT-X-MEDIA-SEQUENCE:43200\n", "./0.ts\n"},
      {"both",
       7,
       2,
       0,
       {false, true},
       "#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-DISCONTINUITY-SEQUENCE:2\n",
       "./0.ts\n#EXT-X-DISCONTINUITY\n./1.ts\n"},
      {"largest values",
       UINT64_MAX,
       UINT64_MAX,
       0,
       {false},
       "#EXT-X-MEDIA-SEQUENCE:18446744073709551615\n#EXT-X-DISCONTINUITY-SEQUENCE:18446744073709551615\n",
       "./0.ts\n"},
      // The tag of a segment left out of the window counts; that of the
      // first segment written stays with it.
      {"window drops a discontinuity",
       5,
       0,
       2,
       {false, true, true, false},
       "#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-DISCONTINUITY-SEQUENCE:1\n",
       "#EXT-X-DISCONTINUITY\n./2.ts\n./3.ts\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaPlaylist pl(c.window, c.breaks.size());
    pl.SetSequence(c.media, c.discontinuity);
    for (size_t i = 0; i < c.breaks.size(); ++i) {
      ASSERT_FALSE(pl.Append("./" + std::to_string(i) + ".ts", 1.0, "", c.breaks[i]));
    }
    const std::string& body = c.body;
    std::string want = "#EXTM3U\n#EXT-X-VERSION:3\n" + c.head + "#EXT-X-TARGETDURATION:1\n";
    // Every segment's EXTINF line right before its URI.
    for (size_t at = 0; at < body.size();) {
      size_t end = body.find('\n', at) + 1;
      std::string line = body.substr(at, end - at);
      if (line[0] != '#') want += "#EXTINF:1.000,\n";
      want += line;
      at = end;
    }
    EXPECT_EQ(pl.Encode(), want);
    EXPECT_EQ(pl.media_sequence(), c.media);
    EXPECT_EQ(pl.discontinuity_sequence(), c.discontinuity);
  }
  // Emptied, a live playlist keeps its target duration.
  {
    MediaPlaylist emptied(0, 0);
    emptied.SetTargetFloor(60);
    emptied.SetSequence(8, 1);
    EXPECT_EQ(emptied.Encode(),
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:8\n#EXT-X-DISCONTINUITY-SEQUENCE:1\n"
              "#EXT-X-TARGETDURATION:60\n");
  }
  // Reset starts again from 0.
  MediaPlaylist pl(0, 1);
  pl.SetSequence(3, 1);
  pl.Reset(0, 1);
  EXPECT_EQ(pl.Encode(), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:0\n");
}

}  // namespace
}  // namespace hls
