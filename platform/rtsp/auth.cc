/*
 * Turns the challenges of a 401 answer and a user's credentials into Authorization values.
 * Create() parses each challenge, keeps the one with the highest rank and stores its realm and
 * nonce next to the user and password. Header() then works from these alone and changes nothing,
 * so one Authorizer can serve request after request. A Digest value has to be made anew for each
 * method and URI, as both go into the hash.
 */
#include "platform/rtsp/auth.h"

#include <openssl/evp.h>

#include <memory>

#include "platform/rtsp/message.h"

namespace rtsp {

std::string HexDigest(DigestAlgorithm algorithm, std::string_view data) {
  const EVP_MD* md = algorithm == DigestAlgorithm::kSHA256 ? EVP_sha256() : EVP_md5();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // len is 16 for MD5 and 32 for SHA-256, so the text has 32 or 64 characters.
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string DigestResponse(DigestAlgorithm algorithm, std::string_view user, std::string_view realm,
                           std::string_view password, std::string_view nonce, std::string_view method,
                           std::string_view uri) {
  // The inner hashes enter the outer one as lower-case hex text, not as raw bytes.
  std::string ha1 = HexDigest(algorithm, std::string(user) + ":" + std::string(realm) + ":" + std::string(password));
  std::string ha2 = HexDigest(algorithm, std::string(method) + ":" + std::string(uri));
  return HexDigest(algorithm, ha1 + ":" + std::string(nonce) + ":" + ha2);
}

std::string Base64(std::string_view data) {
  // Four characters for every 3 bytes begun: 4 bytes give 4 * (6 / 3) = 8. EVP_EncodeBlock also
  // writes a NUL behind them, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Base64DecodeResult DecodeBase64(std::string_view text) {
  Base64DecodeResult out;
  if (text.size() % 4 != 0) return out;
  std::string buf(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return out;
  // EVP_DecodeBlock keeps the padding's zero bytes.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  // "TQ==" decodes to n = 3 with two padding signs, which leaves the 1 byte "M".
  buf.resize(static_cast<size_t>(n) - pad);
  out.data = std::move(buf);
  out.ok = true;
  return out;
}

Authorizer::Result Authorizer::Create(std::string_view user, std::string_view password,
                                      std::span<const std::string_view> www_authenticate) {
  Result out;
  // Below the rank of Basic, so that Basic can win when nothing better is offered; still -1 after
  // the loop means that no challenge was usable.
  int best = -1;
  for (std::string_view value : www_authenticate) {
    auto [h, err] = ParseAuthenticateHeader(value);
    if (err) continue;
    Method method;
    int rank;
    if (h.scheme == AuthenticateHeader::Scheme::kBasic) {
      method = Method::kBasic;
      rank = 0;
    } else if (h.algorithm.empty() || EqualFold(h.algorithm, "MD5")) {
      method = Method::kDigestMD5;
      rank = 1;
    } else if (EqualFold(h.algorithm, "SHA-256")) {
      method = Method::kDigestSHA256;
      rank = 2;
    } else {
      continue;
    }
    // On equal rank the earlier challenge stays.
    if (rank <= best) continue;
    best = rank;
    out.authorizer.method_ = method;
    out.authorizer.realm_ = h.realm;
    out.authorizer.nonce_ = h.nonce;
    // Remembered so that Header() names an algorithm only if the challenge did.
    out.authorizer.algorithm_named_ = !h.algorithm.empty();
  }
  if (best < 0) {
    out.err = base::Error::New("no supported authentication method in WWW-Authenticate headers");
    return out;
  }
  out.authorizer.user_ = std::string(user);
  out.authorizer.password_ = std::string(password);
  return out;
}

std::string Authorizer::Header(std::string_view method, std::string_view uri) const {
  if (method_ == Method::kBasic) return "Basic " + Base64(user_ + ":" + password_);
  DigestAlgorithm algorithm = method_ == Method::kDigestSHA256 ? DigestAlgorithm::kSHA256 : DigestAlgorithm::kMD5;
  std::string response = DigestResponse(algorithm, user_, realm_, password_, nonce_, method, uri);
  // Quoting escapes for the header only; the hash above took the unescaped values.
  std::string out = "Digest username=" + Quote(user_) + ", realm=" + Quote(realm_) + ", nonce=" + Quote(nonce_) +
                    ", uri=" + Quote(uri) + ", response=" + Quote(response);
  if (algorithm_named_)
    out += algorithm == DigestAlgorithm::kSHA256 ? ", algorithm=\"SHA-256\"" : ", algorithm=\"MD5\"";
  return out;
}

}  // namespace rtsp
