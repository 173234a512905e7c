#pragma once

// Helpers for tests of the RTSP client: log capture, a thread that runs
// coroutines to completion, GStreamer's RTSP server as a real peer, and a
// test certificate authority for RTSPS.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace rtsptest {

// Captures the process log while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages, without the date prefix and the line end.
  std::vector<std::string> Lines() const;
  // Every record as written, date prefixes included.
  std::string All() const;
  size_t Count(std::string_view substring) const;
  bool Has(std::string_view substring) const { return Count(substring) > 0; }
  bool WaitFor(std::string_view substring, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> records_;
};

// An io_context with threads of its own, for the client under test; more
// than one lets the client's per-media strands really run at once.
class IoThread {
 public:
  explicit IoThread(int threads = 1);
  ~IoThread();
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs the coroutine on the context and waits for its result.
  template <typename T>
  T Run(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }
  void Run(asio::awaitable<void> a) { asio::co_spawn(io_, std::move(a), asio::use_future).get(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A test CA and a server certificate for 127.0.0.1 and localhost, made
// with openssl in dir.
struct TestCA {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
TestCA MakeTestCA(const std::filesystem::path& dir);

// GStreamer's RTSP server (python3-gi, gir1.2-gst-rtsp-server-1.0) on a
// free loopback port, serving H.264 (and, with audio, PCMU) at /test.
struct GstServerOptions {
  std::string auth = "none";  // none, basic, digest
  std::string user = "admin";
  std::string password = "secret";
  bool audio = false;
  std::string cert_file;  // both set: RTSPS
  std::string key_file;
};

class GstServer {
 public:
  explicit GstServer(GstServerOptions options);
  // Empty when the server did not come up; the reason is in error().
  std::optional<uint16_t> port() const { return port_; }
  std::string error() const { return error_; }
  std::string Url(bool with_credentials) const;

 private:
  GstServerOptions options_;
  std::unique_ptr<testsupport::Process> process_;
  std::optional<uint16_t> port_;
  std::string error_;
};

// True when the GStreamer RTSP server's Python bindings load.
bool GstServerAvailable();

}  // namespace rtsptest
