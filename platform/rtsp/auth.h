#pragma once

// Credentials for a camera that answered 401: Basic (RFC 7617) or Digest
// in the RFC 2617 form without qop, with MD5 or SHA-256 (RFC 7616). The
// same nonce serves every later request of the connection.

#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/rtsp/authenticate_header.h"

namespace rtsp {

enum class DigestAlgorithm { kMD5, kSHA256 };

class Authorizer {
 public:
  enum class Method { kBasic, kDigestMD5, kDigestSHA256 };

  struct Result;
  // Picks among the challenges of a 401 answer: Digest with SHA-256 over
  // Digest with MD5 over Basic. Challenges that cannot be read, or that ask
  // for something else (such as MD5-sess), are skipped; it fails when none
  // is left.
  static Result Create(std::string_view user, std::string_view password,
                       std::span<const std::string_view> www_authenticate);

  Method method() const { return method_; }

  // The value of the Authorization header of a request; uri is the request
  // URL without user information.
  std::string Header(std::string_view method, std::string_view uri) const;

 private:
  Method method_ = Method::kBasic;
  std::string user_;
  std::string password_;
  std::string realm_;
  std::string nonce_;
  bool algorithm_named_ = false;
};

struct Authorizer::Result {
  Authorizer authorizer;
  base::Error err;
};

// Lower-case hex of the MD5 or SHA-256 digest of data (OpenSSL EVP).
std::string HexDigest(DigestAlgorithm algorithm, std::string_view data);

// The Digest response without qop: H(H(user:realm:password):nonce:H(method:uri)).
std::string DigestResponse(DigestAlgorithm algorithm, std::string_view user, std::string_view realm,
                           std::string_view password, std::string_view nonce, std::string_view method,
                           std::string_view uri);

std::string Base64(std::string_view data);
// Standard alphabet with padding; fails on anything else.
struct Base64DecodeResult {
  std::string data;
  bool ok = false;
};
Base64DecodeResult DecodeBase64(std::string_view text);

}  // namespace rtsp
