#include "platform/url/url.h"

#include <arpa/inet.h>

#include <cstdint>
#include <optional>

#include "platform/base/quote.h"

namespace url {
namespace {

using base::Quote;

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986 section 2.3 and 2.2.
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// True when every "%" of s starts a two-digit hex escape.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Percent-decodes s; nullopt on a malformed escape.
std::optional<std::string> Unescape(std::string_view s) {
  if (!ValidEscapes(s)) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

// User information on output: everything but unreserved characters and
// sub-delimiters is escaped; a password may keep its ":".
std::string EscapeUserinfoPart(std::string_view s, bool allow_colon) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsUnreserved(c) || IsSubDelim(c) || (allow_colon && c == ':')) {
      out.push_back(c);
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Path and query on output: kept as written, except for the bytes that
// cannot appear in a request line or a URI at all (blank, non-ASCII and
// the characters RFC 3986 excludes), which are escaped.
std::string EscapeForWire(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = IsUnreserved(ch) || IsSubDelim(ch) || ch == ':' || ch == '@' || ch == '/' || ch == '?' || ch == '%' ||
                ch == '[' || ch == ']';
    if (keep) {
      out.push_back(ch);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// The length of a scheme (RFC 3986 section 3.1) at the start of text that
// is followed by ":", or 0 when text does not start with one.
size_t SchemeLength(std::string_view text) {
  if (text.empty() || !IsAlpha(text[0])) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string MaskUnparsed(std::string_view text);
std::string MaskQuery(std::string_view text, bool at_parameter);

base::Error ParseError(std::string_view text, std::string_view reason) {
  return base::Error::Format("parse {}: {}", Quote(MaskQuery(MaskUnparsed(text), false)), reason);
}

// Characters allowed in user information as written: RFC 3986's userinfo
// plus "@", since cameras' passwords often hold an unescaped "@" and the
// host starts after the last one.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':' && c != '%' && c != '@') return false;
  }
  return true;
}

bool ValidPort(std::string_view port) {
  if (port.size() > 5) return false;
  uint32_t value = 0;
  for (char c : port) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value <= 65535;
}

// Checks host[:port] (RFC 3986 section 3.2.2 and 3.2.3, RFC 6874 zones);
// returns the reason when it is refused.
std::optional<std::string_view> CheckHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  bool has_port = false;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view literal = host.substr(1, close - 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return "invalid character after ']' in host";
      has_port = true;
      port = after.substr(1);
    }
    std::string_view address = literal;
    size_t zone = literal.find("%25");
    if (zone != std::string_view::npos) {
      address = literal.substr(0, zone);
      std::string_view zone_id = literal.substr(zone + 3);
      if (zone_id.empty() || !ValidEscapes(zone_id)) return "invalid IPv6 zone in host";
      for (char c : zone_id) {
        if (!IsUnreserved(c) && c != '%') return "invalid IPv6 zone in host";
      }
    }
    std::string address_text(address);
    in6_addr parsed{};
    if (inet_pton(AF_INET6, address_text.c_str(), &parsed) != 1) return "invalid IPv6 address in host";
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      has_port = true;
    }
    if (name.empty()) return "missing host";
    for (char c : name) {
      if (!IsUnreserved(c) && !IsSubDelim(c) && c != '%') return "invalid character in host name";
    }
    if (!ValidEscapes(name)) return "invalid URL escape in host";
  }
  // "host:" with an empty port is allowed (RFC 3986 section 3.2.3); the
  // default port applies.
  if (has_port && !port.empty() && !ValidPort(port)) return "invalid port after host";
  return std::nullopt;
}

// The position of the port's ":" within a host[:port] text, or npos when
// there is no port.
size_t PortColon(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':') {
      return std::string_view::npos;
    }
    return close + 1;
  }
  return host.rfind(':');
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  size_t colon = PortColon(h);
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto decoded = Unescape(h);
  return decoded ? *decoded : std::string(h);
}

std::string URL::Port() const {
  size_t colon = PortColon(host);
  if (colon == std::string::npos) return "";
  return host.substr(colon + 1);
}

namespace {

// Query parameter names that carry credentials, as camera URLs write
// them ("?user=admin&password=...", "?token=..."), also as the end of a
// longer name ("access_token", "api-key").
bool IsCredentialName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"password", "pass", "pwd", "passwd", "token", "key", "auth"};
  const std::string lower = Lower(name);
  std::string_view n = lower;
  for (std::string_view word : kNames) {
    if (n == word) return true;
    if (n.size() > word.size() && n.substr(n.size() - word.size()) == word) {
      char before = n[n.size() - word.size() - 1];
      if (before == '_' || before == '-' || before == '.') return true;
    }
  }
  return false;
}

bool EndsQueryValue(char c) {
  auto u = static_cast<unsigned char>(c);
  return c == '&' || c == ';' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || u <= 0x20 || u == 0x7F;
}

