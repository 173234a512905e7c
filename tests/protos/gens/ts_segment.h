#pragma once

// Segment files of a given length for the playlist tests: three access
// units whose decode timestamps span that many seconds (the first at 0,
// the last two one frame apart at the end), as the recorder's muxer writes
// them.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mpegts/buffered_writer.h"
#include "platform/mpegts/writer.h"
#include "tests/platform/mpegts/memory_output.h"

namespace gens {

// seconds >= 0.08; the frame is 40 ms.
inline std::string SegmentOfSeconds(double seconds, int64_t first_dts = 0) {
  constexpr int64_t kFrame = 3600;
  const int64_t end = first_dts + std::llround(seconds * 90000);
  tstest::MemoryOutput out;
  mpegts::BufferedWriter buffer(&out);
  mpegts::Track tracks[1] = {mpegts::Track{}};
  mpegts::Writer writer(&buffer, tracks);
  const std::vector<uint8_t> idr = {0x65, 0x88, 0x84, 0x00};
  const std::vector<uint8_t> p = {0x41, 0x9A, 0x02, 0x00};
  for (int64_t dts : {first_dts, end - 2 * kFrame, end - kFrame}) {
    std::vector<h264::NalView> units = {dts == first_dts ? h264::NalView(idr) : h264::NalView(p)};
    (void)writer.WriteH264(writer.tracks()[0], dts, dts, units);
  }
  (void)buffer.Flush();
  return std::string(out.data().begin(), out.data().end());
}

}  // namespace gens
