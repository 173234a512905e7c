#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

// The process-wide logger. Each record is "YYYY/MM/DD HH:MM:SS " in local
// time, the message, and a newline when the message has none; a record is
// written whole with one write, so records of concurrent tasks never
// interleave.
void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// Records built from several values join them with single blanks.
template <typename... Args>
void LogValues(const Args&... values) {
  std::string message;
  ((message.empty() ? void() : message.push_back(' '), fmt::format_to(std::back_inserter(message), "{}", values)), ...);
  Log(message);
}

// The complete record Log would write for message at the clock's now.
std::string FormatLogRecord(std::string_view message);

// Test seam: every record goes to sink instead of standard error. An empty
// sink restores standard error.
using LogSink = std::function<void(std::string_view record)>;
void SetLogSinkForTesting(LogSink sink);

// Writes all of data to fd, retrying short writes and EINTR. Returns false
// on any other failure.
bool WriteAll(int fd, std::string_view data);

}  // namespace base
