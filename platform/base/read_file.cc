/*
 * Reads a file into memory in pieces of up to 16 KiB, starting open or read again when a signal
 * interrupts it, until read returns 0 at the end of the file.
 */
#include "platform/base/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/syserror.h"

namespace base {

FileContent ReadWholeFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return {std::nullopt, PathError("open", path, errno)};
  }
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      int errnum = errno;
      ::close(fd);
      return {std::nullopt, PathError("read", path, errnum)};
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(content), Error()};
}

}  // namespace base
