#pragma once

// The WWW-Authenticate header of a 401 answer (RFC 2617 section 1.2 and
// 3.2.1, RFC 7616 section 3.3, RFC 7617 section 2):
//   WWW-Authenticate: Digest realm="cam", nonce="4f1a", algorithm=SHA-256
//   WWW-Authenticate: Basic realm="cam"
// A camera may send several; each header holds one challenge.

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace rtsp {

struct AuthenticateHeader {
  enum class Scheme { kBasic, kDigest };
  Scheme scheme = Scheme::kBasic;
  std::string realm;
  std::string nonce;
  std::string opaque;
  std::string algorithm;  // as written, empty when the challenge names none
  std::string qop;
  bool stale = false;
};

struct AuthenticateHeaderResult {
  AuthenticateHeader header;
  base::Error err;
};

// Fails for a scheme other than Basic or Digest, for malformed parameters
// and for a Digest challenge without a nonce.
AuthenticateHeaderResult ParseAuthenticateHeader(std::string_view value);

// The header as a camera writes it (used by our scripted camera); every
// parameter quoted except algorithm and stale.
std::string WriteAuthenticateHeader(const AuthenticateHeader& h);

// A quoted-string with '"' and '\' escaped (RFC 2616 section 2.2).
std::string Quote(std::string_view s);

}  // namespace rtsp
