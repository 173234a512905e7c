#pragma once

// RTSP 1.0 messages (RFC 2326 section 6 and 7): requests, responses and
// their header lists, and the wire form this client writes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rtsp {

// The headers of one message in the order they arrived. Names are compared
// without regard to letter case (RFC 2326 section 4.2), and a name may
// appear several times (WWW-Authenticate).
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every field called name with one field.
  void Set(std::string_view name, std::string_view value);
  // Adds a field, keeping any of the same name.
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  // The first field called name, or nullptr.
  const std::string* Get(std::string_view name) const;
  // Every field called name, in arrival order.
  std::vector<std::string_view> GetAll(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// Method names of RFC 2326 section 10.
inline constexpr std::string_view kOptions = "OPTIONS";
inline constexpr std::string_view kDescribe = "DESCRIBE";
inline constexpr std::string_view kSetup = "SETUP";
inline constexpr std::string_view kPlay = "PLAY";
inline constexpr std::string_view kTeardown = "TEARDOWN";
inline constexpr std::string_view kGetParameter = "GET_PARAMETER";

struct Request {
  std::string method;
  std::string url;  // the request URI as written on the request line
  Headers headers;
  std::string body;
};

struct Response {
  int status_code = 0;
  std::string status_message;  // the reason phrase
  Headers headers;
  std::string body;
};

// The wire form: the start line, the headers in ascending byte order of
// their names (fields of one name keep their order), an empty line, then
// the body. A non-empty body gets its Content-Length; an empty one none.
std::string Write(const Request& req);
std::string Write(const Response& res);

// A one-line text form of a request for the log: method, URI without any
// user information, and the headers other than Authorization.
std::string ToString(const Request& req);

// True when a comma-separated list such as a Public header lists item;
// blanks around the items do not count.
bool ListHas(std::string_view list, std::string_view item);

// The reason phrase of RFC 2326 section 7.1.1 for a status code, "" when
// unknown.
std::string_view StatusText(int status_code);

}  // namespace rtsp
