/*
 * Parses and writes WWW-Authenticate challenges. ParseAuthenticateHeader() splits off the scheme,
 * then ForEachParam() scans the rest from left to right and hands each key and value to a callback
 * that fills the matching field. WriteAuthenticateHeader() goes the other way, with Quote() adding
 * the escapes that ForEachParam() takes out.
 */
#include "platform/rtsp/authenticate_header.h"

#include "platform/rtsp/header_util.h"

namespace rtsp {
namespace {

// Reads the auth-params of a challenge: key=token or key="quoted",
// separated by commas.
base::Error ForEachParam(std::string_view s, auto&& fn) {
  // The scan position: a round leaves it just behind a quoted value or on the comma after a token,
  // and the next round skips separators from there. Empty input gives no call and no error.
  size_t i = 0;
  while (true) {
    while (i < s.size() && (IsBlankChar(s[i]) || s[i] == ',')) ++i;
    if (i == s.size()) return {};
    size_t eq = s.find('=', i);
    if (eq == std::string_view::npos)
      return base::Error::New("invalid WWW-Authenticate header: parameter without value");
    std::string_view key = TrimBlanks(s.substr(i, eq - i));
    i = eq + 1;
    while (i < s.size() && IsBlankChar(s[i])) ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        // A backslash makes the next character literal, so "a\"b" yields a"b and the escaped quote
        // does not end the value.
        if (c == '\\' && i < s.size()) {
          value.push_back(s[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return base::Error::New("invalid WWW-Authenticate header: unterminated quoted string");
    } else {
      // A token runs to the next comma or the end. A comma inside quotes is consumed above, so
      // realm="a,b" stays one value.
      size_t end = s.find(',', i);
      if (end == std::string_view::npos) end = s.size();
      value = std::string(TrimBlanks(s.substr(i, end - i)));
      i = end;
    }
    fn(key, std::move(value));
  }
}

}  // namespace

AuthenticateHeaderResult ParseAuthenticateHeader(std::string_view value) {
  AuthenticateHeaderResult out;
  value = TrimBlanks(value);
  // Without a space sp is npos and the whole value is the scheme: a bare "Basic" parses with no
  // parameters.
  size_t sp = value.find(' ');
  std::string_view scheme = value.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : value.substr(sp + 1);
  if (EqualFold(scheme, "Basic")) {
    out.header.scheme = AuthenticateHeader::Scheme::kBasic;
  } else if (EqualFold(scheme, "Digest")) {
    out.header.scheme = AuthenticateHeader::Scheme::kDigest;
  } else {
    out.err = base::Error::Format("invalid WWW-Authenticate header: unsupported scheme '{}'", scheme);
    return out;
  }
  auto& h = out.header;
  // Unknown keys are ignored and a repeated key overwrites the earlier value. Fields set before an
  // error stay filled, so err has to be checked first.
  out.err = ForEachParam(rest, [&](std::string_view key, std::string v) {
    if (EqualFold(key, "realm")) {
      h.realm = std::move(v);
    } else if (EqualFold(key, "nonce")) {
      h.nonce = std::move(v);
    } else if (EqualFold(key, "opaque")) {
      h.opaque = std::move(v);
    } else if (EqualFold(key, "algorithm")) {
      h.algorithm = std::move(v);
    } else if (EqualFold(key, "qop")) {
      h.qop = std::move(v);
    } else if (EqualFold(key, "stale")) {
      h.stale = EqualFold(v, "true");
    }
  });
  // An empty nonce="" is refused like a missing one.
  if (!out.err && h.scheme == AuthenticateHeader::Scheme::kDigest && h.nonce.empty()) {
    out.err = base::Error::New("invalid WWW-Authenticate header: Digest without nonce");
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string WriteAuthenticateHeader(const AuthenticateHeader& h) {
  std::string out = h.scheme == AuthenticateHeader::Scheme::kDigest ? "Digest " : "Basic ";
  out += "realm=" + Quote(h.realm);
  if (h.scheme == AuthenticateHeader::Scheme::kDigest) {
    out += ", nonce=" + Quote(h.nonce);
    if (!h.opaque.empty()) out += ", opaque=" + Quote(h.opaque);
    if (!h.algorithm.empty()) out += ", algorithm=" + h.algorithm;
    if (!h.qop.empty()) out += ", qop=" + Quote(h.qop);
    if (h.stale) out += ", stale=TRUE";
  }
  return out;
}

}  // namespace rtsp
