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
  if (!result.write && ::rename(temp.c_str(), path.c_str()) != 0) {
    result.write = base::Error::Format("rename {} {}: {}", temp, path, base::ErrnoText(errno));
  }
  if (result.write) ::unlink(temp.c_str());
  return result;
}

}  // namespace gens
