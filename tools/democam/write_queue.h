#pragma once

// What one RTSP connection has yet to write: its answers and requests and,
// over TCP, its interleaved media frames (RFC 2326 section 10.12):
//
//   +-----+---------+----------------+---------------------+
//   | '$' | channel | length (16 bit) | RTP or RTCP packet |
//   +-----+---------+----------------+---------------------+
//
// Everything is appended whole, so the byte stream never holds part of a
// frame. Two buffers take turns: one is being written to the socket while
// the other collects what comes meanwhile; once both have grown to their
// working size nothing is allocated any more.
//
// A client that stops reading (or reads slower than the stream) would make
// the queue grow without end. A frame that would take the queue past
// max_bytes is dropped, whole, and counted, as a congested link would lose
// it: the client sees a gap in the sequence numbers. The run of drops goes
// on until the client has taken the queue down to half of max_bytes, so
// that it gets the stream back in one piece rather than the odd small
// packet that still fits beside a full queue. RTSP messages are small and
// the session cannot go on without them, so they are always queued. Both
// buffers are reserved at max_bytes up front, so they do not grow past it
// (only pages that were written to take memory).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace democam {

class WriteQueue {
 public:
  explicit WriteQueue(size_t max_bytes);

  // An RTSP message (or any bytes that have to go): always queued.
  void PushMessage(std::string_view bytes);

  // One interleaved frame on channel holding header and payload. False
  // when it was dropped: the queue would go past its bound, a run of drops
  // has not ended yet, or the packet does not fit the 16-bit length.
  bool PushFrame(uint8_t channel, std::span<const uint8_t> header, std::span<const uint8_t> payload);

  // The bytes to write next, for one writer: empty while a write is in
  // flight or when nothing waits. The bytes stay valid until Written.
  std::span<const uint8_t> Take();
  // The bytes of the last Take are written (or given up on).
  void Written();

  bool empty() const { return pending_.empty() && writing_.empty(); }
  // Bytes waiting or being written.
  size_t queued() const { return pending_.size() + writing_.size(); }
  size_t max_bytes() const { return max_bytes_; }
  // In a run of dropped frames: the last frame pushed was dropped for the
  // bound.
  bool dropping() const { return dropping_; }
  uint64_t dropped_frames() const { return dropped_frames_; }
  uint64_t dropped_bytes() const { return dropped_bytes_; }

 private:
  size_t max_bytes_;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> writing_;
  bool dropping_ = false;
  uint64_t dropped_frames_ = 0;
  uint64_t dropped_bytes_ = 0;
};

}  // namespace democam
