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
// file beside it (mode 0666 before the umask) that then takes the place of
// path in one step, so a player reloading the playlist reads either the old
// text or the new one, never an empty or partial file. On failure the file
// at path is left as it was and nothing else is left behind. The new text
// is not forced to disk: the next pass replaces it within seconds, and
// after a power loss the next start writes the playlist again.
//
// The temporary name starts with ".playlist.tmp-" and never contains
// ".ts", so a segment listing of the directory does not take it for a
// segment.
PlaylistWrite WritePlaylistFile(const std::string& path, std::string_view text);

}  // namespace gens
