// A busy program with the diagnostics listener, for the tests that read its
// profiles with google-pprof: one thread spins in a checksum loop, the heap
// holds buffers allocated in a known function, and the listener serves on a
// free port of 127.0.0.1, which the program prints as "port N". It runs
// until its standard input closes.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "platform/diag/listener.h"
#include "platform/diag/tasks.h"

namespace kvpeer {

std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_sink{0};

// Kept out of line so that each shows as a function of its own in a profile.
__attribute__((noinline)) uint64_t ChecksumBlock(const std::vector<uint8_t>& block, uint64_t seed) {
  uint64_t h = seed;
  for (uint8_t b : block) h = (h ^ b) * 1099511628211ull;
  return h;
}

__attribute__((noinline)) void SpinChecksums() {
  std::vector<uint8_t> block(64 * 1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 31);
  uint64_t h = 14695981039346656037ull;
  while (!g_stop.load(std::memory_order_relaxed)) h = ChecksumBlock(block, h);
  g_sink.store(h);
}

__attribute__((noinline)) std::vector<std::unique_ptr<char[]>> HoldBuffers() {
  std::vector<std::unique_ptr<char[]>> buffers;
  for (int i = 0; i < 2000; ++i) {
    buffers.emplace_back(new char[4096]);
    buffers.back()[0] = static_cast<char>(i);
  }
  return buffers;
}

}  // namespace kvpeer

int main(int argc, char** argv) {
  auto listener = diag::StartListener(0, std::vector<std::string>(argv, argv + argc));
  if (listener->Port() == 0) return 1;
  auto held = kvpeer::HoldBuffers();
  diag::Task task = diag::Tasks::Register("peer-cam", "checksum loop", "spinning");
  std::thread spinner(kvpeer::SpinChecksums);
  std::printf("port %d\n", listener->Port());
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  kvpeer::g_stop.store(true);
  spinner.join();
  return held.size() == 2000 ? 0 : 1;
}
