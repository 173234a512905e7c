// Cost of one pass of the media playlist generator over a segment directory
// of one camera: 1 000, 10 000 and 100 000 segments (100 000 minutes is
// about ten weeks of recording). How to run and the figures measured:
// bench/README-playlist.md.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/hls/media_playlist.h"
#include "protos/gens/dir_list.h"
#include "protos/gens/m3u8_gen.h"
#include "protos/gens/segment_listing.h"

namespace {

namespace fs = std::filesystem;

// <tmp>/data/cam1/1280x720 holding n empty segments named one minute apart,
// made once per size and removed at exit.
class SegmentDirs {
 public:
  ~SegmentDirs() {
    std::error_code ec;
    for (auto& [n, camera] : dirs_) fs::remove_all(camera.parent_path().parent_path(), ec);
  }
  const fs::path& Camera(int n) {
    auto it = dirs_.find(n);
    if (it != dirs_.end()) return it->second;
    std::string pattern = (fs::temp_directory_path() / "kvbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::path camera = fs::path(pattern) / "data" / "cam1";
    fs::create_directories(camera / "1280x720");
    for (int i = 0; i < n; ++i) {
      int minutes = i % 1440, day = 1 + (i / 1440) % 28, month = 1 + (i / (1440 * 28)) % 12;
      std::string name = fmt::format("{}/1280x720/{:02d}-{:02d}-00_{:02d}-{:02d}-2025_videoFragment_{}.ts",
                                     camera.string(), minutes / 60, minutes % 60, day, month, i);
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) std::abort();
      ::close(fd);
    }
    return dirs_.emplace(n, camera).first->second;
  }

 private:
  std::map<int, fs::path> dirs_;
};

SegmentDirs g_dirs;

// Bytes this process has written to files that are still to reach the
// disk or have reached it: what it dirtied less what was dropped unwritten
// (a file removed or truncated while still in the page cache).
double DiskBytes() {
  FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return 0;
  char line[128];
  double written = 0, cancelled = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::sscanf(line, "write_bytes: %lf", &written);
    std::sscanf(line, "cancelled_write_bytes: %lf", &cancelled);
  }
  std::fclose(f);
  return written - cancelled;
}

// A pass as the generator makes it every three seconds per camera: the
// listing followed from the previous pass, encoding and writing
// Media.m3u8. With new_segment, a segment is added before every pass (in
// the recorder that happens once a minute, every 20th pass).
void GeneratorPass(benchmark::State& state, bool new_segment) {
  const fs::path& camera = g_dirs.Camera(static_cast<int>(state.range(0)));
  gens::SegmentListing listing(camera.string() + "//1280x720");
  listing.Refresh();
  int next = static_cast<int>(state.range(0));
  std::vector<std::string> added;
  gens::MediaPlaylistBuffers buffers;  // kept from pass to pass, as the generator keeps them
  const double disk_before = DiskBytes();
  for (auto _ : state) {
    if (new_segment) {
      state.PauseTiming();
      added.push_back(fmt::format("{}/1280x720/23-59-00_28-12-2025_videoFragment_{}.ts", camera.string(), next++));
      int fd = ::open(added.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::close(fd);
      state.ResumeTiming();
    }
    const hls::MediaPlaylist& pl = gens::WriteMediaPlaylist(listing, "", 60.0, buffers);
    benchmark::DoNotOptimize(&pl);
  }
  state.counters["disk_bytes_per_pass"] = (DiskBytes() - disk_before) / static_cast<double>(state.iterations());
  for (const auto& f : added) ::unlink(f.c_str());
  state.counters["whole_readings"] = static_cast<double>(listing.full_reads());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_GeneratorPass(benchmark::State& state) { GeneratorPass(state, false); }
void BM_GeneratorPassNewSegment(benchmark::State& state) { GeneratorPass(state, true); }

// The same pass with the directory read whole, as a one-off pass does.
void BM_MediaPassWholeReading(benchmark::State& state) {
  const fs::path& camera = g_dirs.Camera(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto pl = gens::WriteMediaPlaylist(camera.string(), "", 60.0, "1280x720");
    benchmark::DoNotOptimize(pl);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Listing(benchmark::State& state) {
  const fs::path& camera = g_dirs.Camera(static_cast<int>(state.range(0)));
  std::string dir = camera.string() + "//1280x720";
  for (auto _ : state) {
    auto names = gens::StringDirEntryList(dir);
    benchmark::DoNotOptimize(names);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Encode(benchmark::State& state) {
  const fs::path& camera = g_dirs.Camera(static_cast<int>(state.range(0)));
  auto names = gens::StringDirEntryList(camera.string() + "//1280x720");
  hls::MediaPlaylist pl(names.size(), names.size());
  for (auto& n : names) (void)pl.Append("./" + n, 60.0, "");
  for (auto _ : state) {
    std::string text = pl.Encode();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The master playlist writer's two writes beside a camera's directories.
void BM_MasterWrites(benchmark::State& state) {
  const fs::path& camera = g_dirs.Camera(1000);
  std::vector<std::string> resolutions = {"1280x720"};
  const double disk_before = DiskBytes();
  for (auto _ : state) gens::WriteMasterPlaylists(camera.string(), "", resolutions);
  state.counters["disk_bytes_per_pass"] = (DiskBytes() - disk_before) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_GeneratorPass)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneratorPassNewSegment)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MediaPassWholeReading)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Listing)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MasterWrites)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
