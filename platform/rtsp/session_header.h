#pragma once

// The Session header (RFC 2326 section 12.37):
//   Session = "Session" ":" session-id [ ";" "timeout" "=" delta-seconds ]

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace rtsp {

struct SessionHeader {
  std::string id;   // what later requests send back, without the parameters
  int timeout = 0;  // seconds; 0 when absent or unreadable
};

struct SessionHeaderResult {
  SessionHeader session;
  base::Error err;
};

SessionHeaderResult ParseSessionHeader(std::string_view value);
std::string WriteSessionHeader(const SessionHeader& session);

}  // namespace rtsp
