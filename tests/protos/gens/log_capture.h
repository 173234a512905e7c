#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace gens {

// Captures the process log for one test; messages come back without the
// date prefix and the line end.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Messages() const;
  // Waits until at least n messages were logged; false after timeout.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

}  // namespace gens
