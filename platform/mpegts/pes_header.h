#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mpegts {

// PES packet header (ISO/IEC 13818-1, 2.4.3.6) as written for video: no
// length, PTS always, DTS only when it differs from the PTS.
//
//   packet_start_code_prefix  24  0x000001
//   stream_id                  8  0xE0
//   PES_packet_length         16  0 (unbounded, video only)
//   '10'                       2
//   PES_scrambling_control     2  00
//   PES_priority               1  0
//   data_alignment_indicator   1  0
//   copyright                  1  0
//   original_or_copy           1  0   -> 0x80
//   PTS_DTS_flags              2  10 PTS only, 11 PTS and DTS
//   ESCR_flag .. PES_extension_flag 6 bits, all 0   -> 0x80 or 0xC0
//   PES_header_data_length     8  5 or 10
//   PTS                       40  see WriteTimestamp, prefix 0010 or 0011
//   DTS                       40  prefix 0001, only with PTS_DTS_flags 11
inline constexpr uint8_t kStreamIDVideo = 0xE0;
inline constexpr size_t kMaxPESHeaderSize = 19;

// Writes the header into out and returns its size, 14 or 19 bytes. pts and
// dts are 90 kHz counts, written modulo 2^33.
size_t WritePESHeader(std::span<uint8_t, kMaxPESHeaderSize> out, uint8_t stream_id, int64_t pts, int64_t dts);

// A 33-bit time stamp in the five-byte PES layout:
//
//   prefix 4 | ts[32..30] 3 | 1 | ts[29..15] 15 | 1 | ts[14..0] 15 | 1
void WriteTimestamp(uint8_t* out, uint8_t prefix, int64_t ts);

}  // namespace mpegts
