/*
 * Builds timestamped records and passes them, one at a time under a mutex, to the installed sink
 * or else to standard error. WriteAll takes no lock itself, so direct callers are not ordered
 * against log records.
 */
#include "platform/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/base/clock.h"

namespace base {
namespace {

std::mutex g_mutex;  // orders whole records; never held by a caller
LogSink g_sink;

}  // namespace

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write of 4 bytes out of 10, the next pass sends the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string FormatLogRecord(std::string_view message) {
  std::tm tm = LocalTime(Now());
  std::string record = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  record.append(message);
  if (message.empty() || message.back() != '\n') record.push_back('\n');
  return record;
}

void Log(std::string_view message) {
  std::string record = FormatLogRecord(message);
  std::lock_guard lock(g_mutex);
  if (g_sink) {
    // Runs with g_mutex held, so a sink must not call Log or SetLogSinkForTesting.
    g_sink(record);
  } else {
    WriteAll(STDERR_FILENO, record);
  }
}

void SetLogSinkForTesting(LogSink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

}  // namespace base
