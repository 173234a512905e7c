/*
 * Serialises a PES header into the caller's buffer; WritePESHeader lays out the fixed bytes and
 * leaves each time stamp to WriteTimestamp.
 */
#include "platform/mpegts/pes_header.h"

namespace mpegts {

void WriteTimestamp(uint8_t* out, uint8_t prefix, int64_t ts) {
  // Two's complement wrap gives the value modulo 2^33 for negative counts too.
  uint64_t v = static_cast<uint64_t>(ts) & ((uint64_t{1} << 33) - 1);
  // Shifting by 29, not 30, puts bits 32..30 into bits 3..1 and leaves bit 0 for the marker.
  out[0] = static_cast<uint8_t>((prefix << 4) | ((v >> 29) & 0x0E) | 0x01);
  out[1] = static_cast<uint8_t>(v >> 22);
  out[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 0x01);
  out[3] = static_cast<uint8_t>(v >> 7);
  out[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 0x01);
}

size_t WritePESHeader(std::span<uint8_t, kMaxPESHeaderSize> out, uint8_t stream_id, int64_t pts, int64_t dts) {
  bool with_dts = dts != pts;
  out[0] = 0x00;
  out[1] = 0x00;
  out[2] = 0x01;
  out[3] = stream_id;
  out[4] = 0x00;
  out[5] = 0x00;
  out[6] = 0x80;
  out[7] = with_dts ? 0xC0 : 0x80;
  // Counts the bytes after this one: 9 + 5 = 14 in total, or 9 + 10 = 19.
  out[8] = with_dts ? 10 : 5;
  WriteTimestamp(&out[9], with_dts ? 0x3 : 0x2, pts);
  if (!with_dts) return 14;
  WriteTimestamp(&out[14], 0x1, dts);
  return 19;
}

}  // namespace mpegts
