#pragma once

// The playlists of one camera: the media playlist of every resolution,
// rewritten every three seconds, and the master playlist pointing at them.
//
//   <camera directory>/Master.m3u8             master playlist
//   <camera directory>/1280x720/Media.m3u8     media playlist
//   <camera directory>/1280x720/*.ts           segments
//
// Both are coroutines on the process's io_context, started with
//   asio::co_spawn(executor, gens::MediaPlaylistGenerator(...), asio::detached);

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hls/media_playlist.h"
#include "protos/gens/segment_listing.h"
#include "protos/gens/segment_runs.h"

namespace gens {

// The generators' waits. The defaults are the recorder's; tests shorten
// them.
struct PlaylistTiming {
  std::chrono::milliseconds start_wait{3000};   // before the first cycle
  std::chrono::milliseconds cycle_wait{3000};   // from the end of a cycle to the next
  std::chrono::milliseconds master_wait{1000};  // from a pass to its master playlist
};

// Runs until the process ends. Waits start_wait, then forever: waits
// cycle_wait and runs one pass per resolution R in order: lists
// "<mainPath>/<PORT>/<R>", writes its "Media<PORT>.m3u8" with every
// segment at duration seconds, and starts a master playlist writer for it.
// Failures are logged and the next pass tries again.
asio::awaitable<void> MediaPlaylistGenerator(std::string mainPath, std::string PORT, double duration,
                                             std::vector<std::string> Resolutions, PlaylistTiming timing = {});

// Waits master_wait, then writes "<path>/<PORT>/Master<PORT>.m3u8" once for
// every entry of the directory path (so once while no master playlist
// exists, twice beside it), each time with fresh program ids, and ends. One
// variant per resolution: "./<R>/Media<PORT>.m3u8", bandwidth 1000000 for
// the first and 200000 less for each next one. The master playlist's text
// does not depend on the media playlists, so the writer holds none of them.
asio::awaitable<void> masterPlaylistGenerator(std::string path, std::string PORT, std::vector<std::string> Resolutions,
                                              PlaylistTiming timing = {});

// What media playlist passes build, kept for the next passes: the playlist,
// rebuilt in place, and its text. The generators of one thread share one
// set, so that a recorder running for months settles on the memory its
// largest playlist needs instead of allocating buffers of a new size every
// few seconds.
struct MediaPlaylistBuffers {
  hls::MediaPlaylist playlist{0, 0};
  std::string uri;
  std::string text;
  std::string path;
  std::vector<uint32_t> being_written;
  std::vector<uint32_t> unlisted;
  RunArranger runs;
};

// One pass of the media playlist generator over the segment directory of
// listing: the listing brought up to date, the playlist and its file
// "<directory>/Media<PORT>.m3u8", with every log line. Returns the playlist
// written, buffers.playlist, which the next pass with these buffers
// rebuilds.
//
// The playlist lists every whole segment of the directory in recording
// order (RunArranger), each with the duration it holds (StatedDuration of
// ReadSegmentDuration, read once per segment); a segment this process is
// still writing is left out until it is closed. The sequence numbers go
// on from the passes before over the same listing (PlaylistSequence):
// segments gone from the head raise them. closed ends the playlist with
// EXT-X-ENDLIST: the recorder's last pass, after every segment was written
// out.
const hls::MediaPlaylist& WriteMediaPlaylist(SegmentListing& listing, const std::string& PORT, double duration,
                                             MediaPlaylistBuffers& buffers, bool closed = false);
// The same pass with the directory "<mainPath>/<PORT>/<R>" read whole, as
// the first pass over it.
hls::MediaPlaylist WriteMediaPlaylist(const std::string& mainPath, const std::string& PORT, double duration,
                                      const std::string& R, bool closed = false);

// The master playlist writer's writes, without its wait.
void WriteMasterPlaylists(const std::string& path, const std::string& PORT,
                          const std::vector<std::string>& Resolutions);

// A pseudo-random program id from the process-wide source, seeded once at
// start. Safe from any thread.
uint32_t NextProgramID();

}  // namespace gens
