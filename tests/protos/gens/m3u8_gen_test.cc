#include "protos/gens/m3u8_gen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protos/gens/segment_listing.h"
#include "tests/protos/gens/log_capture.h"
#include "tests/protos/gens/ts_segment.h"
#include "tests/support/support.h"

namespace gens {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::vector<std::string> kResolutions = {"1280x720"};

// The io_context of the process, run by a small pool of threads.
class IoPool {
 public:
  explicit IoPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoPool() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// The moments at which files were put in place in some directories, by
// name: the
// playlists are renamed over, so each complete write is one IN_MOVED_TO.
// IN_MOVED_FROM is watched too: it stands between two IN_MOVED_TO of one
// name, which the kernel would otherwise merge into one event.
class RenameWatch {
 public:
  explicit RenameWatch(std::initializer_list<fs::path> dirs) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    for (const fs::path& dir : dirs) EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_MOVED_FROM), 0);
  }
  ~RenameWatch() { ::close(fd_); }

  // Waits until name was put in place n times in all; the moments of all
  // of them seen so far.
  std::vector<Clock::time_point> WaitFor(const std::string& name, size_t n, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      Drain();
      auto& seen = seen_[name];
      if (seen.size() >= n) return seen;
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return seen;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }
  size_t Count(const std::string& name) { return WaitFor(name, 0, milliseconds(0)).size(); }

 private:
  void Drain() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      auto now = Clock::now();
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && (ev->mask & IN_MOVED_TO)) seen_[ev->name].push_back(now);
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

  int fd_ = -1;
  std::map<std::string, std::vector<Clock::time_point>> seen_;
};

// A camera directory <tmp>/data/cam1 with its segment directory.
struct Camera {
  testsupport::TempDir tmp;
  fs::path dir = tmp.path() / "data" / "cam1";
  fs::path segments = dir / "1280x720";
  Camera(bool with_segment_dir = true) { fs::create_directories(with_segment_dir ? segments : dir); }
  void AddSegments(int from, int count) {
    for (int i = from; i < from + count; ++i) {
      testsupport::WriteFile(segments / ("14-04-00_19-12-2024_videoFragment_" + std::to_string(i) + ".ts"),
                             SegmentOfSeconds(60));
    }
  }
};

const std::string kMediaHead = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-MEDIA-SEQUENCE:0\n";

// The master playlist of one camera with one resolution and PORT empty.
const std::regex kMasterText(
    "#EXTM3U\n#EXT-X-VERSION:3\n"
    "#EXT-X-STREAM-INF:PROGRAM-ID=([0-9]+),BANDWIDTH=1000000,CODECS=\"avc1\\.64001F\",RESOLUTION=1280x720,"
    "NAME=\"-camera 1280x720\",FRAME-RATE=25\\.000\n"
    "\\./1280x720/Media\\.m3u8\n");

TEST(MediaPass, WritesListedSegments) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    double duration;
    std::string text;
  } cases[] = {
      {"no segment", {"Media.m3u8"}, 60.0, kMediaHead + "#EXT-X-TARGETDURATION:0\n"},
      {"two segments",
       {"14-05-00_19-12-2024_videoFragment_1.ts", "14-04-00_19-12-2024_videoFragment_0.ts", "Media.m3u8"},
       60.0,
       kMediaHead + "#EXT-X-TARGETDURATION:60\n"
                    "#EXTINF:60.000,\n./14-04-00_19-12-2024_videoFragment_0.ts\n"
                    "#EXTINF:60.000,\n./14-05-00_19-12-2024_videoFragment_1.ts\n"},
      {"fractional duration",
       {"14-04-00_19-12-2024_videoFragment_0.ts"},
       59.5,
       kMediaHead + "#EXT-X-TARGETDURATION:60\n#EXTINF:59.500,\n./14-04-00_19-12-2024_videoFragment_0.ts\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera cam;
    for (const auto& f : c.files) {
      testsupport::WriteFile(cam.segments / f, f.ends_with(".ts") ? SegmentOfSeconds(c.duration) : "stale");
    }
    LogCapture log;
    auto pl = WriteMediaPlaylist(cam.dir.string(), "", c.duration, "1280x720");
    EXPECT_EQ(testsupport::ReadFile(cam.segments / "Media.m3u8"), c.text);
    EXPECT_EQ(pl.Encode(), c.text);
    EXPECT_TRUE(log.Messages().empty());
  }
}

