#include "protos/gens/dir_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/protos/gens/log_capture.h"
#include "tests/support/support.h"

namespace gens {
namespace {

namespace fs = std::filesystem;

struct ListCase {
  const char* name;
  std::vector<std::string> entries;  // a trailing "/" makes a directory
  std::vector<std::string> listed;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class Listing : public ::testing::TestWithParam<ListCase> {};

TEST_P(Listing, Lists) {
  const ListCase& c = GetParam();
  testsupport::TempDir dir;
  for (const std::string& e : c.entries) {
    if (e.back() == '/') {
      fs::create_directory(dir.path() / e.substr(0, e.size() - 1));
    } else {
      testsupport::WriteFile(dir.path() / e, "");
    }
  }
  LogCapture log;
  EXPECT_EQ(StringDirEntryList(dir.path().string()), c.listed);
  EXPECT_TRUE(log.Messages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Names, Listing,
    ::testing::Values(
        ListCase{"EmptyDirectory", {}, {}},
        ListCase{"NoSegmentNames", {"Media.m3u8", "notes.txt", ".playlist.tmp-12-3", "sub/"}, {}},
        ListCase{"RecordingOrder",
                 {"Media.m3u8", "14-05-00_19-12-2024_videoFragment_1.ts", "14-04-00_19-12-2024_videoFragment_0.ts"},
                 {"14-04-00_19-12-2024_videoFragment_0.ts", "14-05-00_19-12-2024_videoFragment_1.ts"}},
        ListCase{"NumericNotTextOrder",
                 {"t_d_v_10.ts", "t_d_v_9.ts", "t_d_v_2.ts", "t_d_v_100.ts"},
                 {"t_d_v_2.ts", "t_d_v_9.ts", "t_d_v_10.ts", "t_d_v_100.ts"}},
        ListCase{"LeadingZerosLost", {"a_b_c_007.ts"}, {"a_b_c_7.ts"}},
        ListCase{"TsAnywhereRebuiltWithTs", {"a_b_c_5.ts.part", "a.ts_b_c_4"}, {"a.ts_b_c_4.ts", "a_b_c_5.ts"}},
        ListCase{"NumberCutAtFirstDot", {"a_b_c_12.5.ts", "a_b_c_.5.ts"}, {"a_b_c_0.ts", "a_b_c_12.ts"}},
        ListCase{"NotANumberIsZero", {"a_b_c_x.ts"}, {"a_b_c_0.ts"}},
        ListCase{"Signs", {"a_b_c_-3.ts", "a_b_c_+3.ts", "a_b_c_0.ts"}, {"a_b_c_-3.ts", "a_b_c_0.ts", "a_b_c_3.ts"}},
        ListCase{"FourthPartEndsAtUnderscore", {"a_b_c_5_extra.ts"}, {"a_b_c_5.ts"}},
        ListCase{"FewerThanThreeUnderscoresSkipped", {"a_b.ts", "a_b_c.ts", "abc.ts"}, {}},
        ListCase{"DirectoriesCountToo", {"a_b_c_4.ts/", "a_b_c_3.ts"}, {"a_b_c_3.ts", "a_b_c_4.ts"}},
        // Numbering starts again at every recording run; the name that sorts
        // last wins, and names sort by time of day before the date.
        ListCase{"SameNumberLastNameWins",
                 {"09-00-00_20-12-2024_videoFragment_0.ts", "14-04-00_19-12-2024_videoFragment_0.ts",
                  "09-01-00_20-12-2024_videoFragment_1.ts"},
                 {"14-04-00_19-12-2024_videoFragment_0.ts", "09-01-00_20-12-2024_videoFragment_1.ts"}},
        ListCase{"SaturatedAtBothEnds",
                 {"a_b_c_9223372036854775807.ts", "z_b_c_99999999999999999999.ts", "a_b_c_-9223372036854775808.ts",
                  "a_b_c_-9223372036854775809.ts", "b_b_c_-9223372036854775807.ts"},
                 {"a_b_c_-9223372036854775808.ts", "b_b_c_-9223372036854775807.ts", "z_b_c_9223372036854775807.ts"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SegmentNumber, Parses) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    int64_t number;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"0042", 42},
      {"+7", 7},
      {"-7", -7},
      {"-0", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},
      {"--1", 0},
      {"1a", 0},
      {" 1", 0},
      {"1_000", 0},
      {"0x10", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"000000000000000000000009223372036854775807", kMax},
      {"18446744073709551616", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999999", kMin},
      // Out of range but not a number at all: 0, not an end of the range.
      {"99999999999999999999x", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSegmentNumber(c.text), c.number) << '"' << c.text << '"';
}

TEST(ListingFailure, MissingDirectoryLogsOnce) {
  testsupport::TempDir dir;
  std::string missing = (dir.path() / "cam1" / "" / "1280x720").string();
  LogCapture log;
  EXPECT_TRUE(StringDirEntryList(missing).empty());
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Невозможно прочитать по пути или его не существует: open " +
                                                     missing + ": no such file or directory"});
}

// Whatever else lies where the directory should be fails at once with the
// reading's error; a FIFO must not block the opening.
TEST(ListingFailure, NotADirectory) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a_b_c_1.ts", [](const std::string& p) { testsupport::WriteFile(p, "x"); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = (dir.path() / c.name).string();
    c.make(path);
    LogCapture log;
    EXPECT_TRUE(StringDirEntryList(path).empty());
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Невозможно прочитать по пути или его не существует: readdirent " +
                                                       path + ": not a directory"});
  }
}

}  // namespace
}  // namespace gens
