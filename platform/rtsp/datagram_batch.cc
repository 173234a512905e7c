#include "platform/rtsp/datagram_batch.h"

#include <cerrno>

namespace rtsp {

DatagramBatch::DatagramBatch(size_t count, size_t room)
    : count_(count),
      room_(room),
      bytes_(std::make_unique_for_overwrite<uint8_t[]>(count * room)),
      msgs_(std::make_unique<mmsghdr[]>(count)),
      iov_(std::make_unique<iovec[]>(count)),
      from_(std::make_unique<asio::ip::udp::endpoint[]>(count)) {
  for (size_t i = 0; i < count_; ++i) {
    iov_[i].iov_base = bytes_.get() + i * room_;
    iov_[i].iov_len = room_;
    msghdr& h = msgs_[i].msg_hdr;
    h.msg_name = from_[i].data();
    h.msg_namelen = static_cast<socklen_t>(from_[i].capacity());
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
  }
}

DatagramBatch& DatagramBatch::operator=(DatagramBatch&& other) noexcept {
  count_ = std::exchange(other.count_, 0);
  room_ = std::exchange(other.room_, 0);
  used_ = std::exchange(other.used_, 0);
  bytes_ = std::move(other.bytes_);
  msgs_ = std::move(other.msgs_);
  iov_ = std::move(other.iov_);
  from_ = std::move(other.from_);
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
  for (size_t i = 0; i < used_; ++i) msgs_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(from_[i].capacity());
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
