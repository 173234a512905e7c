#include "platform/rtp/rtcp_packet.h"

#include "platform/rtp/bytes.h"

namespace rtp {
namespace {

const base::Error kErrEmpty = base::Error::New("RTCP packet is empty");
const base::Error kErrShort = base::Error::New("RTCP packet too short");
const base::Error kErrVersion = base::Error::New("RTCP packet has a version other than 2");
const base::Error kErrLength = base::Error::New("RTCP packet length exceeds the datagram");
const base::Error kErrPadding = base::Error::New("RTCP packet has invalid padding");

// Reads the packet at the start of rest. size is the packet's length on the
// wire, header and padding included.
base::Error ReadOne(ByteView rest, RtcpPacket* packet, size_t* size) {
  if (rest.size() < RtcpPacket::kHeaderSize) return kErrShort;
  const uint8_t* d = rest.data();
  if (d[0] >> 6 != 2) return kErrVersion;
  const size_t length = 4 * (size_t{internal::Get16(d + 2)} + 1);
  if (length > rest.size()) return kErrLength;
  size_t end = length;
  // RFC 3550 6.4.1: the last octet of a padded packet counts the padding,
  // itself included; only the last packet of a compound may be padded.
  if (d[0] & 0x20) {
    const size_t count = d[length - 1];
    if (count == 0 || count > length - RtcpPacket::kHeaderSize || length != rest.size()) return kErrPadding;
    end -= count;
  }
  packet->count = d[0] & 0x1F;
  packet->type = d[1];
  packet->body = rest.subspan(RtcpPacket::kHeaderSize, end - RtcpPacket::kHeaderSize);
  *size = length;
  return {};
}

}  // namespace

base::Error RtcpReader::Check() const {
  if (data_.empty()) return kErrEmpty;
  ByteView rest = data_;
  while (!rest.empty()) {
    RtcpPacket packet;
    size_t size = 0;
    if (auto err = ReadOne(rest, &packet, &size); err) return err;
    rest = rest.subspan(size);
  }
  return {};
}

const RtcpPacket* RtcpReader::Next() {
  if (offset_ >= data_.size()) return nullptr;
  size_t size = 0;
  if (ReadOne(data_.subspan(offset_), &current_, &size)) {
    offset_ = data_.size();
    return nullptr;
  }
  offset_ += size;
  return &current_;
}

}  // namespace rtp
