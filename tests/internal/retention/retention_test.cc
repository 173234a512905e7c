#include "internal/retention/retention.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "tests/support/support.h"

namespace retention {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

// 2026-12-01 12:00:00 UTC; the tests run in UTC.
constexpr int64_t kNow = 1796126400;

class RetentionTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    base::SetClockForTesting(&clock_);
    options_.tree = (dir_.path() / "data").string();
    options_.keep_recent = seconds(120);
  }
  void TearDown() override { base::SetClockForTesting(nullptr); }

  // A segment file of bytes bytes whose modification time is age before
  // the real now (the recent-change guard reads the file's own time).
  fs::path Put(const std::string& camera, const std::string& name, size_t bytes = 4096, seconds age = hours(24)) {
    fs::path path = fs::path(options_.tree) / camera / "1280x720" / name;
    fs::create_directories(path.parent_path());
    testsupport::WriteFile(path, std::string(bytes, 'x'));
    auto when = std::chrono::system_clock::now() - age;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(when);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }
  std::vector<std::string> Left(const std::string& camera) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(options_.tree) / camera / "1280x720")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs a dry pass and returns the paths it listed, in order.
  std::vector<std::string> DryRun(PassResult* result) {
    options_.dry_run = true;
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    base::Error err = Pass(options_, result);
    std::string out = testing::internal::GetCapturedStdout();
    options_.dry_run = false;
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> names;
    for (const std::string& line : testsupport::Lines(out)) {
      std::string path = line.substr(0, line.find('\t'));
      names.push_back(fs::path(path).parent_path().parent_path().filename().string() + "/" +
                      fs::path(path).filename().string());
    }
    return names;
  }

  testsupport::TempDir dir_;
  base::FakeClock clock_{base::WallTime(seconds(kNow))};
  Options options_;
};

// Oldest first by the time in the names, across cameras, whatever the
// numbers (a restarted camera numbers from 0 again) or the directory order.
TEST_F(RetentionTest, DeletesOldestFirstAcrossCameras) {
  Put("a", "10-00-00_01-12-2026_videoFragment_0.ts");
  Put("a", "10-01-00_01-12-2026_videoFragment_1.ts");
  Put("a", "11-00-00_01-12-2026_videoFragment_0.ts");  // a later run
  Put("a", "11-01-00_01-12-2026_videoFragment_1.ts");
  Put("b", "09-59-59_30-11-2026_videoFragment_7.ts");  // the day before
  Put("b", "10-00-30_01-12-2026_videoFragment_8.ts");
  Put("b", "10-00-30_01-12-2026_videoFragment_9.ts");  // same second: by number
  Put("c", "10-30-00_01-12-2026_videoFragment_0.ts");
  options_.limits.max_bytes = 3 * 4096;

  PassResult result;
  std::vector<std::string> listed = DryRun(&result);
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "b/09-59-59_30-11-2026_videoFragment_7.ts",
                        "a/10-00-00_01-12-2026_videoFragment_0.ts",
                        "b/10-00-30_01-12-2026_videoFragment_8.ts",
                        "a/10-01-00_01-12-2026_videoFragment_1.ts",
                        "a/11-00-00_01-12-2026_videoFragment_0.ts",
                    }));
  EXPECT_EQ(result.segments, 8u);
  EXPECT_EQ(result.cameras, 3u);
  EXPECT_EQ(result.deleted, 5u);
  EXPECT_EQ(result.tree_bytes, 3u * 4096);
  EXPECT_TRUE(result.limits_met);
  EXPECT_EQ(Left("a").size(), 4u) << "a dry run deletes nothing";

  ASSERT_FALSE(Pass(options_, &result));
  EXPECT_EQ(Left("a"), std::vector<std::string>{"11-01-00_01-12-2026_videoFragment_1.ts"});
  EXPECT_EQ(Left("b"), std::vector<std::string>{"10-00-30_01-12-2026_videoFragment_9.ts"});
  EXPECT_EQ(Left("c"), std::vector<std::string>{"10-30-00_01-12-2026_videoFragment_0.ts"});
  EXPECT_EQ(result.oldest_left, "10-00-30_01-12-2026");
  EXPECT_NE(PassLine(options_, result).find("deleted 5 segments (20.0 KiB)"), std::string::npos)
      << PassLine(options_, result);
}