// Passes that reuse their buffers write what a fresh pass writes, whether
// the playlist grows past the room of the pass before or shrinks.
TEST(MediaPass, ReusedBuffersWriteWhatAFreshPassWrites) {
  Camera cam;
  SegmentListing listing(cam.segments.string());
  MediaPlaylistBuffers buffers;
  LogCapture log;
  // What a pass of its own writes (into the same file: read it first).
  auto fresh_text = [&] { return WriteMediaPlaylist(cam.dir.string(), "", 60.0, "1280x720").Encode(); };
  // The media sequence goes on from pass to pass, where a fresh pass
  // starts from 0.
  struct Step {
    const char* name;
    std::function<void()> change;
    size_t segments;
    int media_sequence;
  } steps[] = {
      {"three segments", [&] { cam.AddSegments(0, 3); }, 3, 0},
      {"past the room of the first pass", [&] { cam.AddSegments(3, 40); }, 43, 0},
      {"one removed", [&] { fs::remove(cam.segments / "14-04-00_19-12-2024_videoFragment_7.ts"); }, 42, 1},
      {"unchanged", [] {}, 42, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const hls::MediaPlaylist& pl = WriteMediaPlaylist(listing, "", 60.0, buffers);
    EXPECT_EQ(&pl, &buffers.playlist);
    EXPECT_EQ(pl.size(), step.segments);
    const std::string file = testsupport::ReadFile(cam.segments / "Media.m3u8");
    EXPECT_EQ(file, buffers.text);
    EXPECT_EQ(file, pl.Encode());
    std::string fresh = fresh_text();
    fresh.replace(fresh.find("SEQUENCE:0"), 10, "SEQUENCE:" + std::to_string(step.media_sequence));
    EXPECT_EQ(file, fresh);
  }
  EXPECT_TRUE(log.Messages().empty());
}

TEST(MediaPass, MissingSegmentDirectory) {
  Camera cam(/*with_segment_dir=*/false);
  LogCapture log;
  auto pl = WriteMediaPlaylist(cam.dir.string(), "", 60.0, "1280x720");
  std::string seg = cam.dir.string() + "//1280x720";
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "Невозможно прочитать по пути или его не существует: open " + seg + ": no such file or directory",
                "Ошибка при создании Медиа Плейлиста : open " + seg + "/Media.m3u8: no such file or directory",
                "Ошибка при записи в Медиа Плейлист : invalid argument",
            }));
  EXPECT_EQ(pl.size(), 0u);
  EXPECT_FALSE(fs::exists(cam.segments));
}

TEST(MasterWriter, WritesOncePerCameraDirectoryEntry) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // entries beside the resolution directory
    bool camera_dir;
    size_t writes;
  } cases[] = {
      {"resolution directory only", {}, true, 1},
      {"beside the master playlist", {"Master.m3u8"}, true, 2},
      {"three entries", {"Master.m3u8", "notes.txt"}, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera cam;
    for (const auto& e : c.extra) testsupport::WriteFile(cam.dir / e, "old");
    RenameWatch watch({cam.dir});
    LogCapture log;
    WriteMasterPlaylists(cam.dir.string(), "", kResolutions);
    EXPECT_EQ(watch.Count("Master.m3u8"), c.writes);
    EXPECT_TRUE(std::regex_match(testsupport::ReadFile(cam.dir / "Master.m3u8"), kMasterText));
    EXPECT_TRUE(log.Messages().empty());
  }
}

