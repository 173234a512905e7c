#pragma once

// The input of the targets that take whole access units: the DTS
// estimator and the segment muxer.
//
//   header (1 byte): 0x01 an 8-byte PTS offset follows (two's complement,
//     added to every PTS, so that PTS near the ends of the 64-bit range
//     are tried);
//   then per access unit: unit count (1 byte, low 5 bits), the PTS
//   (4 bytes, signed), and each unit as a 2-byte length and its bytes.
//
// fuzz/make_corpus.py writes the access units of real streams this way.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/reader.h"
#include "platform/h264/nalu.h"

namespace kvfuzz {

struct AccessUnit {
  int64_t pts = 0;
  std::vector<h264::Bytes> units;
  std::vector<h264::NalView> views;  // of units
};

inline std::vector<AccessUnit> ReadAccessUnits(Reader& in) {
  const uint8_t header = in.Byte();
  uint64_t offset = 0;
  if (header & 0x01) {
    const uint64_t high = in.U32();
    offset = high << 32 | in.U32();
  }
  std::vector<AccessUnit> out;
  while (!in.empty()) {
    AccessUnit au;
    const size_t count = in.Byte() & 0x1F;
    const auto pts = static_cast<int32_t>(in.U32());
    au.pts = static_cast<int64_t>(static_cast<uint64_t>(int64_t{pts}) + offset);
    for (size_t i = 0; i < count && !in.empty(); ++i) {
      const auto bytes = in.Take(in.U16());
      au.units.emplace_back(bytes.begin(), bytes.end());
    }
    for (const auto& u : au.units) au.views.emplace_back(u);
    out.push_back(std::move(au));
  }
  return out;
}

}  // namespace kvfuzz
