/*
 * Checks how WritePlaylistFile puts a playlist in place and reports failure, using a fresh
 * temporary directory per test. The result carries two errors, `create` and `write`, and a true
 * value means failure. After a failed write or rename, the tests check that the old content is
 * still there and that the directory holds no extra entry.
 */
#include "protos/gens/playlist_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace gens {
namespace {

namespace fs = std::filesystem;

// Sorted because directory_iterator gives no fixed order; dot files are included, so a leftover
// temporary file would show.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PlaylistFile, ReplacesWholeWithModeBeforeUmask) {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "Media.m3u8").string();
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    mode_t old = ::umask(mask);
    PlaylistWrite w = WritePlaylistFile(path, "#EXTM3U\nlonger text first\n");
    ::umask(old);
    ASSERT_FALSE(w.create);
    ASSERT_FALSE(w.write);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // 0666 under mask 022 gives 0644, under 077 gives 0600. From the second round on the file
    // already exists, so its old mode must not carry over.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
  }
  // A shorter text replaces the longer one whole: no tail of it is left.
  ASSERT_FALSE(WritePlaylistFile(path, "#EXTM3U\n").write);
  EXPECT_EQ(testsupport::ReadFile(path), "#EXTM3U\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"Media.m3u8"}) << "no temporary file left behind";
}

TEST(PlaylistFile, MissingDirectory) {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "cam1" / "" / "Master.m3u8").string();
  PlaylistWrite w = WritePlaylistFile(path, "#EXTM3U\n");
  EXPECT_EQ(w.create.Text(), "open " + path + ": no such file or directory");
  // A failed create sets `write` too, so a caller checking only `write` still sees the failure.
  EXPECT_EQ(w.write.Text(), "invalid argument");
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(PlaylistFile, FailedWriteKeepsPreviousFile) {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "Media.m3u8").string();
  ASSERT_FALSE(WritePlaylistFile(path, "#EXTM3U\nold\n").write);

  // A file size limit makes the write itself fail (EFBIG), after the
  // temporary file was made.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  // Only the soft limit drops, so it can be raised again. The new text has 109 bytes, well over
  // 16.
  limit.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  PlaylistWrite w = WritePlaylistFile(path, "#EXTM3U\n" + std::string(100, 'x') + "\n");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(w.create);
  // The error names the target path, not the temporary file.
  EXPECT_EQ(w.write.Text(), "write " + path + ": file too large");
  EXPECT_EQ(testsupport::ReadFile(path), "#EXTM3U\nold\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"Media.m3u8"});
}

TEST(PlaylistFile, TargetIsADirectory) {
  // The new text cannot be put in place: the rename fails, and what is
  // there stays.
  testsupport::TempDir dir;
  fs::create_directory(dir.path() / "Media.m3u8");
  testsupport::WriteFile(dir.path() / "Media.m3u8" / "keep", "k");
  PlaylistWrite w = WritePlaylistFile((dir.path() / "Media.m3u8").string(), "#EXTM3U\n");
  EXPECT_FALSE(w.create);
  ASSERT_TRUE(w.write);
  EXPECT_TRUE(w.write.Text().starts_with("rename ")) << w.write.Text();
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"Media.m3u8"});
  EXPECT_EQ(testsupport::ReadFile(dir.path() / "Media.m3u8" / "keep"), "k");
}

}  // namespace
}  // namespace gens
