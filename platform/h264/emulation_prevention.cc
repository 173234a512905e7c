#include "platform/h264/emulation_prevention.h"

namespace h264 {

size_t RemoveEmulationPrevention(ByteView nalu, std::span<uint8_t> out) {
  size_t n = 0;
  int zeros = 0;
  for (size_t i = 0; i < nalu.size() && n < out.size(); ++i) {
    uint8_t b = nalu[i];
    if (zeros >= 2 && b == 0x03) {
      // emulation_prevention_three_byte: dropped, and the zero run it broke
      // starts again after it.
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out[n++] = b;
  }
  return n;
}

void RemoveEmulationPrevention(ByteView nalu, Bytes& out) {
  // The RBSP is never longer than the unit, so one resize does; resize keeps
  // the capacity, and shrinking afterwards never reallocates.
  out.resize(nalu.size());
  out.resize(RemoveEmulationPrevention(nalu, std::span<uint8_t>(out)));
}

}  // namespace h264
