#include "platform/mpegts/segment_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "platform/base/syserror.h"

namespace mpegts {
namespace {

std::string Normalized(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

// The paths of the segment files open in the process: one per camera.
struct OpenFiles {
  std::mutex mu;
  std::multiset<std::string, std::less<>> paths;
};
OpenFiles& TheOpenFiles() {
  static auto* files = new OpenFiles;  // used until _exit
  return *files;
}

void Register(const std::string& path) {
  OpenFiles& files = TheOpenFiles();
  std::string normalized = Normalized(path);
  std::lock_guard lock(files.mu);
  files.paths.insert(std::move(normalized));
}

void Unregister(const std::string& path) {
  OpenFiles& files = TheOpenFiles();
  std::string normalized = Normalized(path);
  std::lock_guard lock(files.mu);
  auto it = files.paths.find(normalized);
  if (it != files.paths.end()) files.paths.erase(it);
}

}  // namespace

bool SegmentFile::IsBeingWritten(std::string_view path) {
  OpenFiles& files = TheOpenFiles();
  std::string normalized = Normalized(path);
  std::lock_guard lock(files.mu);
  return files.paths.find(normalized) != files.paths.end();
}

SegmentFile::~SegmentFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    Unregister(path_);
  }
}

base::Error SegmentFile::Open(std::string_view path) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    Unregister(path_);
  }
  path_.assign(path);
  // Known as being written before the name appears, so that a playlist
  // pass never takes the new, empty file for a whole segment.
  Register(path_);
  int fd;
  do {
    fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    Unregister(path_);
    return base::PathError("open", path_, err);
  }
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
  // Whatever close says, the bytes were written: the segment is whole.
  Unregister(path_);
  // Linux releases the descriptor even when close is interrupted, so EINTR
  // is no failure and must not be retried.
  if (::close(fd) != 0 && errno != EINTR) return base::PathError("close", path_, errno);
  return {};
}

}  // namespace mpegts
