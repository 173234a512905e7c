#include "tests/protos/gens/log_capture.h"

#include <thread>

#include "platform/base/log.h"

namespace gens {

LogCapture::LogCapture() {
  base::SetLogSinkForTesting([this](std::string_view record) {
    // "YYYY/MM/DD HH:MM:SS " then the message and its line end.
    std::string_view message = record.substr(20);
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    std::lock_guard lock(mu_);
    messages_.emplace_back(message);
  });
}

LogCapture::~LogCapture() { base::SetLogSinkForTesting(nullptr); }

std::vector<std::string> LogCapture::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

bool LogCapture::WaitForCount(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (messages_.size() >= n) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace gens
