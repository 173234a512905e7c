#pragma once

#include <cstdint>

#include "platform/h264/nalu.h"

namespace mpegts {

// CRC_32 of a PSI section (ISO/IEC 13818-1 Annex A): polynomial 0x04C11DB7,
// register preset to all ones, bits taken most significant first, no final
// inversion. The CRC of a whole section including its CRC_32 field is 0.
uint32_t Crc32(h264::ByteView data);

}  // namespace mpegts
