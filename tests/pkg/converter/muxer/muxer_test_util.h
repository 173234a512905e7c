#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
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

// Runs body in a forked child with its standard error captured; the exit
// status (-1 unless it exited) and what it printed.
template <typename Body>
std::pair<int, std::string> RunChild(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    body();
    _exit(100);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace muxertest
