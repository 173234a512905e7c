#include "protos/gens/segment_duration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace gens {
namespace {

constexpr size_t kPacket = 188;
// The head holds the tables and the first access unit's first packet.
constexpr size_t kHeadBytes = 64 * kPacket;
// The tail holds the last two access units' first packets: more than two
// of the largest pictures a 1280x720 camera sends.
constexpr size_t kTailBytes = 5577 * kPacket;  // about 1 MiB
constexpr int64_t kTimestampMask = (int64_t{1} << 33) - 1;

// Reads up to size bytes at offset; false on a failure.
bool ReadAt(int fd, std::vector<uint8_t>& buf, size_t size, off_t offset) {
  buf.resize(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, buf.data() + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got - got % kPacket);
  return true;
}

int64_t Timestamp(const uint8_t* p) {
  return (int64_t{p[0] & 0x0E} << 29) | (int64_t{p[1]} << 22) | (int64_t{p[2] & 0xFE} << 14) | (int64_t{p[3]} << 7) |
         (p[4] >> 1);
}

struct PesStart {
  uint16_t pid;
  int64_t dts;  // the PTS when the header carries no DTS
};

// The PES header that begins in packet p, if it is a video PES with a
// timestamp.
std::optional<PesStart> VideoPesStart(const uint8_t* p) {
  if (p[0] != 0x47 || (p[1] & 0x40) == 0) return std::nullopt;
  const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
  size_t at = 4;
  const uint8_t control = (p[3] >> 4) & 3;
  if ((control & 1) == 0) return std::nullopt;  // no payload
  if (control == 3) at += 1 + size_t{p[4]};
  if (at + 19 > kPacket) return std::nullopt;
  const uint8_t* h = p + at;
  if (h[0] != 0 || h[1] != 0 || h[2] != 1 || (h[3] & 0xF0) != 0xE0) return std::nullopt;
  const uint8_t flags = h[7] >> 6;
  if (flags == 2) return PesStart{pid, Timestamp(h + 9)};
  if (flags == 3) return PesStart{pid, Timestamp(h + 14)};
  return std::nullopt;
}

double Seconds(int64_t ticks) { return static_cast<double>(ticks & kTimestampMask) / 90000.0; }

}  // namespace

std::optional<double> ReadSegmentDuration(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::vector<uint8_t> head;
  std::vector<uint8_t> tail;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const size_t size = ok ? static_cast<size_t>(st.st_size) / kPacket * kPacket : 0;
  if (size <= kHeadBytes + kTailBytes) {
    // Small enough to be read whole, head and tail at once.
    ok = ok && ReadAt(fd, head, size, 0);
  } else {
    ok = ok && ReadAt(fd, head, kHeadBytes, 0) && ReadAt(fd, tail, kTailBytes, static_cast<off_t>(size - kTailBytes));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  const std::vector<uint8_t>& end = tail.empty() ? head : tail;

  std::optional<PesStart> first;
  for (size_t at = 0; at < head.size() && !first; at += kPacket) first = VideoPesStart(head.data() + at);
  if (!first) return 0.0;
  std::optional<int64_t> before_last;
  std::optional<int64_t> last;
  for (size_t at = 0; at < end.size(); at += kPacket) {
    std::optional<PesStart> pes = VideoPesStart(end.data() + at);
    if (!pes || pes->pid != first->pid) continue;
    before_last = last;
    last = pes->dts;
  }
  if (!last) return 0.0;
  double seconds = Seconds(*last - first->dts);
  if (before_last) seconds += Seconds(*last - *before_last);
  return seconds;
}

double StatedDuration(std::optional<double> measured, double nominal) {
  if (!measured || *measured >= nominal - 0.5) return nominal;
  return std::round(*measured * 1000.0) / 1000.0;
}

}  // namespace gens