TEST(MasterWriter, EmptyOrMissingCameraDirectory) {
  testsupport::TempDir tmp;
  fs::create_directory(tmp.path() / "empty");
  LogCapture log;
  WriteMasterPlaylists((tmp.path() / "empty").string(), "", kResolutions);
  EXPECT_TRUE(fs::is_empty(tmp.path() / "empty"));
  EXPECT_TRUE(log.Messages().empty());

  std::string missing = (tmp.path() / "gone").string();
  WriteMasterPlaylists(missing, "", kResolutions);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Невозможно прочитать путь или его не существует: open " +
                                                     missing + ": no such file or directory"});
  EXPECT_FALSE(fs::exists(missing));
}

TEST(MasterWriter, FreshProgramIDEveryWrite) {
  Camera cam;
  std::set<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    WriteMasterPlaylists(cam.dir.string(), "", kResolutions);
    std::string text = testsupport::ReadFile(cam.dir / "Master.m3u8");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, kMasterText)) << text;
    EXPECT_LE(std::stoull(m[1]), 4294967295ull);
    ids.insert(m[1]);
  }
  EXPECT_EQ(ids.size(), 4u) << "the program id is drawn anew for every write";
}

TEST(MasterWriter, VariantPerResolutionAndPort) {
  // With a PORT p the playlist lies in <camera>/p/Masterp.m3u8 and leads to
  // ./R/Mediap.m3u8; bandwidth falls by 200000 per resolution.
  Camera cam;
  fs::create_directory(cam.dir / "p");
  WriteMasterPlaylists(cam.dir.string(), "p", {"1280x720", "640x360"});
  std::string text = testsupport::ReadFile(cam.dir / "p" / "Masterp.m3u8");
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(text, m,
                       std::regex("#EXTM3U\n#EXT-X-VERSION:3\n"
                                  "#EXT-X-STREAM-INF:PROGRAM-ID=([0-9]+),BANDWIDTH=1000000,CODECS=\"avc1\\.64001F\","
                                  "RESOLUTION=1280x720,NAME=\"p-camera 1280x720\",FRAME-RATE=25\\.000\n"
                                  "\\./1280x720/Mediap\\.m3u8\n"
                                  "#EXT-X-STREAM-INF:PROGRAM-ID=([0-9]+),BANDWIDTH=800000,CODECS=\"avc1\\.64001F\","
                                  "RESOLUTION=640x360,NAME=\"p-camera 640x360\",FRAME-RATE=25\\.000\n"
                                  "\\./640x360/Mediap\\.m3u8\n")))
      << text;
  EXPECT_NE(m[1], m[2]) << "each variant draws its own program id";
}

TEST(MasterWriter, CannotCreateFile) {
  // PORT names a directory that does not exist: two lines for each of the
  // two writes (the camera directory holds the resolution directory and an
  // old master playlist).
  Camera cam;
  testsupport::WriteFile(cam.dir / "Master.m3u8", "old");
  LogCapture log;
  WriteMasterPlaylists(cam.dir.string(), "q", kResolutions);
  std::string open_line =
      "Ошибка при создании Мастер Плейлиста : open " + cam.dir.string() + "/q/Masterq.m3u8: no such file or directory";
  std::string write_line = "Ошибка при записи в Мастер Плейлист : invalid argument";
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{open_line, write_line, open_line, write_line}));
  EXPECT_EQ(testsupport::ReadFile(cam.dir / "Master.m3u8"), "old");
}

// The recorder's own timing: the first media playlist about 6 s after the
// start, then about every 3 s; each master playlist about 1 s after its
// media playlist.
TEST(Generator, RealTiming) {
  Camera cam;
  cam.AddSegments(0, 2);
  RenameWatch watch({cam.segments, cam.dir});
  IoPool pool(2);
  auto start = Clock::now();
  asio::co_spawn(pool.io(), MediaPlaylistGenerator(cam.dir.string(), "", 60.0, kResolutions), asio::detached);

  auto writes = watch.WaitFor("Media.m3u8", 3, milliseconds(15000));
  ASSERT_EQ(writes.size(), 3u);
  auto masters = watch.WaitFor("Master.m3u8", 1, milliseconds(3000));
  ASSERT_GE(masters.size(), 1u);
  auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  EXPECT_NEAR(secs(writes[0] - start), 6.0, 0.75);
  EXPECT_NEAR(secs(writes[1] - writes[0]), 3.0, 0.5);
  EXPECT_NEAR(secs(writes[2] - writes[1]), 3.0, 0.5);
  EXPECT_NEAR(secs(masters[0] - writes[0]), 1.0, 0.5);
}

