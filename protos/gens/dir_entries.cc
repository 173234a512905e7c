#include "protos/gens/dir_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/syserror.h"

namespace gens {

base::Error ForEachDirEntry(const std::string& path, const std::function<void(std::string_view name)>& fn,
                            struct stat* st) {
  // Opened as a plain file first, so that a path naming a file fails at the
  // reading ("readdirent ...: not a directory") rather than at the opening,
  // and the opening's error is the system's own for the path. Without
  // O_NONBLOCK a FIFO put there would block the opening until somebody
  // writes to it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  if (st != nullptr && ::fstat(fd, st) != 0) {
    base::Error err = base::PathError("stat", path, errno);
    ::close(fd);
    return err;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    base::Error err = base::PathError("readdirent", path, errno);
    ::close(fd);
    return err;
  }
  base::Error err;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) err = base::PathError("readdirent", path, errno);
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    fn(name);
  }
  ::closedir(dir);
  return err;
}

}  // namespace gens
