#include "protos/gens/dir_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/syserror.h"

namespace gens {

DirEntries ReadDirNames(const std::string& path) {
  DirEntries result;
  // Opened as a plain file first, so that a path naming a file fails at the
  // reading ("readdirent ...: not a directory") rather than at the opening,
  // and the opening's error is the system's own for the path.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.err = base::PathError("open", path, errno);
    return result;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    result.err = base::PathError("readdirent", path, errno);
    ::close(fd);
    return result;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result.err = base::PathError("readdirent", path, errno);
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    result.names.emplace_back(name);
  }
  ::closedir(dir);
  return result;
}

}  // namespace gens
