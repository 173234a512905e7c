// What the media playlist lists of a segment directory: whole segments in
// recording order across runs, each with the duration it holds, and the
// end tag of the last pass.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <asio.hpp>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fatal.h"
#include "platform/mpegts/segment_file.h"
#include "protos/gens/m3u8_gen.h"
#include "protos/gens/segment_duration.h"
#include "protos/gens/segment_listing.h"
#include "protos/gens/segment_runs.h"
#include "tests/protos/gens/log_capture.h"
#include "tests/protos/gens/ts_segment.h"
#include "tests/support/support.h"

namespace gens {
namespace {

namespace fs = std::filesystem;

const std::string kHead = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:60\n";

struct Dir {
  testsupport::TempDir tmp;
  fs::path cam = tmp.path() / "data" / "cam1";
  fs::path segments = cam / "1280x720";
  Dir() { fs::create_directories(segments); }
  void Add(const std::string& name, double seconds = 60) {
    testsupport::WriteFile(segments / name, SegmentOfSeconds(seconds));
  }
  std::string Pass(bool closed = false) {
    LogCapture log;
    WriteMediaPlaylist(cam.string(), "", 60.0, "1280x720", closed);
    EXPECT_TRUE(log.Messages().empty());
    return testsupport::ReadFile(segments / "Media.m3u8");
  }
};

std::string Entry(const std::string& name, const std::string& duration = "60.000") {
  return "#EXTINF:" + duration + ",\n./" + name + "\n";
}
const std::string kBreak = "#EXT-X-DISCONTINUITY\n";

// Names as the recorder gives them.
std::string Name(const std::string& time, const std::string& date, int n) {
  return time + "_" + date + "_videoFragment_" + std::to_string(n) + ".ts";
}

TEST(RecordingOrder, RunsInOrderOfTheirStartWithADiscontinuityBeforeEachNextOne) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> listed;  // "|" marks a discontinuity
  } cases[] = {
      {"one run",
       {Name("14-04-00", "19-12-2024", 0), Name("14-05-00", "19-12-2024", 1), Name("14-06-00", "19-12-2024", 2)},
       {Name("14-04-00", "19-12-2024", 0), Name("14-05-00", "19-12-2024", 1), Name("14-06-00", "19-12-2024", 2)}},
      // The later run's names sort before the earlier run's (time of day
      // before date), and its numbers are the same.
      {"restart the next morning",
       {Name("23-58-00", "19-12-2024", 0), Name("23-59-00", "19-12-2024", 1), Name("00-00-00", "20-12-2024", 2),
        Name("09-00-00", "20-12-2024", 0), Name("09-01-00", "20-12-2024", 1)},
       {Name("23-58-00", "19-12-2024", 0), Name("23-59-00", "19-12-2024", 1), Name("00-00-00", "20-12-2024", 2), "|",
        Name("09-00-00", "20-12-2024", 0), Name("09-01-00", "20-12-2024", 1)}},
      {"three runs, the middle one short",
       {Name("10-00-00", "01-03-2025", 0), Name("10-01-00", "01-03-2025", 1), Name("10-03-00", "01-03-2025", 0),
        Name("10-05-00", "01-03-2025", 0), Name("10-06-00", "01-03-2025", 1), Name("10-07-00", "01-03-2025", 2)},
       {Name("10-00-00", "01-03-2025", 0), Name("10-01-00", "01-03-2025", 1), "|", Name("10-03-00", "01-03-2025", 0),
        "|", Name("10-05-00", "01-03-2025", 0), Name("10-06-00", "01-03-2025", 1), Name("10-07-00", "01-03-2025", 2)}},
      // Numbers of two runs overlap in time only when runs restart within
      // minutes: each number goes to the run whose segment before it lies
      // one minute earlier.
      {"runs a minute apart",
       {Name("10-00-00", "01-03-2025", 0), Name("10-01-00", "01-03-2025", 1), Name("10-02-00", "01-03-2025", 2),
        Name("10-01-30", "01-03-2025", 0), Name("10-02-30", "01-03-2025", 1)},
       {Name("10-00-00", "01-03-2025", 0), Name("10-01-00", "01-03-2025", 1), Name("10-02-00", "01-03-2025", 2), "|",
        Name("10-01-30", "01-03-2025", 0), Name("10-02-30", "01-03-2025", 1)}},
      // The oldest segments were removed: what is left of the first run
      // still leads, without a discontinuity in front.
      {"start of the first run removed",
       {Name("10-05-00", "01-03-2025", 5), Name("10-06-00", "01-03-2025", 6), Name("12-00-00", "01-03-2025", 0)},
       {Name("10-05-00", "01-03-2025", 5), Name("10-06-00", "01-03-2025", 6), "|", Name("12-00-00", "01-03-2025", 0)}},
      // A gap in the numbers (a segment removed) starts the rest anew.
      {"segment removed inside a run",
       {Name("10-00-00", "01-03-2025", 0), Name("10-02-00", "01-03-2025", 2)},
       {Name("10-00-00", "01-03-2025", 0), "|", Name("10-02-00", "01-03-2025", 2)}},
      // Clock set back an hour before the second run: its names say it came
      // first, and so it is listed.
      {"clock set back between runs",
       {Name("10-00-00", "01-03-2025", 0), Name("10-01-00", "01-03-2025", 1), Name("09-00-00", "01-03-2025", 0),
        Name("09-01-00", "01-03-2025", 1)},
       {Name("09-00-00", "01-03-2025", 0), Name("09-01-00", "01-03-2025", 1), "|", Name("10-00-00", "01-03-2025", 0),
        Name("10-01-00", "01-03-2025", 1)}},
      // Names not made by the recorder carry no time: their runs go first,
      // by name, and every name is listed.
      {"names without a time",
       {"a_b_c_0.ts", "a_b_c_1.ts", "x_y_z_0.ts", Name("10-00-00", "01-03-2025", 0)},
       {"a_b_c_0.ts", "a_b_c_1.ts", "|", "x_y_z_0.ts", "|", Name("10-00-00", "01-03-2025", 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    for (const std::string& f : c.files) dir.Add(f);
    std::string want = kHead;
    bool next_breaks = false;
    for (const std::string& l : c.listed) {
      if (l == "|") {
        next_breaks = true;
        continue;
      }
      if (next_breaks) want += kBreak;
      want += Entry(l);
      next_breaks = false;
    }
    EXPECT_EQ(dir.Pass(), want);
  }
}

TEST(RecordingOrder, EachSegmentStatesTheDurationItHolds) {
  struct Case {
    const char* name;
    double seconds;  // < 0: an empty file
    std::string stated;
  } cases[] = {
      {"full minute", 60.0, "60.000"},         {"a frame short", 59.96, "60.000"},
      {"half a second short", 59.5, "60.000"}, {"more than half a second short", 59.48, "59.480"},
      {"last of a run", 12.345, "12.345"},     {"a little long", 60.4, "60.000"},
      {"timestamps jumped", 600.0, "60.000"},  {"nothing recorded", -1, "0.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    const std::string name = Name("10-00-00", "01-03-2025", 0);
    if (c.seconds < 0) {
      testsupport::WriteFile(dir.segments / name, "");
    } else {
      dir.Add(name, c.seconds);
    }
    EXPECT_EQ(dir.Pass(), kHead + Entry(name, c.stated));
  }
}

TEST(RecordingOrder, DurationFromTheHeadAndTailOfTheFile) {
  testsupport::TempDir tmp;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<double> seconds;
  } cases[] = {
      {"short", SegmentOfSeconds(1.0), 1.0},
      {"timestamps across their wrap", SegmentOfSeconds(30.0, (int64_t{1} << 33) - 90000), 30.0},
      {"empty", "", 0.0},
      {"no video", std::string(188 * 3, '\xFF'), 0.0},
      // A recorder killed while writing leaves a cut packet at the end.
      {"cut inside a packet", SegmentOfSeconds(20.0) + std::string(100, '\x47'), 20.0},
  };
  // Larger than head and tail together: the middle is never read.
  std::string large = SegmentOfSeconds(50.0);
  std::string middle(188 * 8000, '\0');
  for (size_t at = 0; at < middle.size(); at += 188) middle[at] = 0x47;
  large.insert(188 * 3, middle);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(tmp.path() / "s.ts", c.bytes);
    std::optional<double> got = ReadSegmentDuration((tmp.path() / "s.ts").string());
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.seconds, 1e-6);
    }
  }
  testsupport::WriteFile(tmp.path() / "large.ts", large);
  std::optional<double> got = ReadSegmentDuration((tmp.path() / "large.ts").string());
  ASSERT_TRUE(got);
  EXPECT_NEAR(*got, 50.0, 1e-6);
  EXPECT_FALSE(ReadSegmentDuration((tmp.path() / "missing.ts").string()));
}

