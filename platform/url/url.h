#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace url {

// An rtsp:// or rtsps:// URL (RFC 3986 syntax, RFC 2326 and RFC 7826
// schemes):
//
//   rtsp://user:password@host:port/path?query
//
// The fields are public so that the client can derive the URLs it needs
// (base URL, control URLs, redirects) from a parsed one.
struct URL {
  std::string scheme;         // "rtsp" or "rtsps", always lower case
  std::string user;           // percent-decoded
  std::string password;       // percent-decoded; meaningful when has_password
  bool has_user = false;      // the URL has user information ("user@" or "@")
  bool has_password = false;  // the user information has a ":password" part
  std::string host;           // host[:port] as written, IPv6 literals in brackets
  std::string path;           // as written, percent escapes kept; may be empty
  std::string raw_query;      // the text after "?", as written
  bool force_query = false;   // a "?" is written even when raw_query is empty

  // The host without brackets and port; percent escapes (such as the "%25"
  // before an IPv6 zone) decoded.
  std::string Hostname() const;
  // The port digits, empty when the URL names none.
  std::string Port() const;

  // The full URL, credentials included. For the client's own use only:
  // never log it.
  std::string String() const;
  // The URL without user name and password: the form that goes into
  // request lines and into the Digest uri.
  std::string RequestString() const;
  // The URL with the password and the values of query parameters that
  // carry credentials (password, pass, pwd, passwd, token, key, auth, also
  // ending a name as in "access_token") replaced by "xxxxx", for log lines.
  std::string Redacted() const;
};

// The mask that stands for a password in Redacted() and in error texts.
inline constexpr std::string_view kPasswordMask = "xxxxx";

struct ParseResult {
  URL url;
  base::Error err;
};

// Parses an rtsp:// or rtsps:// URL. Any other scheme, a fragment, opaque
// data ("rtsp:foo"), a missing host, a bad port, a bad percent escape or a
// control character is refused. Error texts quote the URL with its
// password masked.
ParseResult Parse(std::string_view text);

// text with the password of anything that looks like user information
// replaced by the mask, also when text is not a valid URL. Used for error
// texts and for log lines of URLs that were not parsed.
std::string RedactText(std::string_view text);

// text with the value of every query parameter that carries credentials
// (as in Redacted) masked: a name after "?", "&" or ";", then "=" and the
// value. For texts that hold a piece of a URL, such as a camera id cut
// from one ("live?token=..."), and for pages that may quote URLs.
std::string RedactQuery(std::string_view text);

}  // namespace url
