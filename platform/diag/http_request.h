#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace diag {

// One HTTP/1.x request as the diagnostics listener serves it.
struct HttpRequest {
  std::string method;
  std::string path;                                          // percent-decoded, without the query
  std::string query;                                         // after '?', as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first value of a query parameter, decoded ('+' is a blank); empty
  // when absent.
  std::string Param(std::string_view name) const;
  // The first header of that name (lower case); nullptr when absent.
  const std::string* Header(std::string_view name) const;
};

// Reads one request from a connection's bytes as they arrive, in pieces of
// any size; does no I/O. The head (request line and headers) may take
// kMaxHead bytes and the body, which only a Content-Length announces,
// kMaxBody. Bytes after the request are ignored: one request per
// connection.
class RequestReader {
 public:
  static constexpr size_t kMaxHead = 16 * 1024;
  static constexpr size_t kMaxBody = 1 << 20;

  enum class Status { kNeedMore, kDone, kInvalid };

  Status Feed(std::string_view bytes);

  // Once kDone.
  const HttpRequest& request() const { return req_; }
  HttpRequest TakeRequest() { return std::move(req_); }
  // Once kInvalid: the status to answer with (400, 413, 431, 501, 505)
  // and why.
  int error_status() const { return error_status_; }
  const std::string& error() const { return error_; }
  // True once when the head has asked "Expect: 100-continue" for a body
  // still to come; the caller sends the interim answer.
  bool TakeContinue();

 private:
  Status Fail(int status, std::string why);
  Status HeadLine(std::string_view line);
  Status EndOfHead();

  Status status_ = Status::kNeedMore;
  bool in_body_ = false;
  bool have_request_line_ = false;
  bool continue_due_ = false;
  size_t head_bytes_ = 0;
  size_t body_length_ = 0;
  std::string line_;  // the head line being read
  HttpRequest req_;
  int error_status_ = 0;
  std::string error_;
};

}  // namespace diag