// Shortened waits for the tests below.
constexpr PlaylistTiming kFast{milliseconds(5), milliseconds(10), milliseconds(2)};

TEST(Generator, CarriesOnAfterMissingSegmentDirectory) {
  Camera cam(/*with_segment_dir=*/false);
  LogCapture log;
  IoPool pool(2);
  asio::co_spawn(pool.io(), MediaPlaylistGenerator(cam.dir.string(), "", 60.0, kResolutions, kFast), asio::detached);

  // Two passes fail, each with its three lines; the empty camera directory
  // gives the master writers nothing to do.
  ASSERT_TRUE(log.WaitForCount(6, milliseconds(10000)));
  std::string seg = cam.dir.string() + "//1280x720";
  std::vector<std::string> pass = {
      "Невозможно прочитать по пути или его не существует: open " + seg + ": no such file or directory",
      "Ошибка при создании Медиа Плейлиста : open " + seg + "/Media.m3u8: no such file or directory",
      "Ошибка при записи в Медиа Плейлист : invalid argument",
  };
  auto got = log.Messages();
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), pass);
  EXPECT_EQ(std::vector<std::string>(got.begin() + 3, got.begin() + 6), pass);

  // Once the directory is there, the next passes write both playlists.
  RenameWatch master({cam.dir});
  fs::create_directory(cam.segments);
  RenameWatch media({cam.segments});
  cam.AddSegments(0, 1);
  ASSERT_EQ(media.WaitFor("Media.m3u8", 2, milliseconds(10000)).size(), 2u);
  ASSERT_GE(master.WaitFor("Master.m3u8", 1, milliseconds(10000)).size(), 1u);
  EXPECT_EQ(testsupport::ReadFile(cam.segments / "Media.m3u8"),
            kMediaHead + "#EXT-X-TARGETDURATION:60\n#EXTINF:60.000,\n./14-04-00_19-12-2024_videoFragment_0.ts\n");
  EXPECT_TRUE(std::regex_match(testsupport::ReadFile(cam.dir / "Master.m3u8"), kMasterText));
}

// A player reloads the playlists whenever it likes; while the generator
// rewrites them as fast as it can, every read must give a whole text.
TEST(Generator, ReadersNeverSeePartialPlaylists) {
  Camera cam;
  cam.AddSegments(0, 3000);
  std::string media_text = kMediaHead + "#EXT-X-TARGETDURATION:60\n";
  for (int i = 0; i < 3000; ++i) {
    media_text += "#EXTINF:60.000,\n./14-04-00_19-12-2024_videoFragment_" + std::to_string(i) + ".ts\n";
  }

  IoPool pool(3);
  constexpr PlaylistTiming kBusy{milliseconds(0), milliseconds(0), milliseconds(0)};
  asio::co_spawn(pool.io(), MediaPlaylistGenerator(cam.dir.string(), "", 60.0, kResolutions, kBusy), asio::detached);

  auto read = [](const fs::path& p, std::string& out) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return true;
  };

  RenameWatch writes({cam.segments, cam.dir});
  size_t reads = 0;
  std::string text;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while ((writes.Count("Media.m3u8") < 50 || writes.Count("Master.m3u8") < 50) && Clock::now() < deadline) {
    if (read(cam.segments / "Media.m3u8", text)) {
      ++reads;
      ASSERT_EQ(text.size(), media_text.size()) << "after " << reads << " reads";
      ASSERT_EQ(text, media_text);
    }
    if (read(cam.dir / "Master.m3u8", text)) {
      ++reads;
      ASSERT_TRUE(std::regex_match(text, kMasterText)) << "after " << reads << " reads: " << text;
    }
  }
  // Enough rewrites happened during the reads for the check to mean
  // something.
  EXPECT_GE(writes.Count("Media.m3u8"), 50u);
  EXPECT_GE(writes.Count("Master.m3u8"), 50u);
}

}  // namespace
}  // namespace gens
