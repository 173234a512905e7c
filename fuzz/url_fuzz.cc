// URLs from the camera list and from a camera's redirects and control
// attributes.
//
// Input: the URL text. When it holds a NUL byte, the text before it is
// also tried as the password of "rtsp://user:<password>@<text after>", so
// that every error text and every redacted form can be searched for it.
//
// Invariants:
//  - String() parses back to the same scheme, credentials and host, and
//    is a fixed point: printing the parsed form again gives the same text;
//  - RequestString() and Redacted() carry no password: they are the
//    URL's text without user information, and with the password and the
//    query's credentials masked (masking the query again changes
//    nothing);
//  - no error text and no RedactText() result holds the password.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/url/url.h"

namespace {

void CheckParsed(const url::URL& u) {
  KV_FUZZ_CHECK(u.scheme == "rtsp" || u.scheme == "rtsps");
  KV_FUZZ_CHECK(!u.host.empty());
  KV_FUZZ_CHECK(u.has_user || !u.has_password);

  const std::string full = u.String();
  auto [again, err] = url::Parse(full);
  KV_FUZZ_CHECK_MSG(!err, "String() does not parse back: " + full);
  KV_FUZZ_CHECK(again.scheme == u.scheme);
  KV_FUZZ_CHECK(again.has_user == u.has_user);
  KV_FUZZ_CHECK(again.has_password == u.has_password);
  KV_FUZZ_CHECK_MSG(again.user == u.user, "user changed through String(): " + full);
  KV_FUZZ_CHECK_MSG(again.password == u.password, "password changed through String()");
  KV_FUZZ_CHECK(again.host == u.host);
  KV_FUZZ_CHECK(again.Hostname() == u.Hostname());
  KV_FUZZ_CHECK(again.Port() == u.Port());
  KV_FUZZ_CHECK_MSG(again.String() == full, "String() is not stable: " + full + " -> " + again.String());

  // The request form is the URL without its user information.
  url::URL anonymous = u;
  anonymous.has_user = anonymous.has_password = false;
  anonymous.user.clear();
  anonymous.password.clear();
  KV_FUZZ_CHECK(u.RequestString() == anonymous.String());
  auto [request, request_err] = url::Parse(u.RequestString());
  KV_FUZZ_CHECK(!request_err);
  KV_FUZZ_CHECK(!request.has_user && !request.has_password);

  // The log form is the URL with the password and the credentials of the
  // query replaced by the mask.
  url::URL masked = u;
  if (masked.has_password) masked.password = std::string(url::kPasswordMask);
  masked.raw_query = url::RedactQuery("?" + url::Parse(masked.String()).url.raw_query).substr(1);
  KV_FUZZ_CHECK_MSG(u.Redacted() == masked.String(), u.Redacted() + " != " + masked.String());
  // Masked once, the query has nothing left to mask. (Only the query: a
  // path may hold ";name=value" pieces that RedactQuery would take for
  // parameters of a query.)
  const std::string masked_query = url::Parse(u.Redacted()).url.raw_query;
  KV_FUZZ_CHECK(url::RedactQuery("?" + masked_query) == "?" + masked_query);
  KV_FUZZ_CHECK(url::RedactText(full) == u.Redacted());
}

// The password must not show in anything meant for a log line.
void CheckSecret(std::string_view secret, std::string_view rest, std::string_view text) {
  // Too short a password could stand in the text by chance ("a"), one that
  // the rest of the text repeats proves nothing, and one without a digit
  // could be a piece of the fixed words of an error or of the mask.
  if (secret.size() < 4 || text.find(secret) != text.rfind(secret)) return;
  if (secret.find_first_of("0123456789") == std::string_view::npos) return;
  // A password with an "x" can be spelt by the mask and what stands
  // around it ("r:xxxxx@1").
  if (secret.find('x') != std::string_view::npos) return;
  // Nor with a '"', which the error text's own quotes around the URL give.
  if (secret.find('"') != std::string_view::npos) return;
  // Error texts quote the URL with control characters written as "\x1f",
  // and printed URLs escape bytes as "%E4": new digits that could spell
  // the password out of the rest of the text.
  for (char c : rest) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '\\' || c == '%' || c == '"') return;
  }
  auto [u, err] = url::Parse(text);
  if (err) {
    KV_FUZZ_CHECK_MSG(err.Text().find(secret) == std::string::npos, "password in error text: " + err.Text());
  } else if (u.password.find(secret) != std::string::npos) {
    KV_FUZZ_CHECK(u.Redacted().find(secret) == std::string::npos);
    KV_FUZZ_CHECK(u.RequestString().find(secret) == std::string::npos);
  } else {
    // The text read as something else, such as "rtsp://user:1234/path@...",
    // a host, a port and a path.
    return;
  }
  KV_FUZZ_CHECK_MSG(url::RedactText(text).find(secret) == std::string::npos,
                    "password in RedactText: " + url::RedactText(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto [u, err] = url::Parse(input);
  if (!err) CheckParsed(u);
  (void)url::RedactText(input);

  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    const std::string_view secret = input.substr(0, nul);
    const std::string text = "rtsp://user:" + std::string(secret) + "@" + std::string(input.substr(nul + 1));
    auto [v, v_err] = url::Parse(text);
    if (!v_err) CheckParsed(v);
    CheckSecret(secret, input.substr(nul + 1), text);
  }
  return 0;
}
