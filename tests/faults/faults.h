#pragma once

// What the fault tests share: a democam behind the fault proxy, and the
// checks every recording must pass after a fault.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"
#include "tests/support/faults/proxy.h"

namespace faults {

namespace fs = std::filesystem;

// democam with these switches, reached through a proxy running script.
struct ProxiedCamera {
  ProxiedCamera(const std::vector<std::string>& democam_switches, Script script);
  // rtsp://127.0.0.1:<proxy port>/stream
  std::string Url() const;
  std::string Id() const { return "stream"; }

  std::unique_ptr<e2e::Camera> camera;
  std::unique_ptr<Proxy> proxy;
};

// Waits until the proxy has applied its fault count times.
testing::AssertionResult WaitForFaults(const Proxy& proxy, int count, std::chrono::milliseconds timeout);

// Waits until file is at least size bytes long.
testing::AssertionResult WaitForSize(const fs::path& file, uintmax_t size, std::chrono::milliseconds timeout);

// A closed segment as a reader sees it: whole TS packets, and the
// segments, read one after another, decode without a word from ffmpeg.
void ExpectCleanSegments(const std::vector<fs::path>& segments);

}  // namespace faults
