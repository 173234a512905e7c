#include "platform/mpegts/segment_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/base/syserror.h"

namespace mpegts {

SegmentFile::~SegmentFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error SegmentFile::Open(std::string_view path) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  path_.assign(path);
  int fd;
  do {
    fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::PathError("open", path_, errno);
  fd_ = fd;
  return {};
}

base::Error SegmentFile::WriteOut(h264::ByteView data) {
  if (fd_ < 0) return base::PathError("write", path_, EBADF);
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path_, errno);
    }
    // A regular file that takes nothing without an error is as full as one
    // that says so.
    if (n == 0) return base::PathError("write", path_, ENOSPC);
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

base::Error SegmentFile::Close() {
  if (fd_ < 0) return base::PathError("close", path_, EINVAL);
  int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close is interrupted, so EINTR
  // is no failure and must not be retried.
  if (::close(fd) != 0 && errno != EINTR) return base::PathError("close", path_, errno);
  return {};
}

}  // namespace mpegts
