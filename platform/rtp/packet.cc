/*
 * Converts between RTP datagrams and Packet. Parse walks the datagram front to back, checking each
 * variable part before taking a view of it, and copies no payload. BuildInto writes the same
 * layout from the fields, sized by BuildSize, and Build wraps it with an allocation.
 */
#include "platform/rtp/packet.h"

#include "platform/rtp/bytes.h"

namespace rtp {
namespace {

using internal::Get16;
using internal::Get32;
using internal::Put16;
using internal::Put32;

// Made once: a camera sending garbage at line rate costs no allocation.
const base::Error kErrShort = base::Error::New("RTP packet too short");
const base::Error kErrVersion = base::Error::New("RTP packet has a version other than 2");
const base::Error kErrCsrc = base::Error::New("RTP packet too short for its CSRC list");
const base::Error kErrExtension = base::Error::New("RTP packet too short for its header extension");
const base::Error kErrPadding = base::Error::New("RTP packet has invalid padding");

}  // namespace

uint32_t Packet::Csrc(size_t i) const { return Get32(csrc.data() + 4 * i); }

size_t Packet::BuildSize() const {
  size_t size = kHeaderSize + csrc.size() + payload.size();
  if (extension) size += 4 + extension_data.size();
  return size;
}

size_t Packet::BuildInto(std::span<uint8_t> out) const {
  const size_t size = BuildSize();
  // Each limit protects a wire field: the CSRC count has 4 bits, the payload type 7, and the
  // extension length 16 bits counting whole words. All are checked before the first byte is
  // written, so a refused packet leaves out untouched.
  if (out.size() < size || csrc.size() % 4 != 0 || csrc.size() > 15 * 4 || payload_type > 127 ||
      extension_data.size() % 4 != 0 || extension_data.size() / 4 > 0xFFFF) {
    return 0;
  }
  uint8_t* p = out.data();
  // The CSRC count takes the low four bits. Version 2 with an extension and two CSRCs gives 0x80 |
  // 0x10 | 2 = 0x92.
  p[0] = static_cast<uint8_t>(version << 6 | (extension ? 0x10 : 0) | csrc.size() / 4);
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | payload_type);
  Put16(p + 2, sequence_number);
  Put32(p + 4, timestamp);
  Put32(p + 8, ssrc);
  p += kHeaderSize;
  for (uint8_t b : csrc) *p++ = b;
  if (extension) {
    Put16(p, extension_profile);
    Put16(p + 2, static_cast<uint16_t>(extension_data.size() / 4));
    p += 4;
    for (uint8_t b : extension_data) *p++ = b;
  }
  for (uint8_t b : payload) *p++ = b;
  return size;
}

Bytes Packet::Build() const {
  Bytes out(BuildSize());
  // Zero can only mean refusal, since a written packet has at least the 12 header bytes.
  if (BuildInto(out) == 0) out.clear();
  return out;
}

// On an error the fields read up to that point stay set in the result, so callers must look at err
// before using the packet.
ParseResult Parse(ByteView datagram) {
  ParseResult result;
  Packet& pkt = result.packet;
  const size_t size = datagram.size();
  if (size < Packet::kHeaderSize) {
    result.err = kErrShort;
    return result;
  }
  const uint8_t* d = datagram.data();
  pkt.version = d[0] >> 6;
  if (pkt.version != 2) {
    result.err = kErrVersion;
    return result;
  }
  pkt.padding = (d[0] & 0x20) != 0;
  pkt.extension = (d[0] & 0x10) != 0;
  const size_t cc = d[0] & 0x0F;
  pkt.marker = (d[1] & 0x80) != 0;
  pkt.payload_type = d[1] & 0x7F;
  pkt.sequence_number = Get16(d + 2);
  pkt.timestamp = Get32(d + 4);
  pkt.ssrc = Get32(d + 8);

  size_t offset = Packet::kHeaderSize;
  // offset never passes size, so the unsigned subtraction cannot wrap; each later check relies on
  // the one before it having succeeded.
  if (size - offset < 4 * cc) {
    result.err = kErrCsrc;
    return result;
  }
  pkt.csrc = datagram.subspan(offset, 4 * cc);
  offset += 4 * cc;

  // RFC 3550 5.3.1: a 16-bit profile field, a 16-bit length in 32-bit
  // words, then that many words.
  if (pkt.extension) {
    if (size - offset < 4) {
      result.err = kErrExtension;
      return result;
    }
    pkt.extension_profile = Get16(d + offset);
    const size_t words = Get16(d + offset + 2);
    offset += 4;
    if (size - offset < 4 * words) {
      result.err = kErrExtension;
      return result;
    }
    pkt.extension_data = datagram.subspan(offset, 4 * words);
    offset += 4 * words;
  }

  size_t end = size;
  // RFC 3550 5.1: the last octet counts the padding octets, itself included.
  if (pkt.padding) {
    const size_t count = d[size - 1];
    // A count equal to the rest is valid and leaves an empty payload. If nothing follows the
    // headers, the byte read belongs to them and any value fails here. With 20 bytes, offset 12
    // and count 4, end is 16 and the payload has 4 bytes.
    if (count == 0 || count > size - offset) {
      result.err = kErrPadding;
      return result;
    }
    end -= count;
  }
  pkt.payload = datagram.subspan(offset, end - offset);
  return result;
}

}  // namespace rtp