// A segment this process is writing is listed only once it is closed, and
// then only appended: a live player never gets a segment that is still
// growing, and what it got stays where it was.
TEST(RecordingOrder, ASegmentIsListedOnceItIsClosed) {
  Dir dir;
  const std::string first = Name("10-00-00", "01-03-2025", 0);
  const std::string second = Name("10-01-00", "01-03-2025", 1);
  SegmentListing listing(dir.segments.string());
  MediaPlaylistBuffers buffers;
  auto pass = [&](bool closed = false) {
    WriteMediaPlaylist(listing, "", 60.0, buffers, closed);
    return testsupport::ReadFile(dir.segments / "Media.m3u8");
  };

  mpegts::SegmentFile f;
  ASSERT_FALSE(f.Open((dir.segments / first).string()));
  EXPECT_TRUE(mpegts::SegmentFile::IsBeingWritten(dir.cam.string() + "//1280x720/" + first));
  const std::string none = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:0\n";
  EXPECT_EQ(pass(), none);
  const std::string bytes = SegmentOfSeconds(60);
  ASSERT_FALSE(f.WriteOut(h264::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  EXPECT_EQ(pass(), none);
  ASSERT_FALSE(f.Close());
  EXPECT_FALSE(mpegts::SegmentFile::IsBeingWritten((dir.segments / first).string()));

  ASSERT_FALSE(f.Open((dir.segments / second).string()));
  const std::string one = kHead + Entry(first);
  EXPECT_EQ(pass(), one);
  const std::string tail = SegmentOfSeconds(7.5);
  ASSERT_FALSE(f.WriteOut(h264::ByteView(reinterpret_cast<const uint8_t*>(tail.data()), tail.size())));
  EXPECT_EQ(pass(), one);
  ASSERT_FALSE(f.Close());
  const std::string both = one + Entry(second, "7.500");
  EXPECT_EQ(pass(), both);
  EXPECT_EQ(pass(true), both + "#EXT-X-ENDLIST\n");
  // The next start's passes are live again.
  EXPECT_EQ(pass(), both);
}

// While a run records, its segments come last even where a clock set back
// gives them earlier names than a run before, so that the live playlist
// only grows at its end.
TEST(RecordingOrder, TheRunBeingRecordedComesLast) {
  Dir dir;
  dir.Add(Name("10-00-00", "01-03-2025", 0));
  dir.Add(Name("09-00-00", "01-03-2025", 0));
  mpegts::SegmentFile f;
  ASSERT_FALSE(f.Open((dir.segments / Name("09-01-00", "01-03-2025", 1)).string()));
  EXPECT_EQ(dir.Pass(),
            kHead + Entry(Name("10-00-00", "01-03-2025", 0)) + kBreak + Entry(Name("09-00-00", "01-03-2025", 0)));
  ASSERT_FALSE(f.Close());
  // Once it has ended, its names decide (it was closed empty).
  EXPECT_EQ(dir.Pass(), kHead + Entry(Name("09-00-00", "01-03-2025", 0)) +
                            Entry(Name("09-01-00", "01-03-2025", 1), "0.000") + kBreak +
                            Entry(Name("10-00-00", "01-03-2025", 0)));
}

// The process's last pass runs after every segment was written out, ends
// each playlist with the end tag, and no pass of the generator takes it
// off again.
// In a child of its own, as the exit hooks run once per process: a
// generator over a directory with one whole segment and one being
// written, then the exit. The status tells the first check that failed.
[[noreturn]] void RecordThenExit(const Dir& dir, const std::string& open_name, const std::string& ended) {
  mpegts::SegmentFile f;
  if (f.Open((dir.segments / open_name).string())) _exit(10);
  const std::string tail = SegmentOfSeconds(3.0);
  if (f.WriteOut(h264::ByteView(reinterpret_cast<const uint8_t*>(tail.data()), tail.size()))) _exit(11);
  asio::io_context io;
  constexpr PlaylistTiming kFast{std::chrono::milliseconds(0), std::chrono::milliseconds(20),
                                 std::chrono::milliseconds(0)};
  asio::co_spawn(io, MediaPlaylistGenerator(dir.cam.string(), "", 60.0, {"1280x720"}, kFast), asio::detached);
  std::thread([&io] { io.run(); }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Live: the open segment is not listed yet.
  if (testsupport::ReadFile(dir.segments / "Media.m3u8") != kHead + Entry(Name("10-00-00", "01-03-2025", 0))) _exit(12);
  // The segments' step closes the open segment first.
  base::AddExitHook(base::ExitStep::kSegmentFiles, [&f] { (void)f.Close(); });
  base::RunExitHooks();
  if (testsupport::ReadFile(dir.segments / "Media.m3u8") != ended) _exit(13);
  // No later pass of the generator takes the end tag off.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (testsupport::ReadFile(dir.segments / "Media.m3u8") != ended) _exit(14);
  std::error_code ec;
  fs::remove_all(dir.tmp.path(), ec);  // no destructor runs after _exit
  _exit(0);
}

TEST(RecordingOrder, TheLastPassAtExitEndsThePlaylist) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Dir dir;
  dir.Add(Name("10-00-00", "01-03-2025", 0));
  const std::string open_name = Name("10-01-00", "01-03-2025", 1);
  const std::string ended =
      kHead + Entry(Name("10-00-00", "01-03-2025", 0)) + Entry(open_name, "3.000") + "#EXT-X-ENDLIST\n";
  EXPECT_EXIT(RecordThenExit(dir, open_name, ended), testing::ExitedWithCode(0), "");
}

// A recorder restarted again and again (a camera that fails every two
// minutes for days) leaves thousands of runs whose numbers all overlap:
// each keeps its own segments.
TEST(RecordingOrder, ThousandsOfShortRunsStayApart) {
  SegmentIndex index;
  constexpr int kRuns = 3000;
  auto name = [](int run, int n) {
    const int minutes = run * 3 + n;  // a run every three minutes, two segments each
    return fmt::format("{:02}-{:02}-00_{:02}-03-2025_videoFragment_{}.ts", minutes / 60 % 24, minutes % 60,
                       1 + minutes / 1440, n);
  };
  for (int r = kRuns - 1; r >= 0; --r) {
    index.Add(name(r, 1));
    index.Add(name(r, 0));
  }
  index.Sort();
  RunArranger arranger;
  const std::vector<PlacedSegment>& placed = arranger.Arrange(index, 60.0, {}, {});
  ASSERT_EQ(placed.size(), 2u * kRuns);
  for (int r = 0; r < kRuns; ++r) {
    EXPECT_EQ(index.name(placed[2 * r].entry), name(r, 0));
    EXPECT_EQ(index.name(placed[2 * r + 1].entry), name(r, 1));
    EXPECT_EQ(placed[2 * r].discontinuity, r > 0);
    EXPECT_FALSE(placed[2 * r + 1].discontinuity);
  }
}

TEST(RecordingOrder, SegmentNameTime) {
  EXPECT_EQ(SegmentNameTime("00-00-00_01-01-1970"), 0);
  EXPECT_EQ(SegmentNameTime("14-04-05_19-12-2024"), int64_t{1734617045});
  EXPECT_EQ(SegmentNameTime("00-00-00_01-03-2024"), int64_t{1709251200});  // after a leap day
  for (const char* bad : {"a_b_c", "14-04-05_19-12-24", "24-00-00_01-01-2025", "14:04:05_19-12-2024",
                          "14-04-05_00-12-2024", "14-04-05_19-13-2024"}) {
    EXPECT_FALSE(SegmentNameTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace gens
