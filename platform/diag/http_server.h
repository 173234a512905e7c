#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/diag/http_request.h"

namespace diag {

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond the type, length and Connection
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpLimits {
  // Threads that run handlers and write answers.
  size_t workers = 4;
  // Connections open at once: being read, waiting for a worker, or being
  // answered. A connection beyond it takes the place of the one that has
  // been reading its request the longest; when every open connection has
  // its request read, it is answered 503 at once.
  size_t max_connections = 32;
  // From accepting a connection to having its whole request; then it is
  // answered 408 and closed. The request is read by the serving thread, so
  // a client that sends slowly holds no worker.
  std::chrono::milliseconds request_deadline{10'000};
  // For the client to take the whole answer once it is made; then the
  // connection is closed and the worker is free.
  std::chrono::milliseconds answer_deadline{10'000};
};

// A small HTTP/1.x server for the diagnostics listener: one request per
// connection, answered with "Connection: close". One thread (the caller of
// Serve) accepts and reads every request, without blocking, against its
// deadline; complete requests go to the workers. Figures are counted for
// the tests: how many connections were cut, and why.
class HttpServer {
 public:
  HttpServer(HttpHandler handler, HttpLimits limits);
  // Stops and joins the workers; the caller's Serve must have returned.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (0: a free port) and listens. Only SO_REUSEADDR (a
  // restart may rebind while old connections linger in TIME_WAIT): with
  // SO_REUSEPORT a second recorder would share the port instead of failing.
  // The error is the system's reason ("address already in use").
  base::Error Listen(const std::string& host, int port);
  int port() const { return port_; }

  // Serves until Stop (true) or until waiting for the sockets fails
  // (false). The workers are named worker_name.
  bool Serve(const char* worker_name);
  // Ends Serve soon; safe from any thread, also before Serve runs.
  void Stop();

  struct Counts {
    uint64_t served = 0;       // answers written whole
    uint64_t timed_out = 0;    // requests not had within the deadline
    uint64_t evicted = 0;      // slow requests that gave their place
    uint64_t refused = 0;      // 503: every place held by a read request
    uint64_t invalid = 0;      // requests that did not parse
    uint64_t answers_cut = 0;  // answers not taken within their deadline
  };
  Counts counts() const;

 private:
  struct Job {
    int fd = -1;
    HttpRequest request;
  };
  void Work();
  void Answer(int fd, const HttpRequest& req);
  void Release(int fd);

  HttpHandler handler_;
  HttpLimits limits_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> open_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool workers_done_ = false;
  std::vector<std::thread> workers_;

  std::atomic<uint64_t> served_{0}, timed_out_{0}, evicted_{0}, refused_{0}, invalid_{0}, answers_cut_{0};
};

}  // namespace diag
