#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/converter/mpegts_muxer.h"
#include "tests/platform/mpegts/ts_reader.h"
#include "tests/support/support.h"

namespace muxertest {

// What a segment file holds, read back independently of the writer.
struct Segment {
  std::vector<tstest::Packet> packets;
  std::vector<tstest::Pes> pes;
  size_t size = 0;
};

inline Segment ReadSegment(const std::filesystem::path& path) {
  Segment seg;
  std::string text = testsupport::ReadFile(path);
  seg.size = text.size();
  tstest::Bytes data(text.begin(), text.end());
  EXPECT_EQ(tstest::ParsePackets(data, &seg.packets), "") << path;
  EXPECT_EQ(tstest::GatherPes(seg.packets, 0x0100, &seg.pes), "") << path;
  return seg;
}

// Initialize and Close as the session does them, under the muxer's lock.
inline base::Error Open(converter::MpegtsMuxer& m, const std::string& path) {
  std::lock_guard lock(m.mutex());
  m.FileName = path;
  return m.Initialize();
}
inline void Close(converter::MpegtsMuxer& m) {
  std::lock_guard lock(m.mutex());
  m.Close();
}

inline base::Error Write(converter::MpegtsMuxer& m, const std::vector<std::vector<uint8_t>>& units, int64_t pts) {
  std::vector<h264::NalView> views(units.begin(), units.end());
  return m.WriteH264(views, pts);
}

}  // namespace muxertest
