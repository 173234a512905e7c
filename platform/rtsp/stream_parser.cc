/*
 * Cuts a byte stream into interleaved frames, responses and requests. Unread bytes lie in buf_
 * between start_ and end_: Feed or Prepare with Commit moves end_, and handing out an item moves
 * start_. Next looks at the first byte to choose between a frame and a message; a message goes
 * through the search for its empty line, the parsing of its head and then the wait for its body,
 * and state kept between calls lets each stage resume when bytes run out. Frames are views into
 * buf_, while messages are copied out.
 */
#include "platform/rtsp/stream_parser.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace rtsp {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// RFC 2326 section 15: a token is any visible character but the separators.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    if (std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

// "RTSP/" 1*DIGIT "." 1*DIGIT
bool IsVersion(std::string_view s) {
  if (s.substr(0, 5) != "RTSP/") return false;
  s.remove_prefix(5);
  size_t dot = s.find('.');
  return dot != std::string_view::npos && IsDigits(s.substr(0, dot)) && IsDigits(s.substr(dot + 1));
}

}  // namespace

// The floor of 4 + 65535 is the largest possible frame with its prefix, so small message limits
// still leave room for one.
StreamParser::StreamParser(ParserLimits limits)
    : limits_(limits), max_buffer_(std::max<size_t>(limits.max_header_bytes + limits.max_body_bytes, 4 + 65535)) {}

void StreamParser::Feed(std::span<const uint8_t> data) {
  if (data.empty()) return;
  // The views point into buf_, which may be moved or reallocated below, so they are dropped first.
  frame_ = {};
  raw_ = {};
  if (start_ == end_) start_ = end_ = 0;
  if (buf_.size() - end_ < data.size()) {
    // Erasing also shortens the vector, so the room at the tail stays the same: with size 100,
    // start_ 60, end_ 90 and 20 new bytes, it leaves size 40 and end_ 30, and the resize then
    // makes it 50.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    end_ -= start_;
    start_ = 0;
    if (buf_.size() - end_ < data.size()) buf_.resize(end_ + data.size());
  }
  std::memcpy(buf_.data() + end_, data.data(), data.size());
  end_ += data.size();
}

