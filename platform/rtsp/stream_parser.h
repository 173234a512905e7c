#pragma once

// The incremental reader of an RTSP connection. What a camera sends on its
// control connection is a mix of three things (RFC 2326 sections 6, 7 and
// 10.12): responses to our requests, requests of its own, and, once
// playing over TCP, interleaved binary frames:
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  '$' (0x24)   |    channel    |        length (bytes)         |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                      data (length bytes)                      |
//
// The parser is fed bytes as they arrive and hands out one item at a time;
// how the bytes were split between reads never changes what comes out.
// Every size is bounded, so a peer cannot make it hold more than
// Limits::max_buffer bytes. It does no I/O.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/rtsp/message.h"

namespace rtsp {

struct ParserLimits {
  size_t max_header_bytes = 64 * 1024;  // start line and headers together
  size_t max_headers = 128;
  size_t max_body_bytes = 1024 * 1024;  // Content-Length
};

class StreamParser {
 public:
  enum class Kind {
    kNeedMore,  // no complete item yet: feed more bytes
    kResponse,  // response() holds it
    kRequest,   // request() holds it
    kFrame,     // frame_channel() and frame() hold it
    kInvalid,   // error() tells why and where; the stream cannot go on
  };

  explicit StreamParser(ParserLimits limits = {});

  // Copies data in. The buffer grows as needed; a reader that must bound
  // its memory reads through Prepare and Commit and calls Next until
  // kNeedMore before reading again, which keeps it within max_buffer().
  void Feed(std::span<const uint8_t> data);
  void Feed(std::string_view data);
  // Zero-copy feeding: room for at least min_room bytes at the end of the
  // buffer (less when the limit leaves less), to be filled and then
  // committed. Invalidates frame().
  std::span<uint8_t> Prepare(size_t min_room);
  void Commit(size_t n);

  // The next item. Once kInvalid, always kInvalid.
  Kind Next();

  const Response& response() const { return response_; }
  const Request& request() const { return request_; }
  uint8_t frame_channel() const { return frame_channel_; }
  // The frame's data, valid until the next call of Next, Feed or Prepare.
  std::span<const uint8_t> frame() const { return frame_; }
  // The bytes of the last response or request as they arrived, valid as
  // long as frame().
  std::span<const uint8_t> raw() const { return raw_; }
  // "invalid RTSP message at byte N: why", N counted from the first byte
  // ever fed.
  const base::Error& error() const { return error_; }

  // Bytes fed and not yet handed out.
  size_t buffered() const { return end_ - start_; }
  size_t max_buffer() const { return max_buffer_; }

 private:
  Kind Fail(size_t at, std::string_view why);
  Kind ParseMessage();
  Kind ParseHead(size_t header_end);
  Kind TakeBody();

  ParserLimits limits_;
  size_t max_buffer_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  uint64_t consumed_ = 0;  // stream offset of buf_[start_]
  size_t scanned_ = 0;     // bytes after start_ already searched for the header end
  // A message whose head is parsed and whose body is still arriving.
  bool head_done_ = false;
  bool head_is_response_ = false;
  size_t head_end_ = 0;
  size_t body_length_ = 0;

  Response response_;
  Request request_;
  uint8_t frame_channel_ = 0;
  std::span<const uint8_t> frame_;
  std::span<const uint8_t> raw_;
  base::Error error_;
  bool failed_ = false;
};

}  // namespace rtsp
