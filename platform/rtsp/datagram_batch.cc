#include "platform/rtsp/datagram_batch.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace rtsp {
namespace {

constexpr size_t kControlRoom = CMSG_SPACE(sizeof(timespec));

}  // namespace

DatagramBatch::DatagramBatch(size_t count, size_t room, bool arrival_times)
    : count_(count),
      room_(room),
      bytes_(std::make_unique_for_overwrite<uint8_t[]>(count * room)),
      msgs_(std::make_unique<mmsghdr[]>(count)),
      iov_(std::make_unique<iovec[]>(count)),
      from_(std::make_unique<asio::ip::udp::endpoint[]>(count)),
      control_(arrival_times ? std::make_unique<uint8_t[]>(count * kControlRoom) : nullptr) {
  for (size_t i = 0; i < count_; ++i) {
    iov_[i].iov_base = bytes_.get() + i * room_;
    iov_[i].iov_len = room_;
    msghdr& h = msgs_[i].msg_hdr;
    h.msg_name = from_[i].data();
    h.msg_namelen = static_cast<socklen_t>(from_[i].capacity());
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
    if (control_) {
      h.msg_control = control_.get() + i * kControlRoom;
      h.msg_controllen = kControlRoom;
    }
  }
}

bool DatagramBatch::EnableArrivalTimes(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0;
}

int64_t DatagramBatch::arrival_ns(size_t i) const {
  if (!control_) return 0;
  msghdr& h = msgs_[i].msg_hdr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
      return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
  }
  return 0;
}

DatagramBatch& DatagramBatch::operator=(DatagramBatch&& other) noexcept {
  count_ = std::exchange(other.count_, 0);
  room_ = std::exchange(other.room_, 0);
  used_ = std::exchange(other.used_, 0);
  bytes_ = std::move(other.bytes_);
  msgs_ = std::move(other.msgs_);
  iov_ = std::move(other.iov_);
  from_ = std::move(other.from_);
  control_ = std::move(other.control_);
  return *this;
}

DatagramBatch::Result DatagramBatch::Receive(int fd) {
  Result out;
  if (count_ == 0) {
    out.ec = asio::error::would_block;
    return out;
  }
  // The kernel writes back the sender's length (and msg_len, msg_flags)
  // of the slots it filled; they get their full room again.
  for (size_t i = 0; i < used_; ++i) {
    msgs_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(from_[i].capacity());
    if (control_) msgs_[i].msg_hdr.msg_controllen = kControlRoom;
  }
  used_ = 0;
  int n;
  do {
    n = recvmmsg(fd, msgs_.get(), static_cast<unsigned>(count_), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int e = errno;
    out.ec = e == EAGAIN || e == EWOULDBLOCK ? asio::error_code(asio::error::would_block)
                                             : asio::error_code(e, asio::error::get_system_category());
    return out;
  }
  out.n = static_cast<size_t>(n);
  used_ = out.n;
  for (size_t i = 0; i < out.n; ++i) from_[i].resize(msgs_[i].msg_hdr.msg_namelen);
  return out;
}

}  // namespace rtsp
