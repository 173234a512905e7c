#include "protos/gens/playlist_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/base/log.h"
#include "platform/base/syserror.h"

namespace gens {
namespace {

std::atomic<uint64_t> g_temp_counter{0};

// The directory part of path with its trailing "/", or "" for a bare name.
std::string_view DirPart(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// Puts the file temp in the place of path. The two names are exchanged and
// the old file, now under temp, is removed: on ext4 a rename over an
// existing file starts writing the new file out to disk at once (its guard
// for programs that replace files without fsync), so every version of a
// playlist rewritten every three seconds went to disk, a few megabytes for
// a playlist of a month. After an exchange each version stays in the page
// cache and is dropped with the next, unwritten. A plain rename where
// there is nothing to exchange with or the file system cannot exchange.
// Returns 0 or the errno of the failure; temp is then still there.
int PutInPlace(const std::string& temp, const std::string& path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    if (::unlink(temp.c_str()) == 0) return 0;
    // What was there is a directory (or cannot be removed): it goes back to
    // its name, as a rename over it would have failed.
    const int e = errno == EPERM ? EISDIR : errno;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) return errno;
    return e;
  }
  if (errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  return ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
}

}  // namespace

PlaylistWrite WritePlaylistFile(const std::string& path, std::string_view text) {
  PlaylistWrite result;
  std::string temp;
  int fd = -1;
  // O_EXCL: a name left behind by an earlier process with the same pid is
  // skipped, never written through.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = fmt::format("{}.playlist.tmp-{}-{}", DirPart(path), ::getpid(), g_temp_counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    // Named after the playlist, which is what could not be made.
    result.create = base::PathError("open", path, errno);
    result.write = base::Error::New("invalid argument");
    return result;
  }

  if (!base::WriteAll(fd, text)) {
    result.write = base::PathError("write", path, errno);
  }
  if (::close(fd) != 0 && !result.write) {
    result.write = base::PathError("close", path, errno);
  }
  if (!result.write) {
    if (const int e = PutInPlace(temp, path); e != 0) {
      result.write = base::Error::Format("rename {} {}: {}", temp, path, base::ErrnoText(e));
    }
  }
  if (result.write) ::unlink(temp.c_str());
  return result;
}

}  // namespace gens
