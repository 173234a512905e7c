#include "protos/gens/m3u8_gen.h"

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "platform/base/fatal.h"
#include "platform/base/log.h"
#include "platform/diag/tasks.h"
#include "platform/diag/trace.h"
#include "platform/hls/master_playlist.h"
#include "platform/mpegts/segment_file.h"
#include "platform/url/url.h"
#include "protos/gens/dir_entries.h"
#include "protos/gens/dir_list.h"
#include "protos/gens/playlist_file.h"
#include "protos/gens/segment_duration.h"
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

// The playlist of the segments of the directory dir in index, built into
// buffers.playlist, and its text into buffers.text. A segment is listed
// once it is whole: never while this process writes it. Its duration is
// found the first time it is seen whole and kept in index. sequence holds
// what the passes before listed.
void BuildMediaPlaylist(SegmentIndex& index, PlaylistSequence& sequence, const std::string& dir, double duration,
                        bool closed, MediaPlaylistBuffers& buffers) {
  std::vector<uint32_t>& being_written = buffers.being_written;
  std::vector<uint32_t>& unlisted = buffers.unlisted;
  being_written.clear();
  unlisted.clear();
  for (size_t i = 0; i < index.size(); ++i) {
    // A known duration: listed by a pass before.
    if (!std::isnan(index.duration(i))) continue;
    std::string& path = buffers.path;
    path.assign(dir).push_back('/');
    path.append(index.name(i));
    if (mpegts::SegmentFile::IsBeingWritten(path)) {
      being_written.push_back(static_cast<uint32_t>(i));
      continue;
    }
    unlisted.push_back(static_cast<uint32_t>(i));
    index.set_duration(i, static_cast<float>(StatedDuration(ReadSegmentDuration(path), duration)));
  }
  const std::optional<size_t> last_listed = sequence.LastListed(index);
  const std::vector<PlacedSegment>& placed =
      buffers.runs.Arrange(index, duration, being_written, unlisted, last_listed);
  sequence.Advance(index, placed, last_listed);

  hls::MediaPlaylist& playlist = buffers.playlist;
  playlist.Reset(placed.size(), placed.size());
  // Every segment is stated at most at the nominal duration, which stays
  // the target duration from the first segment on.
  playlist.SetTargetFloor(duration);
  playlist.SetSequence(sequence.media(), sequence.discontinuity());
  std::string& uri = buffers.uri;
  for (const PlacedSegment& p : placed) {
    uri.assign("./");
    AppendListedName(uri, index.prefix(p.entry), index.number(p.entry));
    if (base::Error err = playlist.Append(uri, index.duration(p.entry), "", p.discontinuity); err) {
      base::Logf("Add segment to playlist failed: {}", err);
    }
  }
  if (closed) playlist.Close();
  buffers.text.clear();
  playlist.EncodeTo(buffers.text);
}

void WriteMediaPlaylistFrom(SegmentIndex& index, PlaylistSequence& sequence, const std::string& dir,
                            const std::string& PORT, double duration, bool closed, MediaPlaylistBuffers& buffers) {
  BuildMediaPlaylist(index, sequence, dir, duration, closed, buffers);
  std::string file = fmt::format("{}/Media{}.m3u8", dir, PORT);
  PlaylistWrite w = WritePlaylistFile(file, buffers.text);
  if (w.create) base::Logf("Ошибка при создании Медиа Плейлиста : {}", w.create);
  if (w.write) base::Logf("Ошибка при записи в Медиа Плейлист : {}", w.write);
}

}  // namespace

const hls::MediaPlaylist& WriteMediaPlaylist(SegmentListing& listing, const std::string& PORT, double duration,
                                             MediaPlaylistBuffers& buffers, bool closed) {
  listing.Refresh();
  WriteMediaPlaylistFrom(listing.index(), listing.sequence(), listing.path(), PORT, duration, closed, buffers);
  return buffers.playlist;
}

hls::MediaPlaylist WriteMediaPlaylist(const std::string& mainPath, const std::string& PORT, double duration,
                                      const std::string& R, bool closed) {
  std::string dir = fmt::format("{}/{}/{}", mainPath, PORT, R);
  SegmentIndex index;
  ReadSegmentIndex(dir, index);
  MediaPlaylistBuffers buffers;
  PlaylistSequence sequence;
  WriteMediaPlaylistFrom(index, sequence, dir, PORT, duration, closed, buffers);
  return std::move(buffers.playlist);
}

void WriteMasterPlaylists(const std::string& path, const std::string& PORT,
                          const std::vector<std::string>& Resolutions) {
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

namespace {

// What a generator's passes and the recorder's last pass at exit share.
// The last pass runs on the exit hooks' thread while the generator may be
// in a pass of its own: the lock keeps them apart.
struct GeneratorState {
  std::mutex mu;
  std::vector<std::unique_ptr<SegmentListing>> listings;
  bool ended = false;  // the last pass ran: no later pass takes the end tag off
};

// The last pass of a generator, an exit hook of the playlists' step (after
// every open segment has been written out and closed): each playlist is
// written once more with its last segment and the end tag, so that a
// player plays a finished recording to its end and stops. Removed when the
// generator goes (tests destroy theirs).
base::ExitHook LastPass(std::shared_ptr<GeneratorState> state, std::string PORT, double duration) {
  return base::ExitHook(base::ExitStep::kPlaylists, [state = std::move(state), PORT = std::move(PORT), duration] {
    // Bounded like the segments' write-out: a pass stuck on the disk is
    // given up rather than holding up the exit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!state->mu.try_lock()) {
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(state->mu, std::adopt_lock);
    MediaPlaylistBuffers buffers;
    for (auto& listing : state->listings) WriteMediaPlaylist(*listing, PORT, duration, buffers, true);
    state->ended = true;
  });
}

}  // namespace

asio::awaitable<void> MediaPlaylistGenerator(std::string mainPath, std::string PORT, double duration,
                                             std::vector<std::string> Resolutions, PlaylistTiming timing) {
  auto executor = co_await asio::this_coro::executor;
  // The camera directory's last element is the camera id.
  const std::string camera = mainPath.substr(mainPath.rfind('/') + 1);
  diag::Task task = diag::Tasks::Register(camera, "media playlist generator", "waiting");
  const uint32_t track = diag::Trace::Track(camera);
  // One listing per resolution, followed from pass to pass.
  auto state = std::make_shared<GeneratorState>();
  for (const std::string& R : Resolutions) {
    state->listings.push_back(std::make_unique<SegmentListing>(fmt::format("{}/{}/{}", mainPath, PORT, R)));
  }
  base::ExitHook last_pass = LastPass(state, PORT, duration);
  bool waited = co_await Sleep(timing.start_wait);
  while (waited) {
    // The wait runs from the end of one cycle to the start of the next.
    waited = co_await Sleep(timing.cycle_wait);
    if (!waited) break;
    task.SetState("writing playlists");
    for (size_t i = 0; i < state->listings.size(); ++i) {
      {
        // A pass does not suspend: the buffers of its thread are its own
        // until it returns, and the lock is let go before the next wait.
        std::lock_guard lock(state->mu);
        if (state->ended) co_return;
        thread_local MediaPlaylistBuffers buffers;
        diag::TraceSpan span(track, diag::kTracePlaylistPass);
        WriteMediaPlaylist(*state->listings[i], PORT, duration, buffers);
      }
      asio::co_spawn(executor, masterPlaylistGenerator(mainPath, PORT, Resolutions, timing),
                     base::FatalOnException(url::RedactQuery(camera)));
    }
    task.SetState("waiting");
  }
}

}  // namespace gens
