#pragma once

#include <cstddef>
#include <cstdint>

namespace mpegts {

// Transport stream packet (ISO/IEC 13818-1, 2.4.3.2): 188 bytes, of which
// the first four are the header.
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  sync_byte 0x47 |E|S|P|          PID            |TSC|AFC|  CC   |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  E: transport_error_indicator, S: payload_unit_start_indicator,
//  P: transport_priority, TSC: transport_scrambling_control (00 here),
//  AFC: adaptation_field_control (01 payload only, 11 adaptation field
//  then payload), CC: continuity_counter, per PID, modulo 16.
inline constexpr size_t kPacketSize = 188;
inline constexpr size_t kHeaderSize = 4;
inline constexpr size_t kMaxPayload = kPacketSize - kHeaderSize;
inline constexpr uint8_t kSyncByte = 0x47;

// Writes the four header bytes into out. Every packet this writer makes
// carries a payload; with_adaptation_field selects AFC 11 over 01.
inline void WritePacketHeader(uint8_t* out, uint16_t pid, bool payload_unit_start, bool with_adaptation_field,
                              uint8_t continuity_counter) {
  out[0] = kSyncByte;
  out[1] = static_cast<uint8_t>((payload_unit_start ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
  out[2] = static_cast<uint8_t>(pid & 0xFF);
  out[3] = static_cast<uint8_t>((with_adaptation_field ? 0x30 : 0x10) | (continuity_counter & 0x0F));
}

}  // namespace mpegts
