#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace gens {

struct PlaylistWrite {
  // The file could not be made: "open <path>: <reason>". The write is then
  // reported as failed too, with "invalid argument".
  base::Error create;
  // The text could not be written or put in place.
  base::Error write;
};

// Replaces the file path with text as one whole: the text goes to a new
// file beside it (mode 0666 before the umask) that is then renamed over
// path, so a player reloading the playlist reads either the old text or the
// new one, never an empty or partial file. On failure the file at path is
// left as it was and nothing else is left behind.
//
// The temporary name starts with ".playlist.tmp-" and never contains
// ".ts", so a segment listing of the directory does not take it for a
// segment.
PlaylistWrite WritePlaylistFile(const std::string& path, std::string_view text);

}  // namespace gens
