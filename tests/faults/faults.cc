/*
 * Runs a democam behind a fault proxy and gives tests bounded waits for the scripted fault or for
 * file growth, then checks on the recorded segments.
 */
#include "tests/faults/faults.h"

#include <thread>

namespace faults {

using namespace std::chrono_literals;

// The member order matters: camera is declared before proxy, so its port exists when the proxy is
// built, and the proxy is destroyed first.
ProxiedCamera::ProxiedCamera(const std::vector<std::string>& democam_switches, Script script)
    : camera(e2e::Camera::Democam(democam_switches)), proxy(std::make_unique<Proxy>(camera->port(), script)) {}

std::string ProxiedCamera::Url() const { return "rtsp://127.0.0.1:" + std::to_string(proxy->port()) + "/stream"; }

testing::AssertionResult WaitForFaults(const Proxy& proxy, int count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (proxy.faults_done() < count) {
    // Reached only while the count is short, so faults already applied succeed even with a zero
    // timeout.
    if (std::chrono::steady_clock::now() >= deadline) {
      return testing::AssertionFailure() << "the proxy applied its fault " << proxy.faults_done() << " times, not "
                                         << count;
    }
    std::this_thread::sleep_for(20ms);
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult WaitForSize(const fs::path& file, uintmax_t size, std::chrono::milliseconds timeout) {
  return e2e::WaitForVideo(file, timeout, size);
}

void ExpectCleanSegments(const std::vector<fs::path>& segments) {
  // An empty list fails here; the ASSERT leaves only this function, so the calling test runs on.
  ASSERT_FALSE(segments.empty());
  for (const auto& s : segments) EXPECT_TRUE(e2e::WholeTsPackets(s));
  auto decoded = e2e::Decode(segments);
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.output, "");
}

}  // namespace faults
