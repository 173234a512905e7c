/*
 * Writes an adaptation field front to back: length, flags, an optional PCR, then stuffing up to
 * the full size.
 */
#include "platform/mpegts/adaptation_field.h"

#include <cstring>

namespace mpegts {

size_t WriteAdaptationField(uint8_t* out, const AdaptationField& af, size_t stuffing) {
  size_t size = AdaptationFieldSize(af) + stuffing;
  if (size == 0) return 0;
  // The length does not count its own byte: a PCR with 10 stuffing bytes gives size 18 and length
  // 17.
  out[0] = static_cast<uint8_t>(size - 1);
  if (size == 1) return 1;
  out[1] = static_cast<uint8_t>((af.random_access ? 0x40 : 0x00) | (af.has_pcr ? 0x10 : 0x00));
  size_t pos = 2;
  if (af.has_pcr) {
    uint64_t base = af.pcr_base;
    out[2] = static_cast<uint8_t>(base >> 25);
    out[3] = static_cast<uint8_t>(base >> 17);
    out[4] = static_cast<uint8_t>(base >> 9);
    out[5] = static_cast<uint8_t>(base >> 1);
    out[6] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E);  // reserved bits, extension bit 8 = 0
    out[7] = 0x00;
    pos = 8;
  }
  std::memset(out + pos, 0xFF, size - pos);
  return size;
}

}  // namespace mpegts
