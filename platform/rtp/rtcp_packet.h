#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/error.h"
#include "platform/rtp/packet.h"

namespace rtp {

// RTCP packet types (RFC 3550 section 12.1).
enum class RtcpType : uint8_t {
  kSenderReport = 200,
  kReceiverReport = 201,
  kSourceDescription = 202,
  kBye = 203,
  kApp = 204,
};

// One RTCP packet of a compound packet: its common header and its body.
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |V=2|P|  count  |      PT       |  length in 32-bit words - 1   |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                 body: (length) x 32 bits                      |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
struct RtcpPacket {
  static constexpr size_t kHeaderSize = 4;

  uint8_t count = 0;  // report count, source count or subtype (5 bits)
  uint8_t type = 0;   // an RtcpType value, or any other the peer sends
  ByteView body;      // after the 4-byte header, padding removed
};

// Walks the packets of a compound RTCP packet (RFC 3550 section 6.1).
// Check() first reads every header of the datagram; Next() then hands out
// the packets one by one, so a caller acts on nothing of a datagram that is
// malformed anywhere.
//
//   rtp::RtcpReader reader(datagram);
//   if (auto err = reader.Check(); err) { log err; drop }
//   while (auto p = reader.Next()) { ... p->type, p->body ... }
class RtcpReader {
 public:
  explicit RtcpReader(ByteView datagram) : data_(datagram) {}

  // No error when the datagram is one or more well-formed RTCP packets:
  // version 2, each length within the datagram, padding only on the last
  // packet and no larger than its body. The error texts are meant for the
  // log and are made once.
  base::Error Check() const;

  // The next packet, or nullptr at the end. Only meaningful after Check()
  // returned no error; on a malformed rest it ends early.
  const RtcpPacket* Next();

 private:
  ByteView data_;
  size_t offset_ = 0;
  RtcpPacket current_;
};

}  // namespace rtp