void StreamParser::Feed(std::string_view data) {
  Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::span<uint8_t> StreamParser::Prepare(size_t min_room) {
  frame_ = {};
  raw_ = {};
  if (start_ == end_) start_ = end_ = 0;
  if (buf_.size() - end_ < min_room && start_ > 0) {
    // Unlike the erase in Feed, this keeps the vector's size, so the room at the tail grows by
    // start_ bytes, often without an allocation.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buf_.size() - end_ < min_room && buf_.size() < max_buffer_) {
    // Doubling keeps reallocations rare: a full request of 16384 bytes with 5000 still unread in a
    // 16384-byte buffer gives 32768. The result is capped at max_buffer_, so the room returned may
    // be under min_room.
    size_t want = std::max({buf_.size() * 2, end_ + min_room, size_t{16384}});
    buf_.resize(std::min(want, std::max(max_buffer_, end_)));
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

void StreamParser::Commit(size_t n) { end_ += std::min(n, buf_.size() - end_); }

// The argument at counts from start_; adding consumed_ turns it into a stream offset, so 15 bytes
// into a message that began at 120 reads as byte 135.
StreamParser::Kind StreamParser::Fail(size_t at, std::string_view why) {
  failed_ = true;
  error_ = base::Error::Format("invalid RTSP message at byte {}: {}", consumed_ + at, why);
  return Kind::kInvalid;
}

StreamParser::Kind StreamParser::Next() {
  if (failed_) return Kind::kInvalid;
  frame_ = {};
  raw_ = {};
  // This comes before any look at the first byte, because start_ still points at the parsed head
  // and its body may hold any bytes, '$' and line ends included.
  if (head_done_) return TakeBody();
  // Some cameras put an empty line between messages; RFC 2616 section 4.1
  // asks a reader to skip it.
  while (scanned_ == 0 && start_ < end_ && (buf_[start_] == '\r' || buf_[start_] == '\n')) {
    ++start_;
    ++consumed_;
  }
  size_t avail = end_ - start_;
  if (avail == 0) return Kind::kNeedMore;
  const uint8_t* p = buf_.data() + start_;
  if (p[0] == '$') {
    if (avail < 4) return Kind::kNeedMore;
    // The length is big-endian and excludes the four prefix bytes: 0x01 0x02 means 258 bytes of
    // data and 262 in total.
    size_t length = (size_t{p[2]} << 8) | p[3];
    if (avail < 4 + length) return Kind::kNeedMore;
    frame_channel_ = p[1];
    frame_ = {p + 4, length};
    start_ += 4 + length;
    consumed_ += 4 + length;
    return Kind::kFrame;
  }
  return ParseMessage();
}

StreamParser::Kind StreamParser::ParseMessage() {
  const uint8_t* p = buf_.data() + start_;
  size_t avail = end_ - start_;
  // The head ends at the first empty line, written as CRLF CRLF or, by
  // lenient peers, LF LF.
  size_t header_end = 0;
  // The search resumes at the first new byte but looks back up to two, so an empty line split
  // between reads is still found. It starts at 1 at the least because p[i - 1] is read.
  for (size_t i = std::max<size_t>(scanned_, 1); i < avail; ++i) {
    if (p[i] != '\n') continue;
    if (p[i - 1] == '\n' || (p[i - 1] == '\r' && i >= 2 && p[i - 2] == '\n')) {
      header_end = i + 1;
      break;
    }
  }
  if (header_end == 0) {
    scanned_ = avail;
    if (avail > limits_.max_header_bytes) return Fail(limits_.max_header_bytes, "header section too long");
    return Kind::kNeedMore;
  }
  // A long head that arrives complete fails with the same text and offset as one caught above
  // while still growing.
  if (header_end > limits_.max_header_bytes) return Fail(limits_.max_header_bytes, "header section too long");
  return ParseHead(header_end);
}

StreamParser::Kind StreamParser::ParseHead(size_t header_end) {
  const char* p = reinterpret_cast<const char*>(buf_.data() + start_);
  std::vector<Headers::Field> fields;
  std::vector<size_t> field_at;  // where each field's line starts
  std::string_view start_line;
  size_t start_line_at = 0;
  size_t line_at = 0;
  size_t count = 0;
  while (line_at < header_end) {
    // A line feed is certain to be found, since header_end lies just past one.
    size_t nl = std::string_view(p + line_at, header_end - line_at).find('\n');
    std::string_view line(p + line_at, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (size_t i = 0; i < line.size(); ++i) {
      auto u = static_cast<unsigned char>(line[i]);
      if ((u < 0x20 && u != '\t') || u == 0x7f) return Fail(line_at + i, "control character");
    }
    size_t this_line = line_at;
    line_at += nl + 1;
    if (this_line == 0) {
      start_line = line;
      continue;
    }
    if (line.empty()) break;
    if (IsBlank(line.front())) {
      // An obsolete folded continuation of the previous value.
      if (fields.empty()) return Fail(this_line, "continuation line without a header");
      auto& last = fields.back().second;
      std::string_view more = Trim(line);
      if (!last.empty() && !more.empty()) last.push_back(' ');
      last.append(more);
      continue;
    }
    size_t colon = line.find(':');
    // The token test also refuses an empty name and a blank before the colon, as in "CSeq : 1".
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Fail(this_line, "malformed header line");
    }
    if (++count > limits_.max_headers) return Fail(this_line, "too many headers");
    fields.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    field_at.push_back(this_line);
  }

  // Content-Length is judged on its whole value, continuation lines
  // included: "Content-Length: 9" folded onto " GMT" is "9 GMT", which
  // announces no length, rather than 9 bytes under a header that reads
  // otherwise.
  const std::string* content_length = nullptr;
  size_t content_length_at = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!EqualFold(fields[i].first, "Content-Length")) continue;
    // Repeats are allowed only with identical text; "5" and "05" conflict although the numbers are
    // equal.
    if (content_length != nullptr && *content_length != fields[i].second) {
      return Fail(field_at[i], "conflicting Content-Length headers");
    }
    content_length = &fields[i].second;
    content_length_at = field_at[i];
  }
  size_t body_length = 0;
  if (content_length != nullptr) {
    // Checking for one to ten digits first keeps std::stoull from throwing on text or overflow.
    if (!IsDigits(*content_length) || content_length->size() > 10) {
      return Fail(content_length_at, "invalid Content-Length");
    }
    uint64_t n = std::stoull(*content_length);
    if (n > limits_.max_body_bytes) return Fail(content_length_at, "body too long");
    body_length = static_cast<size_t>(n);
  }
  Headers headers;
  for (auto& [name, value] : fields) headers.Add(name, value);

  if (start_line.substr(0, 5) == "RTSP/") {
    // Status-Line = RTSP-Version SP Status-Code SP Reason-Phrase
    size_t sp = start_line.find(' ');
    if (sp == std::string_view::npos || !IsVersion(start_line.substr(0, sp))) {
      return Fail(start_line_at, "malformed status line");
    }
    std::string_view rest = start_line.substr(sp + 1);
    std::string_view code = rest.substr(0, 3);
    // The code needs three digits, the first not 0, then a space or the end: "200" alone passes
    // with an empty reason, "200OK" does not.
    if (code.size() != 3 || !IsDigits(code) || code[0] == '0' || (rest.size() > 3 && rest[3] != ' ')) {
      return Fail(start_line_at + sp + 1, "malformed status code");
    }
    response_.status_code = std::stoi(std::string(code));
    response_.status_message.assign(rest.size() > 4 ? rest.substr(4) : std::string_view());
    response_.headers = std::move(headers);
    response_.body.clear();
    head_is_response_ = true;
  } else {
    // Request-Line = Method SP Request-URI SP RTSP-Version
    size_t sp1 = start_line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : start_line.find(' ', sp1 + 1);
    // Equal positions here mean an empty URI. A URI containing a space fails too, as its tail
    // lands in the version.
    if (sp2 == std::string_view::npos || !IsToken(start_line.substr(0, sp1)) || sp2 == sp1 + 1 ||
        !IsVersion(start_line.substr(sp2 + 1))) {
      return Fail(start_line_at, "malformed request line");
    }
    request_.method.assign(start_line.substr(0, sp1));
    request_.url.assign(start_line.substr(sp1 + 1, sp2 - sp1 - 1));
    request_.headers = std::move(headers);
    request_.body.clear();
    head_is_response_ = false;
  }
  // start_ stays on the head until the body is complete. The lengths saved here are relative to
  // it, so they hold even when Feed or Prepare moves the bytes.
  head_done_ = true;
  head_end_ = header_end;
  body_length_ = body_length;
  return TakeBody();
}

StreamParser::Kind StreamParser::TakeBody() {
  size_t avail = end_ - start_;
  if (avail < head_end_ + body_length_) return Kind::kNeedMore;
  const char* body = reinterpret_cast<const char*>(buf_.data() + start_ + head_end_);
  (head_is_response_ ? response_.body : request_.body).assign(body, body_length_);
  size_t used = head_end_ + body_length_;
  raw_ = {buf_.data() + start_, used};
  start_ += used;
  consumed_ += used;
  // Both resets are needed before the next item: a stale scanned_ would start its search too late
  // and stop Next from skipping empty lines.
  scanned_ = 0;
  head_done_ = false;
  return head_is_response_ ? Kind::kResponse : Kind::kRequest;
}

}  // namespace rtsp
