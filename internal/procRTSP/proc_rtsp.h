#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace files {
class Writers;
}  // namespace files

namespace procRTSP {

// Records one camera: its RTSP session from connection to its end, the
// start at the next period boundary, a new segment every period, and the
// camera's playlists. Returns only for failures before the first segment is
// opened (the caller makes them fatal); from then on the session ends the
// process itself when the RTSP session ends, whatever its cause.
asio::awaitable<base::Error> ProcRTSP(std::string dir, int64_t period, std::string URI);

// Where the sessions started after this call run their playlist
// generators: each on the next of executors, in turn. Writing a playlist
// creates a file and renames it over the old one, which the file system may
// hold up while it writes out segments; on threads of their own that delay
// stays away from the cameras' sockets. Unset or empty (the default), a
// generator runs on its session's executor.
void SetPlaylistExecutors(std::vector<asio::any_io_executor> executors);

// The writer threads that make the segment files' calls of the sessions
// started after this call (see platform/files); unset, a session makes them
// itself, on its own thread.
void SetSegmentWriters(files::Writers* writers);

}  // namespace procRTSP
