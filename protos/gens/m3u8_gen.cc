#include "protos/gens/m3u8_gen.h"

#include <fmt/format.h>

#include <mutex>
#include <random>
#include <utility>

#include "platform/base/fatal.h"
#include "platform/base/log.h"
#include "platform/diag/tasks.h"
#include "platform/diag/trace.h"
#include "platform/hls/master_playlist.h"
#include "platform/url/url.h"
#include "protos/gens/dir_entries.h"
#include "protos/gens/dir_list.h"
#include "protos/gens/playlist_file.h"
#include "protos/gens/segment_index.h"

namespace gens {
namespace {

// Waits d on the coroutine's executor; false when the wait was cancelled
// (the io_context is going away).
asio::awaitable<bool> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// What every variant starts from; program id, bandwidth, resolution and
// name are set per variant.
hls::VariantParams VariantTemplate() {
  hls::VariantParams p;
  p.codecs = "avc1.64001F";  // High profile, level 3.1
  p.frame_rate = 25.0;
  return p;
}

struct ProgramIDSource {
  std::mutex mu;
  std::mt19937 engine;
  ProgramIDSource() {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(),
                       static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
    engine.seed(seed);
  }
};

// Seeded when the process starts, not at the first write.
ProgramIDSource& ProgramIDs() {
  static ProgramIDSource source;
  return source;
}
[[maybe_unused]] const bool g_seeded_at_start = (ProgramIDs(), true);

}  // namespace

uint32_t NextProgramID() {
  ProgramIDSource& source = ProgramIDs();
  std::lock_guard lock(source.mu);
  return static_cast<uint32_t>(source.engine());
}

namespace {

// The playlist of the segments of index, built into buffers.playlist, and
// its text into buffers.text.
void BuildMediaPlaylist(const SegmentIndex& index, double duration, MediaPlaylistBuffers& buffers) {
  const size_t n = index.ListedCount();
  hls::MediaPlaylist& playlist = buffers.playlist;
  playlist.Reset(n, n);
  std::string& uri = buffers.uri;
  index.ForEachListed([&](std::string_view prefix, int64_t number) {
    uri.assign("./");
    AppendListedName(uri, prefix, number);
    if (base::Error err = playlist.Append(uri, duration, ""); err) {
      base::Logf("Add segment to playlist failed: {}", err);
    }
  });
  buffers.text.clear();
  playlist.EncodeTo(buffers.text);
}

void WriteMediaPlaylistFrom(const SegmentIndex& index, const std::string& dir, const std::string& PORT,
                            double duration, MediaPlaylistBuffers& buffers) {
  BuildMediaPlaylist(index, duration, buffers);
  std::string file = fmt::format("{}/Media{}.m3u8", dir, PORT);
  PlaylistWrite w = WritePlaylistFile(file, buffers.text);
  if (w.create) base::Logf("Ошибка при создании Медиа Плейлиста : {}", w.create);
  if (w.write) base::Logf("Ошибка при записи в Медиа Плейлист : {}", w.write);
}

}  // namespace

const hls::MediaPlaylist& WriteMediaPlaylist(SegmentListing& listing, const std::string& PORT, double duration,
                                             MediaPlaylistBuffers& buffers) {
  listing.Refresh();
  WriteMediaPlaylistFrom(listing.index(), listing.path(), PORT, duration, buffers);
  return buffers.playlist;
}

hls::MediaPlaylist WriteMediaPlaylist(const std::string& mainPath, const std::string& PORT, double duration,
                                      const std::string& R) {
  std::string dir = fmt::format("{}/{}/{}", mainPath, PORT, R);
  SegmentIndex index;
  ReadSegmentIndex(dir, index);
  MediaPlaylistBuffers buffers;
  WriteMediaPlaylistFrom(index, dir, PORT, duration, buffers);
  return std::move(buffers.playlist);
}

void WriteMasterPlaylists(const std::string& path, const std::string& PORT, const std::vector<std::string>& Resolutions) {
  // Once per entry of the camera directory: only the count matters.
  size_t writes = 0;
  base::Error err = ForEachDirEntry(path, [&writes](std::string_view) { ++writes; });
  if (err) base::Logf("Невозможно прочитать путь или его не существует: {}", err);

  for (size_t i = 0; i < writes; ++i) {
    hls::MasterPlaylist master;
    std::string file = fmt::format("{}/{}/Master{}.m3u8", path, PORT, PORT);
    uint32_t band = 1000000;
    for (const std::string& R : Resolutions) {
      hls::VariantParams params = VariantTemplate();
      params.program_id = NextProgramID();
      params.bandwidth = band;
      params.resolution = R;
      params.name = fmt::format("{}-camera {}", PORT, R);
      master.Append(fmt::format("./{}/Media{}.m3u8", R, PORT), std::move(params));
      band -= 200000;  // unsigned: wraps below zero after the sixth
    }
    PlaylistWrite w = WritePlaylistFile(file, master.Encode());
    if (w.create) base::Logf("Ошибка при создании Мастер Плейлиста : {}", w.create);
    if (w.write) base::Logf("Ошибка при записи в Мастер Плейлист : {}", w.write);
  }
}

asio::awaitable<void> masterPlaylistGenerator(std::string path, std::string PORT, std::vector<std::string> Resolutions,
                                              PlaylistTiming timing) {
  // Results of co_await are taken into a variable first: GCC 12 emits a
  // trap for some coroutines that co_await inside an if condition.
  bool waited = co_await Sleep(timing.master_wait);
  if (waited) WriteMasterPlaylists(path, PORT, Resolutions);
}

asio::awaitable<void> MediaPlaylistGenerator(std::string mainPath, std::string PORT, double duration,
                                             std::vector<std::string> Resolutions, PlaylistTiming timing) {
  auto executor = co_await asio::this_coro::executor;
  // The camera directory's last element is the camera id.
  const std::string camera = mainPath.substr(mainPath.rfind('/') + 1);
  diag::Task task = diag::Tasks::Register(camera, "media playlist generator", "waiting");
  const uint32_t track = diag::Trace::Track(camera);
  // One listing per resolution, followed from pass to pass.
  std::vector<std::unique_ptr<SegmentListing>> listings;
  for (const std::string& R : Resolutions) {
    listings.push_back(std::make_unique<SegmentListing>(fmt::format("{}/{}/{}", mainPath, PORT, R)));
  }
  bool waited = co_await Sleep(timing.start_wait);
  while (waited) {
    // The wait runs from the end of one cycle to the start of the next.
    waited = co_await Sleep(timing.cycle_wait);
    if (!waited) break;
    task.SetState("writing playlists");
    for (auto& listing : listings) {
      {
        // A pass does not suspend: the buffers of its thread are its own
        // until it returns.
        thread_local MediaPlaylistBuffers buffers;
        diag::TraceSpan span(track, diag::kTracePlaylistPass);
        WriteMediaPlaylist(*listing, PORT, duration, buffers);
      }
      asio::co_spawn(executor, masterPlaylistGenerator(mainPath, PORT, Resolutions, timing),
                     base::FatalOnException(url::RedactQuery(camera)));
    }
    task.SetState("waiting");
  }
}

}  // namespace gens
