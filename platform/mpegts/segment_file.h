#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/mpegts/buffered_writer.h"

namespace mpegts {

// A segment file: opened for reading and writing, created when missing and
// truncated when present, permission 0666 before the umask. Its errors are
// "open <path>: <reason>", "write <path>: <reason>", "close <path>: <reason>".
class SegmentFile final : public Output {
 public:
  SegmentFile() = default;
  // Closes a file still open, ignoring the result.
  ~SegmentFile() override;
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;

  // Opens path; a file already open is closed first. On failure no file
  // is open.
  base::Error Open(std::string_view path);
  // Writes all of data at the end of what was written so far.
  base::Error WriteOut(h264::ByteView data) override;
  // Closes the file; "close <path>: invalid argument" when none is open.
  base::Error Close();

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // True while a SegmentFile of this process has path open: the segment is
  // still being written, and a player must not be offered it yet. Paths
  // are compared as written, with a run of "/" taken as one.
  static bool IsBeingWritten(std::string_view path);

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace mpegts
