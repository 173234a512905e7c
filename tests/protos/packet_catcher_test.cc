/*
 * Pins down how recordings are named: CreateFileName builds the directory and the fixed fields,
 * and each SetNumNTime call stamps the current local time, raises the number and returns the full
 * path. The tests share a fixture that fixes the time zone and puts a fake clock behind the code,
 * so expected names are exact strings and time moves only when a test moves it. The last test goes
 * the other way and checks that ParseTimeStamp reads back what TimeStamp writes and rejects
 * malformed or out-of-range text.
 */
#include "protos/packet_catcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/base/clock.h"

namespace protos {
namespace {

using std::chrono::seconds;

const std::vector<std::string> kResolutions = {"1280x720"};

// 2025-03-05 11:07:00 UTC, which is 14:07:00 in the fixed zone UTC+3.
constexpr int64_t kMarch5 = 1741172820;

class FileNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zone east of UTC, so that a stamp in UTC would show.
    setenv("TZ", "XYZ-3", 1);
    // The C library takes up the changed TZ here; local times are computed in that zone from now
    // on.
    tzset();
    base::SetClockForTesting(&clock_);
  }
  // The clock is a member of the fixture, so the pointer to it must be withdrawn before the
  // fixture is destroyed.
  void TearDown() override { base::SetClockForTesting(nullptr); }

  base::FakeClock clock_{base::WallTime(seconds(kMarch5))};
};

TEST_F(FileNameTest, NewRecord) {
  FileName fn = CreateFileName("/srv/rec", kResolutions, "cam1", 1);
  EXPECT_EQ(fn.Path, "/srv/rec/data/cam1/1280x720");
  EXPECT_EQ(fn.TimeNow, "14-07-00_05-03-2025");
  EXPECT_EQ(fn.Name, "videoFragment");
  // One below the first number, because SetNumNTime raises it before use: the first name gets 0.
  EXPECT_EQ(fn.Number, -1);
  // The last argument is in minutes and Duration in seconds: 1 gives 60.0, 2 gives 120.0.
  EXPECT_EQ(fn.Duration, 60.0);
  EXPECT_EQ(CreateFileName("/srv/rec", kResolutions, "cam1", 2).Duration, 120.0);
}

TEST_F(FileNameTest, PathIsPlainConcatenation) {
  struct Case {
    std::string dir, uri, path;
  } cases[] = {
      {"", "cam1", "/data/cam1/1280x720"},
      {"/srv/rec/", "cam1", "/srv/rec//data/cam1/1280x720"},
      {"/srv/rec", "", "/srv/rec/data//1280x720"},
      {"rel", "a b", "rel/data/a b/1280x720"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateFileName(c.dir, kResolutions, c.uri, 1).Path, c.path) << "dir=" << c.dir << " uri=" << c.uri;
  }
  const std::vector<std::string> two = {"640x480", "1280x720"};
  // With several resolutions the first one names the directory.
  EXPECT_EQ(CreateFileName("/d", two, "c", 1).Path, "/d/data/c/640x480");
}

TEST_F(FileNameTest, NumbersRiseByOneFromZeroAndAreNotPadded) {
  FileName fn = CreateFileName("/srv/rec", kResolutions, "cam1", 1);
  std::vector<std::string> names;
  // Eleven names reach the first two-digit number. The clock moves after each name, so name i is
  // stamped i minutes past 14:07, and the final advance to 14:18 shows nowhere.
  for (int i = 0; i < 11; ++i) {
    names.push_back(fn.SetNumNTime());
    clock_.Advance(seconds(60));
  }
  EXPECT_EQ(names[0], "/srv/rec/data/cam1/1280x720/14-07-00_05-03-2025_videoFragment_0.ts");
  EXPECT_EQ(names[1], "/srv/rec/data/cam1/1280x720/14-08-00_05-03-2025_videoFragment_1.ts");
  EXPECT_EQ(names[10], "/srv/rec/data/cam1/1280x720/14-17-00_05-03-2025_videoFragment_10.ts");
  EXPECT_EQ(fn.Number, 10);
  EXPECT_EQ(fn.TimeNow, "14-17-00_05-03-2025");
}

TEST_F(FileNameTest, StampIsTheLocalTimeWhenTheNameIsMade) {
  FileName fn = CreateFileName("/d", kResolutions, "c", 1);
  // 2025-12-31 20:59:59 UTC is 23:59:59 local; a second later it is new year.
  clock_.Set(base::WallTime(seconds(1767214799)));
  EXPECT_EQ(fn.SetNumNTime(), "/d/data/c/1280x720/23-59-59_31-12-2025_videoFragment_0.ts");
  // Fractions of a second are cut off, not rounded: 59.999 still reads 59.
  clock_.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(fn.SetNumNTime(), "/d/data/c/1280x720/23-59-59_31-12-2025_videoFragment_1.ts");
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(fn.SetNumNTime(), "/d/data/c/1280x720/00-00-00_01-01-2026_videoFragment_2.ts");
  // A clock set back gives an earlier stamp; the number still rises.
  clock_.Set(base::WallTime(seconds(kMarch5)));
  EXPECT_EQ(fn.SetNumNTime(), "/d/data/c/1280x720/14-07-00_05-03-2025_videoFragment_3.ts");
}

TEST_F(FileNameTest, NamesSplitIntoFourPartsAtUnderscore) {
  FileName fn = CreateFileName("/srv/rec", kResolutions, "cam1", 1);
  std::string path = fn.SetNumNTime();
  std::string name = path.substr(fn.Path.size() + 1);
  // One underscore is inside the stamp, one before videoFragment and one before the number.
  EXPECT_EQ(std::count(name.begin(), name.end(), '_'), 3) << name;
}

TEST_F(FileNameTest, NoResolutionNamesNoSegment) {
  FileName fn = CreateFileName("/srv/rec", {}, "cam1", 1);
  EXPECT_EQ(fn.Path, "");
  EXPECT_EQ(fn.SetNumNTime(), "");
}

// The stamp a name was made with reads back as the same local fields.
TEST_F(FileNameTest, TimeStampsParseBack) {
  clock_.Set(base::WallTime(seconds(kMarch5)));
  std::optional<std::tm> tm = ParseTimeStamp(TimeStamp());
  ASSERT_TRUE(tm);
  EXPECT_EQ(fmt::format("{}-{}-{} {}:{}:{}", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min,
                        tm->tm_sec),
            "2025-3-5 14:7:0");
  struct Case {
    const char* text;
    bool valid;
  };
  // Second 60 passes as a leap second while 61 fails. Fields need their exact width, plain digits
  // and the right separators.
  const Case cases[] = {
      {"23-59-60_31-12-2025", true},  {"00-00-00_01-01-0000", true},   {"24-00-00_01-01-2025", false},
      {"00-60-00_01-01-2025", false}, {"00-00-61_01-01-2025", false},  {"00-00-00_00-01-2025", false},
      {"00-00-00_32-01-2025", false}, {"00-00-00_01-00-2025", false},  {"00-00-00_01-13-2025", false},
      {"00-00-00_01-01-202", false},  {"00-00-00_01-01-20255", false}, {"00-00-00-01-01-2025", false},
      {"0a-00-00_01-01-2025", false}, {"+1-00-00_01-01-2025", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTimeStamp(c.text).has_value(), c.valid) << c.text;
}

}  // namespace
}  // namespace protos
