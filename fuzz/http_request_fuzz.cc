// What a client of the diagnostics listener sends, read by
// diag::RequestReader.
//
// Input: the bytes of one connection. The cut points between reads are
// derived from the input.
//
// Invariants:
//  - fed in pieces, the reader ends as it ends when fed the whole input at
//    once: the same status, the same request or the same refusal;
//  - a read request's body is the Content-Length it announced, taken from
//    the input;
//  - a refusal has one of the statuses the listener answers with;
//  - once done or refused, more bytes change nothing;
//  - its query parameters can be asked for by any name.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/splits.h"
#include "platform/diag/http_request.h"

namespace {

using Reader = diag::RequestReader;

bool Same(const diag::HttpRequest& a, const diag::HttpRequest& b) {
  return a.method == b.method && a.path == b.path && a.query == b.query && a.headers == b.headers && a.body == b.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  Reader whole;
  const Reader::Status whole_status = whole.Feed(input);

  Reader pieces;
  Reader::Status status = Reader::Status::kNeedMore;
  kvfuzz::Random random(kvfuzz::Hash({data, size}));
  size_t at = 0;
  for (size_t n : kvfuzz::Pieces(size, random)) {
    Reader::Status s = pieces.Feed(input.substr(at, n));
    if (status != Reader::Status::kNeedMore) KV_FUZZ_CHECK(s == status);  // settled stays settled
    status = s;
    at += n;
  }
  KV_FUZZ_CHECK_MSG(status == whole_status, "pieces and whole disagree");

  if (status == Reader::Status::kDone) {
    const diag::HttpRequest& req = pieces.request();
    KV_FUZZ_CHECK(Same(req, whole.request()));
    KV_FUZZ_CHECK(!req.method.empty());
    KV_FUZZ_CHECK(req.body.size() <= Reader::kMaxBody);
    size_t length = 0;
    if (const std::string* cl = req.Header("content-length")) length = std::stoull(*cl);
    KV_FUZZ_CHECK(req.body.size() == length);
    // The body is the input's bytes, after at least a request line.
    if (!req.body.empty()) KV_FUZZ_CHECK(input.find(req.body, req.method.size() + 2) != std::string_view::npos);
    (void)req.Param(req.method);
    (void)req.Param(std::string_view(input.data(), std::min<size_t>(size, 8)));
  } else if (status == Reader::Status::kInvalid) {
    const int s = pieces.error_status();
    KV_FUZZ_CHECK(s == 400 || s == 413 || s == 431 || s == 501 || s == 505);
    KV_FUZZ_CHECK(s == whole.error_status());
    KV_FUZZ_CHECK(!pieces.error().empty());
  }
  if (status != Reader::Status::kNeedMore) KV_FUZZ_CHECK(whole.Feed("GET / HTTP/1.1\r\n\r\n") == status);
  return 0;
}
