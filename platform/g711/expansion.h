#pragma once

// ITU-T G.711 expansion: each 8-bit code stands for one 16-bit linear PCM
// sample. Both tables are computed at compile time from the code layout of
// G.711 (sign bit, 3-bit segment, 4-bit step within the segment).

#include <array>
#include <cstdint>

namespace g711 {

using ExpansionTable = std::array<int16_t, 256>;

namespace detail {

// mu-law: codes are sent inverted. After inverting, the magnitude is
// ((step << 3) + 0x84) << segment, less the bias 0x84, so that 0xFF is 0
// and 0x00 is -32124. A set sign bit (of the inverted code) is negative.
constexpr int16_t ExpandMulaw(uint8_t code) {
  const int u = static_cast<uint8_t>(~code);
  const int segment = (u >> 4) & 0x07;
  const int magnitude = ((((u & 0x0F) << 3) + 0x84) << segment) - 0x84;
  return static_cast<int16_t>((u & 0x80) ? -magnitude : magnitude);
}

// A-law: even bits are sent inverted (XOR 0x55). Segment 0 is linear
// with steps of 16 from 8, segment 1 continues it from 0x108, and each
// later segment doubles the step. Here a set sign bit is positive, so
// 0xD5 is +8 and 0x55 is -8.
constexpr int16_t ExpandAlaw(uint8_t code) {
  const int a = code ^ 0x55;
  const int segment = (a >> 4) & 0x07;
  int magnitude = (a & 0x0F) << 4;
  if (segment == 0) {
    magnitude += 8;
  } else {
    magnitude = (magnitude + 0x108) << (segment - 1);
  }
  return static_cast<int16_t>((a & 0x80) ? magnitude : -magnitude);
}

template <int16_t (*Expand)(uint8_t)>
constexpr ExpansionTable MakeTable() {
  ExpansionTable table{};
  for (int code = 0; code < 256; ++code) table[code] = Expand(static_cast<uint8_t>(code));
  return table;
}

}  // namespace detail

inline constexpr ExpansionTable kMulawTable = detail::MakeTable<detail::ExpandMulaw>();
inline constexpr ExpansionTable kAlawTable = detail::MakeTable<detail::ExpandAlaw>();

// The table of one law: mu-law (PCMU) when mulaw is true, A-law (PCMA)
// otherwise.
constexpr const ExpansionTable& Table(bool mulaw) { return mulaw ? kMulawTable : kAlawTable; }

static_assert(kMulawTable[0x00] == -32124 && kMulawTable[0xFF] == 0 && kMulawTable[0x80] == 32124);
static_assert(kAlawTable[0xD5] == 8 && kAlawTable[0x55] == -8 && kAlawTable[0xAA] == 32256);

}  // namespace g711
