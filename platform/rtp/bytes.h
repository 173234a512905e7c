#pragma once

#include <cstdint>

namespace rtp::internal {

// Big-endian reads and writes of the wire fields; callers check lengths.
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// a * num / den rounded towards minus infinity, den > 0, without the
// overflow of the 64-bit product (clock conversions of long runs).
inline int64_t ScaleFloor(int64_t a, int64_t num, int64_t den) {
  __extension__ using Wide = __int128;
  const Wide product = Wide{a} * num;
  Wide q = product / den;
  if (product % den != 0 && product < 0) --q;
  return static_cast<int64_t>(q);
}

}  // namespace rtp::internal
