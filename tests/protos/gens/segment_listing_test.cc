#include "protos/gens/segment_listing.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "protos/gens/dir_list.h"
#include "tests/protos/gens/log_capture.h"
#include "tests/support/support.h"

namespace gens {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Listed(const SegmentListing& listing) {
  std::vector<std::string> out;
  listing.index().ForEachListed(
      [&out](std::string_view prefix, int64_t number) { AppendListedName(out.emplace_back(), prefix, number); });
  return out;
}

// Whatever happens in the directory, a refreshed listing equals a whole
// reading made at the same moment, and on a local file system it gets
// there without reading the directory again.
TEST(SegmentListing, FollowsChangesLikeAWholeReading) {
  testsupport::TempDir tmp;
  fs::path dir = tmp.path() / "1280x720";
  fs::path aside = tmp.path() / "aside";
  fs::create_directories(dir);
  fs::create_directories(aside);
  SegmentListing listing(dir.string());

  // Names that collide on numbers (restarted recordings, leading zeros,
  // signs, saturation) and names that are no segments at all.
  std::vector<std::string> names;
  for (int n : {0, 1, 2, 9, 10}) {
    for (const char* prefix : {"14-04-00_19-12-2024_videoFragment", "09-00-00_20-12-2024_videoFragment"}) {
      names.push_back(std::string(prefix) + "_" + std::to_string(n) + ".ts");
    }
  }
  for (const char* n : {"a_b_c_007.ts", "a_b_c_7.ts", "a_b_c_x.ts", "a_b_c_-3.ts", "z_b_c_99999999999999999999.ts",
                        "a_b_c_5.ts.part", "a_b.ts", "Media.m3u8", ".playlist.tmp-1-1"}) {
    names.emplace_back(n);
  }

  std::mt19937 rng(20241219);
  auto pick = [&] { return names[std::uniform_int_distribution<size_t>(0, names.size() - 1)(rng)]; };
  for (int step = 0; step < 400; ++step) {
    std::string a = pick(), b = pick();
    std::error_code ec;
    switch (std::uniform_int_distribution<int>(0, 7)(rng)) {
      case 0:
      case 1:
        testsupport::WriteFile(dir / a, "");
        break;
      case 2:
        fs::remove(dir / a, ec);
        break;
      case 3:  // rename within, possibly over another name
        fs::rename(dir / a, dir / b, ec);
        break;
      case 4:  // moved out and in
        fs::rename(dir / a, aside / a, ec);
        break;
      case 5:
        fs::rename(aside / a, dir / a, ec);
        break;
      case 6:  // directories are entries too
        if (!fs::exists(dir / a)) fs::create_directory(dir / a, ec);
        break;
      case 7:  // two names exchanged in one step
        ::renameat2(AT_FDCWD, (dir / a).c_str(), AT_FDCWD, (dir / b).c_str(), RENAME_EXCHANGE);
        break;
    }
    if (step % 3 == 0) {
      listing.Refresh();
      ASSERT_EQ(Listed(listing), StringDirEntryList(dir.string())) << "step " << step;
    }
  }
  EXPECT_EQ(listing.full_reads(), 1u);
}

TEST(SegmentListing, ReadsWholeWhenTheDirectoryChangesUnderIt) {
  testsupport::TempDir tmp;
  fs::path dir = tmp.path() / "1280x720";
  fs::create_directories(dir);
  testsupport::WriteFile(dir / "a_b_c_1.ts", "");
  SegmentListing listing(dir.string());
  listing.Refresh();
  ASSERT_EQ(Listed(listing), std::vector<std::string>{"a_b_c_1.ts"});

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> listed;
  } steps[] = {
      {"removed and made again",
       [&] {
         fs::remove_all(dir);
         fs::create_directory(dir);
         testsupport::WriteFile(dir / "a_b_c_2.ts", "");
       },
       {"a_b_c_2.ts"}},
      {"replaced by a rename",
       [&] {
         fs::create_directory(tmp.path() / "other");
         testsupport::WriteFile(tmp.path() / "other" / "a_b_c_3.ts", "");
         fs::rename(dir, tmp.path() / "old");
         fs::rename(tmp.path() / "other", dir);
       },
       {"a_b_c_3.ts"}},
      {"permissions changed",
       [&] {
         fs::permissions(dir, fs::perms::owner_all);
         testsupport::WriteFile(dir / "a_b_c_4.ts", "");
       },
       {"a_b_c_3.ts", "a_b_c_4.ts"}},
  };
  uint64_t reads = listing.full_reads();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    listing.Refresh();
    EXPECT_EQ(Listed(listing), s.listed);
    EXPECT_EQ(listing.full_reads(), ++reads);
    listing.Refresh();  // and followed again from there
    EXPECT_EQ(listing.full_reads(), reads);
  }

  // Gone: each refresh tries a whole reading and logs its failure, as the
  // listing does.
  fs::remove_all(dir);
  LogCapture log;
  listing.Refresh();
  listing.Refresh();
  EXPECT_TRUE(Listed(listing).empty());
  EXPECT_EQ(log.Messages().size(), 2u);
  EXPECT_EQ(log.Messages()[0],
            "Невозможно прочитать по пути или его не существует: open " + dir.string() + ": no such file or directory");
}

TEST(SegmentListing, QueueOverflowReadsWhole) {
  testsupport::TempDir tmp;
  fs::path dir = tmp.path() / "d";
  fs::create_directories(dir);
  SegmentListing listing(dir.string());
  listing.Refresh();
  // More changes than the kernel queues (16384 events by default).
  for (int i = 0; i < 20000; ++i) testsupport::WriteFile(dir / ("a_b_c_" + std::to_string(i) + ".ts"), "");
  listing.Refresh();
  EXPECT_EQ(listing.index().ListedCount(), 20000u);
  EXPECT_EQ(Listed(listing), StringDirEntryList(dir.string()));
}

TEST(SegmentListing, ListingsOfOneDirectoryAreIndependent) {
  // Two listings of one directory share the kernel's watch; dropping one
  // must not blind the other.
  testsupport::TempDir tmp;
  SegmentListing kept(tmp.path().string());
  kept.Refresh();
  {
    SegmentListing dropped(tmp.path().string());
    dropped.Refresh();
  }
  testsupport::WriteFile(tmp.path() / "a_b_c_1.ts", "");
  kept.Refresh();
  EXPECT_EQ(Listed(kept), std::vector<std::string>{"a_b_c_1.ts"});
}

}  // namespace
}  // namespace gens
