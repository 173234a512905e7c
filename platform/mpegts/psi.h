#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/h264/nalu.h"
#include "platform/mpegts/ts_packet.h"

namespace mpegts {

// Program specific information of a stream with one program: the program
// association table and the program map table (ISO/IEC 13818-1, 2.4.4).
inline constexpr uint16_t kPATPID = 0x0000;
inline constexpr uint16_t kPMTPID = 0x1000;
inline constexpr uint16_t kProgramNumber = 1;

// stream_type values (ISO/IEC 13818-1 Table 2-34).
inline constexpr uint8_t kStreamTypeH264 = 0x1B;

struct ElementaryStream {
  uint8_t stream_type = 0;
  uint16_t pid = 0;
};

// The most streams whose PMT section still fits into one packet:
// 12 bytes of header, 5 per stream and the CRC in 183 bytes.
inline constexpr size_t kMaxStreams = 33;

// program_association_section (2.4.4.3), table_id 0x00:
//
//   table_id                 8   0x00
//   section_syntax_indicator 1   1
//   '0'                      1
//   reserved                 2   11
//   section_length          12   bytes after this field, CRC included
//   transport_stream_id     16   0
//   reserved                 2   11
//   version_number           5   0
//   current_next_indicator   1   1
//   section_number           8   0
//   last_section_number      8   0
//   program_number          16   1
//   reserved                 3   111
//   program_map_PID         13   0x1000
//   CRC_32                  32
h264::Bytes PATSection();

// TS_program_map_section (2.4.4.8), table_id 0x02:
//
//   table_id                 8   0x02
//   section_syntax_indicator 1   1
//   '0'                      1
//   reserved                 2   11
//   section_length          12
//   program_number          16   1
//   reserved                 2   11
//   version_number           5   0
//   current_next_indicator   1   1
//   section_number           8   0
//   last_section_number      8   0
//   reserved                 3   111
//   PCR_PID                 13
//   reserved                 4   1111
//   program_info_length     12   0
//   per stream:
//     stream_type            8
//     reserved               3   111
//     elementary_PID        13
//     reserved               4   1111
//     ES_info_length        12   0
//   CRC_32                  32
//
// streams holds at most kMaxStreams entries.
h264::Bytes PMTSection(uint16_t pcr_pid, std::span<const ElementaryStream> streams);

// A transport packet that carries one whole section: payload_unit_start 1,
// payload only, pointer_field 0x00, the section, then 0xFF to the end.
// The section is at most kMaxPayload - 1 bytes.
void BuildSectionPacket(uint16_t pid, h264::ByteView section, uint8_t continuity_counter,
                        std::span<uint8_t, kPacketSize> out);

}  // namespace mpegts