// text with the value of every credential parameter replaced by the mask.
// A parameter starts after "?", "&" or ";", or at the start of text when
// at_parameter is true (text is a query).
std::string MaskQuery(std::string_view text, bool at_parameter) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!at_parameter) {
      char c = text[i++];
      out.push_back(c);
      at_parameter = c == '?' || c == '&' || c == ';';
      continue;
    }
    at_parameter = false;
    size_t end = i;
    while (end < text.size() && text[end] != '=' && !EndsQueryValue(text[end]) && text[end] != '?') ++end;
    if (end == text.size() || text[end] != '=' || !IsCredentialName(text.substr(i, end - i))) continue;
    out.append(text.substr(i, end + 1 - i));
    i = end + 1;
    while (i < text.size() && !EndsQueryValue(text[i])) ++i;
    out += kPasswordMask;
  }
  return out;
}

std::string Compose(const URL& u, bool with_userinfo, bool mask_password) {
  std::string out = u.scheme;
  out += "://";
  if (with_userinfo && u.has_user) {
    out += EscapeUserinfoPart(u.user, false);
    if (u.has_password) {
      out.push_back(':');
      out += mask_password ? std::string(kPasswordMask) : EscapeUserinfoPart(u.password, true);
    }
    out.push_back('@');
  }
  out += u.host;
  if (!u.path.empty() && u.path[0] != '/') out.push_back('/');
  out += EscapeForWire(u.path);
  if (u.force_query || !u.raw_query.empty()) {
    out.push_back('?');
    out += mask_password ? MaskQuery(EscapeForWire(u.raw_query), true) : EscapeForWire(u.raw_query);
  }
  return out;
}

}  // namespace

std::string URL::String() const { return Compose(*this, true, false); }
std::string URL::RequestString() const { return Compose(*this, false, false); }
std::string URL::Redacted() const { return Compose(*this, true, true); }

ParseResult Parse(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return {{}, ParseError(text, "invalid control character in URL")};
  }
  size_t scheme_len = SchemeLength(text);
  if (scheme_len == 0) return {{}, ParseError(text, "missing protocol scheme")};
  URL u;
  u.scheme = Lower(text.substr(0, scheme_len));
  if (u.scheme != "rtsp" && u.scheme != "rtsps") {
    return {{}, ParseError(text, "unsupported scheme " + Quote(u.scheme))};
  }
  std::string_view rest = text.substr(scheme_len + 1);
  if (rest.find('#') != std::string_view::npos) {
    return {{}, ParseError(text, "URL with a fragment is not supported")};
  }
  if (rest.substr(0, 2) != "//") {
    if (rest.empty() || rest[0] == '/') return {{}, ParseError(text, "missing host")};
    return {{}, ParseError(text, "URL with opaque data is not supported")};
  }
  rest.remove_prefix(2);

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    u.path = std::string(rest.substr(slash));
  }
  if (!ValidEscapes(u.path)) return {{}, ParseError(text, "invalid URL escape in path")};

  std::string_view host = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host = authority.substr(at + 1);
    if (!ValidUserinfo(userinfo)) return {{}, ParseError(text, "invalid character in user information")};
    std::string_view user = userinfo;
    std::string_view password;
    size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      password = userinfo.substr(colon + 1);
      u.has_password = true;
    }
    auto decoded_user = Unescape(user);
    auto decoded_password = Unescape(password);
    if (!decoded_user || !decoded_password) {
      return {{}, ParseError(text, "invalid URL escape in user information")};
    }
    u.has_user = true;
    u.user = std::move(*decoded_user);
    u.password = std::move(*decoded_password);
  }
  if (auto reason = CheckHost(host)) return {{}, ParseError(text, *reason)};
  u.host = std::string(host);
  return {std::move(u), base::Error()};
}

namespace {

// text, which is not a URL, with whatever may be a password masked, erring
// on the side of masking too much.
std::string MaskUnparsed(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  if (size_t n = SchemeLength(text); n > 0) {
    out.append(text.substr(0, n + 1));
    rest = text.substr(n + 1);
  }
  bool hierarchical = rest.substr(0, 2) == "//";
  if (hierarchical) {
    out += "//";
    rest.remove_prefix(2);
  }
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    size_t colon = userinfo.find(':');
    if (!hierarchical) {
      // "user:password@host" without "//" reads as scheme "user" and
      // opaque data "password@host": the whole user information may be
      // secret.
      out += kPasswordMask;
    } else if (colon != std::string_view::npos) {
      out.append(userinfo.substr(0, colon + 1));
      out += kPasswordMask;
    } else {
      out.append(userinfo);
    }
    out.append(rest.substr(at));
    return out;
  }
  // No "@": "rtsp://admin:secret/stream" (the host forgotten) would show
  // the password as a port; mask a port that is not one.
  size_t end = rest.find('/');
  std::string_view authority = rest.substr(0, end);
  size_t colon = PortColon(authority);
  if (hierarchical && colon != std::string_view::npos && !ValidPort(authority.substr(colon + 1))) {
    size_t first = authority.find(':');
    if (!authority.empty() && authority[0] == '[') first = colon;
    out.append(authority.substr(0, first + 1));
    out += kPasswordMask;
    if (end != std::string_view::npos) out.append(rest.substr(end));
    return out;
  }
  out.append(rest);
  return out;
}

}  // namespace

std::string RedactText(std::string_view text) {
  if (auto [u, err] = Parse(text); !err) return u.Redacted();
  return MaskQuery(MaskUnparsed(text), false);
}

std::string RedactQuery(std::string_view text) { return MaskQuery(text, false); }

}  // namespace url