// The newest segment of each directory is the one a recorder writes; a
// segment changed a moment ago may be being written (or read back by the
// recorder's playlist) too. Neither goes, even when the limits stay unmet.
TEST_F(RetentionTest, NeverTheNewestNorARecentlyChangedSegment) {
  Put("a", "10-00-00_01-12-2026_videoFragment_0.ts");
  Put("a", "10-01-00_01-12-2026_videoFragment_1.ts", 4096, seconds(30));  // changed 30 s ago
  Put("a", "10-02-00_01-12-2026_videoFragment_2.ts");
  Put("b", "09-00-00_01-12-2026_videoFragment_0.ts");
  options_.limits.max_bytes = 0;

  PassResult result;
  ASSERT_FALSE(Pass(options_, &result));
  EXPECT_EQ(Left("a"), (std::vector<std::string>{"10-01-00_01-12-2026_videoFragment_1.ts",
                                                 "10-02-00_01-12-2026_videoFragment_2.ts"}));
  EXPECT_EQ(Left("b"), std::vector<std::string>{"09-00-00_01-12-2026_videoFragment_0.ts"});
  EXPECT_EQ(result.deleted, 1u);
  EXPECT_EQ(result.kept_recent, 1u);
  EXPECT_FALSE(result.limits_met);
  EXPECT_EQ(result.oldest_left, "09-00-00_01-12-2026");
  std::string line = PassLine(options_, result);
  EXPECT_NE(line.find("1 kept as being written"), std::string::npos) << line;
  EXPECT_NE(line.find("limits NOT met"), std::string::npos) << line;
}

// The floor counts what each deletion frees, from the file system's own
// free space at the start of the pass.
TEST_F(RetentionTest, FreeSpaceFloor) {
  for (int i = 0; i < 6; ++i)
    Put("a", "10-0" + std::to_string(i) + "-00_01-12-2026_videoFragment_" + std::to_string(i) + ".ts");
  Space space{1000 * 4096, 10 * 4096};
  auto stat = [&](const std::string&, Space* out) {
    *out = space;
    return base::Error();
  };
  struct Case {
    Limits limits;
    uint64_t deleted;
    bool met;
  };
  Limits bytes_floor;
  bytes_floor.min_free_bytes = 12 * 4096;
  Limits share_floor;
  share_floor.min_free_ratio = 0.0135;  // 13.5 blocks: 14
  Limits beyond;
  beyond.min_free_bytes = 20 * 4096;  // only 5 can go
  Limits met_already;
  met_already.min_free_bytes = 10 * 4096;
  const Case cases[] = {{bytes_floor, 2, true}, {share_floor, 4, true}, {beyond, 5, false}, {met_already, 0, true}};
  for (const Case& c : cases) {
    options_.limits = c.limits;
    options_.dry_run = true;
    PassResult result;
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    ASSERT_FALSE(Pass(options_, &result, stat));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.deleted, c.deleted);
    EXPECT_EQ(result.limits_met, c.met);
    EXPECT_EQ(result.space.free, space.free + c.deleted * 4096);
  }
}

// The age limit reads the names' local times against the clock.
TEST_F(RetentionTest, AgeLimit) {
  setenv("TZ", "XYZ-3", 1);  // names are local time: 12:00 UTC is 15:00 here
  tzset();
  Put("a", "14-59-00_29-11-2026_videoFragment_0.ts");  // 2 days + 1 min
  Put("a", "15-01-00_29-11-2026_videoFragment_1.ts");  // 2 days - 1 min
  Put("b", "10-00-00_01-01-2020_videoFragment_0.ts");  // ancient but newest of b
  options_.limits.max_age = hours(48);
  PassResult result;
  ASSERT_FALSE(Pass(options_, &result));
  EXPECT_EQ(Left("a"), std::vector<std::string>{"15-01-00_29-11-2026_videoFragment_1.ts"});
  EXPECT_EQ(Left("b"), std::vector<std::string>{"10-00-00_01-01-2020_videoFragment_0.ts"});
  EXPECT_EQ(result.deleted, 1u);
  EXPECT_TRUE(result.limits_met);
}

// Only files named as segments are ever deleted; everything else in the
// tree is left and not counted.
TEST_F(RetentionTest, OnlySegmentNamesAreTouched) {
  const std::map<std::string, bool> names = {
      {"10-00-00_01-12-2026_videoFragment_0.ts", true},
      {"10-00-01_01-12-2026_videoFragment_007.ts", true},  // leading zeros
      {"10-00-02_01-12-2026_clip_3.ts", true},             // another name
      {"10-00-03_31-02-2026_videoFragment_4.ts", true},    // a day that does not exist
      {"10-00-04_01-12-2026_videoFragment_5.ts.part", false},
      {"10-00-05_01-12-2026_videoFragment_-3.ts", false},
      {"10-00-06_01-12-2026_videoFragment_x.ts", false},
      {"10-00-07_01-12-2026_videoFragment_5_extra.ts", false},
      {"a_b_c_5.ts", false},
      {"25-00-00_01-12-2026_videoFragment_6.ts", false},
      {"10-00-08_01-12-26_videoFragment_7.ts", false},
      {"Media.m3u8", false},
      {".playlist.tmp-1-2", false},
  };
  for (const auto& [name, deletable] : names) Put("a", name);
  Put("a", "23-00-00_01-12-2026_videoFragment_99.ts");  // the newest, kept
  fs::create_directory(fs::path(options_.tree) / "a" / "1280x720" / "10-00-09_01-12-2026_videoFragment_8.ts");
  fs::create_symlink("/nonexistent",
                     fs::path(options_.tree) / "a" / "1280x720" / "10-00-10_01-12-2026_videoFragment_9.ts");
  testsupport::WriteFile(fs::path(options_.tree) / "a" / "Master.m3u8", "x");
  testsupport::WriteFile(fs::path(options_.tree) / "stray.ts", "x");
  options_.limits.max_bytes = 0;
  PassResult result;
  ASSERT_FALSE(Pass(options_, &result));
  std::vector<std::string> left = Left("a");
  for (const auto& [name, deletable] : names) {
    EXPECT_EQ(std::count(left.begin(), left.end(), name), deletable ? 0 : 1) << name;
  }
  EXPECT_EQ(result.deleted, 4u);
  EXPECT_TRUE(fs::exists(fs::path(options_.tree) / "a" / "Master.m3u8"));
  EXPECT_TRUE(fs::exists(fs::path(options_.tree) / "stray.ts"));
  EXPECT_TRUE(fs::is_symlink(fs::path(options_.tree) / "a" / "1280x720" / "10-00-10_01-12-2026_videoFragment_9.ts"));
}

