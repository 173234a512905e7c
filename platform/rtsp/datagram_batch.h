#pragma once

// Takes the datagrams waiting on a UDP socket several at a time, with one
// recvmmsg(2) call and without blocking, into buffers allocated once. A
// receive loop waits for the socket to become readable and then empties it
// batch by batch, instead of one completion of the event loop per datagram.
//
// Each slot has room for `room` bytes. A datagram longer than that is cut
// by the kernel (MSG_TRUNC); one of exactly `room` bytes is not, so a
// caller that gives one byte more room than the largest datagram it takes
// tells every longer one by its size alone: size(i) == room.
//
// With arrival times, each datagram also carries the moment the kernel
// queued it (SO_TIMESTAMPNS, which EnableArrivalTimes turns on for a
// socket): a loop that reads a port only now and then still knows when
// each datagram came.

#include <sys/socket.h>

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace rtsp {

class DatagramBatch {
 public:
  DatagramBatch() = default;
  DatagramBatch(size_t count, size_t room, bool arrival_times = false);
  // A batch moved from has no slots: its Receive takes nothing.
  DatagramBatch(DatagramBatch&& other) noexcept { *this = std::move(other); }
  DatagramBatch& operator=(DatagramBatch&& other) noexcept;

  struct Result {
    size_t n = 0;         // datagrams taken, in arrival order
    asio::error_code ec;  // asio::error::would_block when none was waiting
  };
  // One recvmmsg on fd with MSG_DONTWAIT: whatever is waiting, up to
  // count() datagrams. An error pending on the socket, such as one from an
  // ICMP message after an earlier send, comes back as ec and is consumed.
  // EINTR is retried.
  Result Receive(int fd);

  // Has the kernel stamp every datagram fd receives; false when it refuses.
  static bool EnableArrivalTimes(int fd);

  size_t count() const { return count_; }
  size_t room() const { return room_; }

  // Of datagram i < n of the last Receive: its bytes (at most room()), its
  // size before any cut, as far as the slot tells (room() for every
  // datagram that did not fit), whether the kernel cut it, and its sender.
  std::span<const uint8_t> data(size_t i) const { return {bytes_.get() + i * room_, size(i)}; }
  size_t size(size_t i) const { return msgs_[i].msg_len; }
  bool truncated(size_t i) const { return (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  const asio::ip::udp::endpoint& from(size_t i) const { return from_[i]; }
  // When the kernel queued datagram i, in nanoseconds of CLOCK_REALTIME;
  // 0 without arrival times or without the kernel's stamp.
  int64_t arrival_ns(size_t i) const;

 private:
  size_t count_ = 0;
  size_t room_ = 0;
  size_t used_ = 0;  // slots the last Receive filled
  // Not zeroed: the kernel writes only the slots it fills, so the pages of
  // slots a quiet port never uses are never touched.
  std::unique_ptr<uint8_t[]> bytes_;
  std::unique_ptr<mmsghdr[]> msgs_;
  std::unique_ptr<iovec[]> iov_;
  std::unique_ptr<asio::ip::udp::endpoint[]> from_;
  std::unique_ptr<uint8_t[]> control_;  // per slot, with arrival times
};

}  // namespace rtsp
