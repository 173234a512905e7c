#include "platform/diag/redact.h"

#include "platform/url/url.h"

namespace diag {
namespace {

// Characters that end a word in served text. '/' splits "rtsp://a:b@h/p"
// into "rtsp:", "", "a:b@h" and "p", so a URL and the bare user
// information of a camera id are handled alike.
bool EndsWord(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '"':
    case '\'':
    case '/':
    case '<':
    case '>':
    case ',':
    case ';':
    case '(':
    case ')':
    case '\0':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string RedactPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (EndsWord(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i;
    while (end < text.size() && !EndsWord(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    // A password may itself hold '@' or ':' when a camera's URL carries
    // it unescaped; the host starts after the last '@'.
    size_t at = word.rfind('@');
    size_t colon = at == std::string_view::npos ? std::string_view::npos : word.find(':');
    if (colon != std::string_view::npos && colon < at) {
      out.append(word.substr(0, colon + 1));
      out.append("***");
      out.append(word.substr(at));
    } else {
      out.append(word);
    }
    i = end;
  }
  // Cameras that take their credentials in the query ("?password=...").
  return url::RedactQuery(out);
}

}  // namespace diag