TEST_F(RetentionTest, MissingTreeIsAnError) {
  options_.tree = (dir_.path() / "nothing").string();
  options_.limits.max_bytes = 0;
  PassResult result;
  base::Error err = Pass(options_, &result);
  EXPECT_EQ(err.Text(), "open " + options_.tree + ": no such file or directory");
}

TEST(RetentionMetrics, TextfileCollectorFormat) {
  Options options;
  options.tree = "/srv/rec/data";
  options.limits.min_free_bytes = 100;
  PassResult r;
  r.segments = 5;
  r.deleted = 2;
  r.deleted_bytes = 8192;
  r.floor_bytes = 100;
  r.space = {1000, 150};
  r.elapsed = std::chrono::milliseconds(1500);
  std::string text = MetricsText(options, r, base::WallTime(seconds(kNow)));
  EXPECT_NE(text.find("# TYPE kestrelvault_retention_free_bytes gauge\n"
                      "kestrelvault_retention_free_bytes{tree=\"/srv/rec/data\"} 150\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("kestrelvault_retention_floor_bytes{tree=\"/srv/rec/data\"} 100\n"), std::string::npos);
  EXPECT_NE(text.find("kestrelvault_retention_last_pass_timestamp_seconds{tree=\"/srv/rec/data\"} 1796126400\n"),
            std::string::npos);
  EXPECT_NE(text.find("kestrelvault_retention_last_pass_duration_seconds{tree=\"/srv/rec/data\"} 1.5\n"),
            std::string::npos);
  EXPECT_EQ(text.find("tree_bytes"), std::string::npos) << "not counted without a byte limit";
}

TEST(RetentionParse, SizesAgesAndFloors) {
  const std::map<std::string, std::optional<uint64_t>> bytes = {
      {"0", 0},
      {"2000000000", 2000000000},
      {"64K", 65536},
      {"64k", 65536},
      {"1.5G", 1610612736},
      {"2T", 2199023255552},
      {"500GB", 536870912000},
      {"500GiB", 536870912000},
      {"1P", 1125899906842624},
      {"", std::nullopt},
      {"G", std::nullopt},
      {"-1G", std::nullopt},
      {"10X", std::nullopt},
      {"10%", std::nullopt},
      {"99999999P", std::nullopt},
  };
  for (const auto& [text, want] : bytes) EXPECT_EQ(ParseBytes(text), want) << text;
  const std::map<std::string, std::optional<int64_t>> ages = {
      {"30d", 30 * 86400}, {"12h", 43200},       {"90m", 5400},
      {"3600s", 3600},     {"2w", 1209600},      {"1d12h", 129600},
      {"0s", 0},           {"", std::nullopt},   {"30", std::nullopt},
      {"d", std::nullopt}, {"1y", std::nullopt}, {"-1d", std::nullopt},
  };
  for (const auto& [text, want] : ages) {
    std::optional<seconds> got = ParseAge(text);
    EXPECT_EQ(got ? std::optional<int64_t>(got->count()) : std::nullopt, want) << text;
  }
  Limits limits;
  EXPECT_FALSE(ParseFloor("10%", &limits));
  EXPECT_DOUBLE_EQ(*limits.min_free_ratio, 0.10);
  EXPECT_FALSE(ParseFloor("100G", &limits));
  EXPECT_EQ(*limits.min_free_bytes, 107374182400u);
  EXPECT_TRUE(ParseFloor("101%", &limits));
  EXPECT_TRUE(ParseFloor("x%", &limits));
  EXPECT_TRUE(ParseFloor("lots", &limits));
}

}  // namespace
}  // namespace retention
