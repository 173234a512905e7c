/*
 * Splits a Session header value at its semicolons into an id and an optional timeout, and joins
 * the two back into one text.
 */
#include "platform/rtsp/session_header.h"

#include <charconv>

#include "platform/rtsp/header_util.h"

namespace rtsp {

SessionHeaderResult ParseSessionHeader(std::string_view value) {
  SessionHeaderResult out;
  size_t semi = value.find(';');
  out.session.id = std::string(TrimBlanks(value.substr(0, semi)));
  if (out.session.id.empty()) {
    out.err = base::Error::New("invalid Session header: empty session id");
    return out;
  }
  // Each pass cuts value after the last semicolon and looks for the next one: "ab;x=1;timeout=60"
  // skips x and stores 60. A later valid timeout replaces an earlier one.
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    semi = value.find(';');
    auto [key, val] = SplitParameter(value.substr(0, semi));
    if (!EqualFoldAscii(key, "timeout")) continue;
    int t = 0;
    auto [ptr, ec] = std::from_chars(val.data(), val.data() + val.size(), t);
    // A timeout the camera wrote badly leaves the default keep-alive.
    if (ec == std::errc() && ptr == val.data() + val.size() && t > 0) out.session.timeout = t;
  }
  return out;
}

std::string WriteSessionHeader(const SessionHeader& session) {
  if (session.timeout > 0) return session.id + ";timeout=" + std::to_string(session.timeout);
  return session.id;
}

}  // namespace rtsp
