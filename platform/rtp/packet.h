#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/error.h"
#include "platform/h264/nalu.h"

namespace rtp {

using h264::Bytes;
using h264::ByteView;

// Arrival times of packets and reports: the steady clock, read by the
// caller (the receive loops) and passed in, so that nothing here reads a
// clock.
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// An RTP packet (RFC 3550 section 5.1). Parse gives a view: payload,
// csrc and extension point into the datagram it was parsed from, which
// must outlive the packet.
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |V=2|P|X|  CC   |M|     PT      |       sequence number         |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                           timestamp                           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |           synchronization source (SSRC) identifier            |
//  +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//  |       contributing source (CSRC) identifiers, CC x 32 bits    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  | profile-defined (16)          |  extension length in words    |  if X
//  |                 extension, length x 32 bits                   |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                           payload                             |
//  |                               +-------------------------------+
//  |                               | padding ...   | padding count |  if P
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
struct Packet {
  static constexpr size_t kHeaderSize = 12;

  uint8_t version = 2;
  bool padding = false;    // as read; Build writes no padding
  bool extension = false;  // the header carries an extension
  bool marker = false;
  uint8_t payload_type = 0;  // 7 bits
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  ByteView csrc;                   // CC x 4 bytes, big-endian identifiers
  uint16_t extension_profile = 0;  // when extension
  ByteView extension_data;         // the extension words, without their 4-byte head
  ByteView payload;                // padding removed

  // Number of contributing sources (CC).
  size_t csrc_count() const { return csrc.size() / 4; }
  // The i-th contributing source, i < csrc_count().
  uint32_t Csrc(size_t i) const;

  // Bytes that Build writes for this packet: header, CSRCs, extension,
  // payload. No padding is written.
  size_t BuildSize() const;
  // Writes the packet into out, which holds at least BuildSize() bytes;
  // returns the bytes written, 0 when out is too small or a field does not
  // fit (more than 15 CSRCs, a payload type above 127, extension data not
  // a whole number of 32-bit words or longer than 65535 words).
  size_t BuildInto(std::span<uint8_t> out) const;
  // The same into new bytes; empty when a field does not fit.
  Bytes Build() const;
};

struct ParseResult {
  Packet packet;
  base::Error err;
};

// Reads one RTP packet from a datagram (or an interleaved frame). Every
// length is checked against the datagram; the errors are texts meant for
// the log ("RTP packet too short", "RTP packet has a version other than 2", ...)
// and are made once, so a flood of garbage allocates nothing.
ParseResult Parse(ByteView datagram);

}  // namespace rtp
