// The sequence numbers of a live media playlist while segments leave it:
// a player that reloads the playlist finds each segment it knows under the
// numbers it knew it by.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/mpegts/segment_file.h"
#include "protos/gens/m3u8_gen.h"
#include "protos/gens/segment_listing.h"
#include "tests/protos/gens/log_capture.h"
#include "tests/protos/gens/ts_segment.h"
#include "tests/support/support.h"

namespace gens {
namespace {

namespace fs = std::filesystem;

// A segment of a playlist text as a player numbers it (RFC 8216, 6.3.2 and
// 6.3.3).
struct Numbered {
  std::string uri;
  uint64_t media;
  uint64_t discontinuity;
  bool operator==(const Numbered&) const = default;
};

struct Parsed {
  uint64_t media = 0;
  uint64_t discontinuity = 0;
  std::vector<Numbered> segments;
};

uint64_t TagValue(const std::string& line, const std::string& tag) { return std::stoull(line.substr(tag.size())); }

Parsed Parse(const std::string& text) {
  const std::string kMedia = "#EXT-X-MEDIA-SEQUENCE:";
  const std::string kDiscontinuity = "#EXT-X-DISCONTINUITY-SEQUENCE:";
  Parsed p;
  uint64_t discontinuity = 0;
  for (const std::string& line : testsupport::Lines(text)) {
    if (line.starts_with(kMedia)) {
      p.media = TagValue(line, kMedia);
    } else if (line.starts_with(kDiscontinuity)) {
      p.discontinuity = discontinuity = TagValue(line, kDiscontinuity);
    } else if (line == "#EXT-X-DISCONTINUITY") {
      ++discontinuity;
    } else if (!line.empty() && line[0] != '#') {
      p.segments.push_back(Numbered{line.substr(2), p.media + p.segments.size(), discontinuity});
    }
  }
  return p;
}

std::string Name(const std::string& time, int n) {
  return time + "_01-03-2025_videoFragment_" + std::to_string(n) + ".ts";
}

// Run A from 10:00, numbers 0 to 5; run B from 12:00, numbers 0 to 2.
std::string A(int n) { return Name("10-0" + std::to_string(n) + "-00", n); }
std::string B(int n) { return Name("12-0" + std::to_string(n) + "-00", n); }

struct Camera {
  testsupport::TempDir tmp;
  fs::path cam = tmp.path() / "data" / "cam1";
  fs::path segments = cam / "1280x720";
  Camera() { fs::create_directories(segments); }
  void Add(const std::string& name) { testsupport::WriteFile(segments / name, SegmentOfSeconds(60)); }
};

TEST(PlaylistSequence, SegmentsKeepTheirNumbersWhileOthersLeave) {
  struct Step {
    std::vector<std::string> remove;
    std::vector<std::string> add;
    uint64_t media;
    uint64_t discontinuity;
  };
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<Step> steps;
    // Only the head loses segments: every segment still listed keeps both
    // its numbers. Otherwise only those behind what vanished keep them.
    bool from_the_head = true;
  } cases[] = {
      {"nothing removed", {A(0), A(1)}, {{{}, {}, 0, 0}, {{}, {A(2)}, 0, 0}, {{}, {}, 0, 0}}},
      {"head removed by one", {A(0), A(1), A(2)}, {{{}, {}, 0, 0}, {{A(0)}, {}, 1, 0}, {{A(1)}, {A(3)}, 2, 0}}},
      {"head removed by many while segments come",
       {A(0), A(1), A(2), A(3), A(4)},
       {{{}, {}, 0, 0}, {{A(0), A(1), A(2)}, {A(5)}, 3, 0}}},
      // The tag before B(0) leaves with A's segments: B(0) heads the list
      // without it.
      {"a whole first run removed",
       {A(0), A(1), B(0), B(1)},
       {{{}, {}, 0, 0}, {{A(0)}, {}, 1, 0}, {{A(1)}, {B(2)}, 2, 1}, {{B(0)}, {}, 3, 1}}},
      {"a whole first run and part of the next at once",
       {A(0), A(1), B(0), B(1), B(2)},
       {{{}, {}, 0, 0}, {{A(0), A(1), B(0)}, {}, 3, 1}}},
      // Three runs, the middle one removed after the first: two tags gone.
      {"two runs removed",
       {A(0), Name("11-00-00", 0), B(0), B(1)},
       {{{}, {}, 0, 0}, {{A(0), Name("11-00-00", 0)}, {}, 2, 2}}},
      // Removed by hand from inside the run: the segments behind the hole
      // keep their numbers, the head moves up, and the tag that now stands
      // before A(3) raises nothing.
      {"removal in the middle",
       {A(0), A(1), A(2), A(3), A(4)},
       {{{}, {}, 0, 0}, {{A(1), A(2)}, {}, 2, 0}, {{}, {A(5)}, 2, 0}},
       false},
      // The last segment listed is gone: every number used so far is
      // retired, none is given to another segment.
      {"the last segment listed removed",
       {A(0), A(1), A(2)},
       {{{}, {}, 0, 0}, {{A(2)}, {}, 3, 0}, {{}, {A(3)}, 3, 0}},
       false},
      // What comes after the list was emptied may begin a run: it is
      // counted as after a discontinuity.
      {"everything removed, then a segment comes",
       {A(0), A(1), B(0)},
       {{{}, {}, 0, 0}, {{A(0), A(1), B(0)}, {}, 3, 1}, {{}, {B(1)}, 3, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera camera;
    for (const std::string& f : c.files) camera.Add(f);
    SegmentListing listing(camera.segments.string());
    MediaPlaylistBuffers buffers;
    LogCapture log;
    Parsed before;
    for (size_t s = 0; s < c.steps.size(); ++s) {
      SCOPED_TRACE("step " + std::to_string(s));
      const Step& step = c.steps[s];
      for (const std::string& f : step.remove) ASSERT_TRUE(fs::remove(camera.segments / f)) << f;
      for (const std::string& f : step.add) camera.Add(f);
      WriteMediaPlaylist(listing, "", 60.0, buffers);
      const std::string text = testsupport::ReadFile(camera.segments / "Media.m3u8");
      const Parsed now = Parse(text);
      EXPECT_EQ(now.media, step.media) << text;
      EXPECT_EQ(now.discontinuity, step.discontinuity) << text;
      EXPECT_NE(text.find("#EXT-X-TARGETDURATION:60\n"), std::string::npos) << text;
      // The tag is written only when its number is not 0.
      EXPECT_EQ(text.find("#EXT-X-DISCONTINUITY-SEQUENCE:") != std::string::npos, step.discontinuity != 0) << text;
      // Players find their place again: a segment listed before and now
      // has the numbers it had (all of them when only the head lost
      // segments, else those behind the last segment removed).
      size_t kept_from = 0;
      if (!c.from_the_head) {
        for (size_t i = 0; i < before.segments.size(); ++i) {
          for (const std::string& f : step.remove) {
            if (before.segments[i].uri == f) kept_from = i + 1;
          }
        }
      }
      for (size_t i = kept_from; i < before.segments.size(); ++i) {
        for (const Numbered& n : now.segments) {
          if (n.uri == before.segments[i].uri) {
            EXPECT_EQ(n.media, before.segments[i].media) << n.uri << "\n" << text;
            if (c.from_the_head) {
              EXPECT_EQ(n.discontinuity, before.segments[i].discontinuity) << n.uri << "\n" << text;
            }
          }
        }
      }
      before = now;
    }
    EXPECT_TRUE(log.Messages().empty());
  }
}

// A run recorded with a clock set back has names earlier than the run
// before it; it is listed last while recorded, and stays there when its
// last segment closes at exit: the last pass only appends, with the same
// numbers.
TEST(PlaylistSequence, TheRunRecordedStaysLastWhenItsLastSegmentCloses) {
  Camera camera;
  camera.Add(Name("10-00-00", 0));
  camera.Add(Name("09-00-00", 0));
  SegmentListing listing(camera.segments.string());
  MediaPlaylistBuffers buffers;
  mpegts::SegmentFile f;
  ASSERT_FALSE(f.Open((camera.segments / Name("09-01-00", 1)).string()));
  const std::string head = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:60\n";
  const std::string live = head + "#EXTINF:60.000,\n./" + Name("10-00-00", 0) +
                           "\n#EXT-X-DISCONTINUITY\n#EXTINF:60.000,\n./" + Name("09-00-00", 0) + "\n";
  WriteMediaPlaylist(listing, "", 60.0, buffers);
  EXPECT_EQ(testsupport::ReadFile(camera.segments / "Media.m3u8"), live);
  const std::string tail = SegmentOfSeconds(7.5);
  ASSERT_FALSE(f.WriteOut(h264::ByteView(reinterpret_cast<const uint8_t*>(tail.data()), tail.size())));
  ASSERT_FALSE(f.Close());
  WriteMediaPlaylist(listing, "", 60.0, buffers, /*closed=*/true);
  EXPECT_EQ(testsupport::ReadFile(camera.segments / "Media.m3u8"),
            live + "#EXTINF:7.500,\n./" + Name("09-01-00", 1) + "\n#EXT-X-ENDLIST\n");
}

}  // namespace
}  // namespace gens
