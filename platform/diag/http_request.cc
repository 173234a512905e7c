/*
 * Turns a connection's bytes into one HttpRequest, however they are cut up. Feed gathers a head
 * line in line_ and hands it to HeadLine, or to EndOfHead at the blank line, which decides whether
 * a body follows. status_ stays kNeedMore until the request is whole or Fail records the answer to
 * give; after that Feed ignores further bytes. The query is stored still encoded, and Param
 * decodes it at each lookup.
 */
#include "platform/diag/http_request.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace diag {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a '%' that starts no escape stays as it is.
std::string PercentDecode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text. For "%41" i + 2 is 2, below the size 3, and the byte
    // is 4 * 16 + 1 = 65, an 'A'; a trailing "%4" is copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // An escaped plus, %2B, was already taken above and so stays a plus even where '+' means a
    // blank.
    out.push_back(plus_is_blank && c == '+' ? ' ' : c);
  }
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// RFC 9110 section 5.6.2: the characters of a method or a header name.
bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::string HttpRequest::Param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    // Decoding comes after the split, so an encoded %26 or %3D inside a name or value is not taken
    // for a separator. A name without '=' gives an empty text, which the caller cannot tell from
    // an absent one.
    if (PercentDecode(pair.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
  }
  return {};
}

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

RequestReader::Status RequestReader::Fail(int status, std::string why) {
  status_ = Status::kInvalid;
  error_status_ = status;
  error_ = std::move(why);
  return status_;
}

bool RequestReader::TakeContinue() {
  bool due = continue_due_;
  continue_due_ = false;
  return due;
}

RequestReader::Status RequestReader::Feed(std::string_view bytes) {
  while (status_ == Status::kNeedMore && !bytes.empty()) {
    if (in_body_) {
      // Takes no more than the body still lacks: with a length of 10 and 7 bytes held, 3 of 5 new
      // bytes are appended, and the other 2 are dropped as the loop ends.
      size_t n = std::min(bytes.size(), body_length_ - req_.body.size());
      req_.body.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (req_.body.size() == body_length_) status_ = Status::kDone;
      continue;
    }
    size_t nl = bytes.find('\n');
    size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
    // Checked before the append, so line_ cannot grow past kMaxHead even when no newline ever
    // comes. Line ends and leading blank lines count too.
    if (head_bytes_ + take > kMaxHead) return Fail(431, "request head too large");
    head_bytes_ += take;
    line_.append(bytes.substr(0, nl == std::string_view::npos ? take : nl));
    bytes.remove_prefix(take);
    if (nl == std::string_view::npos) break;
    std::string line = std::move(line_);
    // A moved-from string has no specified content, so it is emptied for the next line.
    line_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() && !have_request_line_) continue;  // blank lines before a request are allowed
    Status s = line.empty() ? EndOfHead() : HeadLine(line);
    if (s == Status::kInvalid) return s;
  }
  return status_;
}

RequestReader::Status RequestReader::HeadLine(std::string_view line) {
  if (!have_request_line_) {
    have_request_line_ = true;
    size_t sp1 = line.find(' ');
    // Exactly two spaces may split the line: "GET /a HTTP/1.1" passes, while a doubled blank makes
    // a third space and is refused with 400.
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
      return Fail(400, "malformed request line");
    }
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!IsToken(method)) return Fail(400, "malformed method");
    if (version.rfind("HTTP/", 0) != 0) return Fail(400, "malformed protocol version");
    if (version != "HTTP/1.0" && version != "HTTP/1.1") return Fail(505, "only HTTP/1.0 and HTTP/1.1 are served");
    // The absolute form ("http://127.0.0.1:6060/metrics") as a proxy sends it.
    if (target.rfind("http://", 0) == 0) {
      size_t slash = target.find('/', 7);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (target.empty() || target.front() != '/') return Fail(400, "malformed request target");
    // The target is split before the path is decoded, so an encoded %3F stays part of the path.
    size_t q = target.find('?');
    req_.method = method;
    req_.path = PercentDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) req_.query = target.substr(q + 1);
    return status_;
  }
  // A folded line continues the header before it; RFC 9112 lets a server
  // refuse it, and nothing that asks us for a page folds.
  if (line.front() == ' ' || line.front() == '\t') return Fail(400, "folded header line");
  size_t colon = line.find(':');
  // The name is tested untrimmed, so a blank between name and colon is refused, as is an empty
  // name.
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return Fail(400, "malformed header line");
  req_.headers.emplace_back(Lower(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  return status_;
}

RequestReader::Status RequestReader::EndOfHead() {
  // Only Content-Length tells Feed where a body ends, so a coded body could not be delimited.
  if (req_.Header("transfer-encoding") != nullptr) return Fail(501, "transfer codings are not served");
  bool have_length = false;
  for (const auto& [name, value] : req_.headers) {
    if (name != "content-length") continue;
    size_t n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The number must fill the whole value: "12a" gives 400, and a number too large for size_t
    // gives 413, like a body over the limit.
    if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) {
      return Fail(ec == std::errc::result_out_of_range ? 413 : 400, "malformed Content-Length");
    }
    // Repeated headers pass when they agree, so 5 and 5 is a length of 5, but 5 and 6 is refused.
    if (have_length && n != body_length_) return Fail(400, "conflicting Content-Length");
    have_length = true;
    body_length_ = n;
  }
  // Must come before the reserve below, which would otherwise allocate whatever size the client
  // announces.
  if (body_length_ > kMaxBody) return Fail(413, "request body too large");
  if (body_length_ == 0) {
    status_ = Status::kDone;
    return status_;
  }
  in_body_ = true;
  req_.body.reserve(body_length_);
  const std::string* expect = req_.Header("expect");
  continue_due_ = expect != nullptr && Lower(*expect) == "100-continue";
  return status_;
}

}  // namespace diag
