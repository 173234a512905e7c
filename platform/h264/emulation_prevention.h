#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/h264/nalu.h"

namespace h264 {

// A NAL unit's payload never contains 00 00 00, 00 00 01 or 00 00 02; the
// encoder breaks every 00 00 followed by a byte <= 03 with an
// emulation_prevention_three_byte 0x03 (ITU-T H.264 7.4.1). These functions
// undo that and give the raw byte sequence payload (RBSP) that the syntax
// of 7.3 describes: every 0x03 that follows two zero bytes is dropped.

// Writes the RBSP of nalu into out, replacing what out held. Allocates only
// when out's capacity is below nalu's size, so a reused buffer settles.
void RemoveEmulationPrevention(ByteView nalu, Bytes& out);

// Writes at most out.size() bytes of the RBSP of nalu into out and returns
// how many it wrote. For readers that need only a prefix, such as a slice
// header; never allocates.
size_t RemoveEmulationPrevention(ByteView nalu, std::span<uint8_t> out);

}  // namespace h264
