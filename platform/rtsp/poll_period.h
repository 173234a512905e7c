#pragma once

// How long a polled UDP port may go unread between two reads.

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace rtsp {

// Each datagram waiting on a port costs its receive buffer up to this much
// of the kernel's accounting (4.6 KB where the driver gives each frame a
// page of its own; about 2.3 KB for 1.4 KB on loopback).
inline constexpr size_t kDatagramCharge = 4608;
// The longest a polled port is left, in gather periods.
inline constexpr int kMaxGatherPeriods = 4;

// The period a polled port is read at, given what it received lately: the
// longest of gather, 2 x gather and 4 x gather in which that rate brings at
// most `batch` datagrams (so that a poll is one call) and at most a quarter
// of what its receive buffer can hold. Every read costs the same whatever
// it finds, so a port of few datagrams (the audio of any camera, the video
// of one at 1 Mbit/s) is read less often; the periods are multiples of one
// another, so ports of one thread that are due together are still read in
// one wake-up.
template <typename Duration>
Duration PollPeriod(double datagrams_per_second, size_t batch, int receive_buffer_bytes, Duration gather) {
  const double room = receive_buffer_bytes > 0 ? static_cast<double>(receive_buffer_bytes) / kDatagramCharge / 4 : 0;
  const double most = std::min(static_cast<double>(batch), room);
  Duration period = gather;
  for (int k = 2; k <= kMaxGatherPeriods; k *= 2) {
    const double seconds = std::chrono::duration<double>(gather * k).count();
    if (datagrams_per_second * seconds > most) break;
    period = gather * k;
  }
  return period;
}

}  // namespace rtsp
