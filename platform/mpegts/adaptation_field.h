#pragma once

#include <cstddef>
#include <cstdint>

namespace mpegts {

// Adaptation field (ISO/IEC 13818-1, 2.4.3.4) as this writer uses it:
// a random access mark, a PCR, and stuffing.
//
//   adaptation_field_length               8  bytes after this one
//   discontinuity_indicator               1  0
//   random_access_indicator               1
//   elementary_stream_priority_indicator  1  0
//   PCR_flag                              1
//   OPCR_flag .. adaptation_field_extension_flag  4 bits, all 0
//   program_clock_reference_base         33  only with PCR_flag
//   reserved                              6  111111
//   program_clock_reference_extension     9  0
//   stuffing_byte                         8  0xFF, any number
//
// A field used only for stuffing is the single length byte 0x00 for one
// byte, and length n - 1, flags 0x00 and n - 2 bytes 0xFF for n >= 2.
struct AdaptationField {
  bool random_access = false;
  bool has_pcr = false;
  uint64_t pcr_base = 0;  // 33 bits
};

// Bytes of the field before any stuffing: 0 with no flag set (no field),
// 2 with the random access mark alone, 8 with a PCR.
inline size_t AdaptationFieldSize(const AdaptationField& af) {
  if (!af.random_access && !af.has_pcr) return 0;
  return af.has_pcr ? 8 : 2;
}

// Writes the field grown by stuffing bytes; returns its size, which is
// AdaptationFieldSize(af) + stuffing. out holds at least that many bytes.
// stuffing is at most 183 - AdaptationFieldSize(af).
size_t WriteAdaptationField(uint8_t* out, const AdaptationField& af, size_t stuffing);

// The PCR base for an access unit decoded at dts: 0.1 s before it, modulo
// 2^33.
inline uint64_t PCRBase(int64_t dts) { return (static_cast<uint64_t>(dts) - 9000u) & ((uint64_t{1} << 33) - 1); }

}  // namespace mpegts
