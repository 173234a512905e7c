// What a camera sends on its control connection: responses, requests of
// its own and interleaved frames, read by rtsp::StreamParser.
//
// Input: the bytes of the connection. The cut points between reads, the
// way of feeding (Feed, or Prepare and Commit as the client reads) and
// sometimes small limits are derived from the input.
//
// Invariants:
//  - fed in pieces, the parser hands out exactly what it hands out when
//    fed the whole input at once, and keeps the same bytes buffered;
//  - no byte is lost or invented: a frame's data and a message's body are
//    the input bytes right before the point the parser has consumed to,
//    and that point only moves forward;
//  - a message carries the body its Content-Length announces;
//  - a message written out with rtsp::Write reads back the same;
//  - fed through Prepare and Commit, the buffer stays within max_buffer()
//    and never fills up without an item or an error to hand out;
//  - once invalid, always invalid.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/splits.h"
#include "platform/rtsp/message.h"
#include "platform/rtsp/stream_parser.h"

namespace {

using Kind = rtsp::StreamParser::Kind;

struct Item {
  Kind kind = Kind::kNeedMore;
  std::string dump;  // every field of the item, for comparison
  uint64_t end = 0;  // stream offset right after the item
  bool operator==(const Item&) const = default;
};

void DumpHeaders(const rtsp::Headers& headers, std::string& out) {
  for (const auto& [name, value] : headers.fields()) {
    out.append(name).push_back('\0');
    out.append(value).push_back('\0');
  }
}

std::string Dump(const rtsp::Response& r) {
  std::string out = std::to_string(r.status_code) + '\0' + r.status_message + '\0';
  DumpHeaders(r.headers, out);
  return out + '\1' + r.body;
}

std::string Dump(const rtsp::Request& r) {
  std::string out = r.method + '\0' + r.url + '\0';
  DumpHeaders(r.headers, out);
  return out + '\1' + r.body;
}

// A message as rtsp::Write puts it: Content-Length left to the body and
// the fields in name order, fields of one name in their order.
rtsp::Headers Normalized(const rtsp::Headers& headers) {
  std::vector<rtsp::Headers::Field> fields;
  for (const auto& f : headers.fields()) {
    if (!rtsp::EqualFold(f.first, "Content-Length")) fields.push_back(f);
  }
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  rtsp::Headers out;
  for (const auto& [name, value] : fields) out.Add(name, value);
  return out;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

void CheckHeaders(const rtsp::Headers& headers, const std::string& body) {
  for (const auto& [name, value] : headers.fields()) {
    KV_FUZZ_CHECK_MSG(IsToken(name), "header name is not a token: " + name);
    for (char c : value) KV_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 || c == '\t');
  }
  const std::string* length = headers.Get("Content-Length");
  if (length == nullptr) {
    KV_FUZZ_CHECK(body.empty());
  } else {
    // Leading zeros are allowed: "037" announces 37 bytes.
    size_t digits = length->find_first_not_of('0');
    std::string value = digits == std::string::npos ? "0" : length->substr(digits);
    KV_FUZZ_CHECK_MSG(value == std::to_string(body.size()),
                      "Content-Length " + *length + " with a body of " + std::to_string(body.size()));
  }
}

// The message read back from its written form.
template <typename Message>
void CheckWritten(const Message& m, Kind kind) {
  const std::string wire = rtsp::Write(m);
  rtsp::StreamParser again;
  again.Feed(wire);
  const Kind got = again.Next();
  KV_FUZZ_CHECK_MSG(got == kind, "written message does not read back: " + wire + "\n" + again.error().Text());
  Message expected = m;
  expected.headers = Normalized(m.headers);
  Message read;
  if constexpr (std::is_same_v<Message, rtsp::Response>) {
    read = again.response();
  } else {
    read = again.request();
  }
  read.headers = Normalized(read.headers);
  KV_FUZZ_CHECK_MSG(Dump(read) == Dump(expected), "written message reads back different: " + wire);
  KV_FUZZ_CHECK(again.buffered() == 0);
}

struct Run {
  std::vector<Item> items;
  size_t buffered = 0;
};

struct Feeder {
  std::span<const uint8_t> input;
  rtsp::StreamParser parser;
  bool prepare = false;  // read through Prepare and Commit
  uint64_t fed = 0;
  uint64_t last_end = 0;
  Run run;

  explicit Feeder(std::span<const uint8_t> in, rtsp::ParserLimits limits, bool use_prepare)
      : input(in), parser(limits), prepare(use_prepare) {}

  // True when the input bytes right before end are text.
  bool InputEndsWith(uint64_t end, std::string_view text) const {
    const auto at = input.subspan(end - text.size(), text.size());
    return std::string_view(reinterpret_cast<const char*>(at.data()), at.size()) == text;
  }

  // Calls Next until the parser needs more; false once invalid.
  bool Drain() {
    for (;;) {
      const Kind kind = parser.Next();
      if (kind == Kind::kNeedMore) return true;
      Item item;
      item.kind = kind;
      item.end = fed - parser.buffered();
      KV_FUZZ_CHECK(item.end >= last_end);
      switch (kind) {
        case Kind::kFrame: {
          auto frame = parser.frame();
          item.dump = std::to_string(parser.frame_channel()) + '\0' + std::string(frame.begin(), frame.end());
          KV_FUZZ_CHECK(item.end >= last_end + 4 + frame.size());
          const uint64_t at = item.end - frame.size();
          KV_FUZZ_CHECK(input[at - 4] == '$');
          KV_FUZZ_CHECK(input[at - 3] == parser.frame_channel());
          KV_FUZZ_CHECK((size_t{input[at - 2]} << 8 | input[at - 1]) == frame.size());
          KV_FUZZ_CHECK_MSG(std::equal(frame.begin(), frame.end(), input.begin() + at), "frame data is not the input");
          break;
        }
        case Kind::kResponse: {
          const auto& r = parser.response();
          item.dump = Dump(r);
          KV_FUZZ_CHECK(r.status_code >= 100 && r.status_code <= 999);
          CheckHeaders(r.headers, r.body);
          KV_FUZZ_CHECK(item.end - last_end > r.body.size());
          KV_FUZZ_CHECK_MSG(InputEndsWith(item.end, r.body), "body is not the input");
          CheckWritten(r, kind);
          break;
        }
        case Kind::kRequest: {
          const auto& r = parser.request();
          item.dump = Dump(r);
          KV_FUZZ_CHECK(IsToken(r.method));
          KV_FUZZ_CHECK(!r.url.empty());
          CheckHeaders(r.headers, r.body);
          KV_FUZZ_CHECK(item.end - last_end > r.body.size());
          KV_FUZZ_CHECK_MSG(InputEndsWith(item.end, r.body), "body is not the input");
          CheckWritten(r, kind);
          break;
        }
        case Kind::kInvalid:
          // Where the error was found is in its text; how much was fed by
          // then depends on the pieces.
          item.end = 0;
          item.dump = parser.error().Text();
          KV_FUZZ_CHECK(!item.dump.empty());
          KV_FUZZ_CHECK(parser.Next() == Kind::kInvalid);
          run.items.push_back(std::move(item));
          return false;
        case Kind::kNeedMore:
          break;
      }
      last_end = item.end;
      run.items.push_back(std::move(item));
    }
  }

  // Feeds one piece; false once invalid.
  bool Piece(std::span<const uint8_t> piece) {
    if (!prepare) {
      parser.Feed(piece);
      fed += piece.size();
      return Drain();
    }
    while (!piece.empty()) {
      auto room = parser.Prepare(piece.size());
      const size_t n = std::min(room.size(), piece.size());
      if (n == 0) {
        // A full buffer must hold an item or an error, or the reader
        // would wait forever for room.
        const size_t before = parser.buffered();
        if (!Drain()) return false;
        KV_FUZZ_CHECK_MSG(parser.buffered() < before, "buffer full and nothing to hand out");
        continue;
      }
      std::memcpy(room.data(), piece.data(), n);
      parser.Commit(n);
      fed += n;
      piece = piece.subspan(n);
      KV_FUZZ_CHECK(parser.buffered() <= parser.max_buffer());
      if (!Drain()) return false;
    }
    return true;
  }
};

Run Feed(std::span<const uint8_t> input, const std::vector<size_t>& pieces, rtsp::ParserLimits limits, bool prepare) {
  Feeder feeder(input, limits, prepare);
  size_t at = 0;
  for (size_t n : pieces) {
    if (!feeder.Piece(input.subspan(at, n))) break;
    at += n;
  }
  feeder.run.buffered = feeder.parser.buffered();
  return feeder.run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  kvfuzz::Random random(kvfuzz::Hash(input));

  rtsp::ParserLimits limits;
  if (random.Below(4) == 0) {
    // Small limits reach the "too long" and "too many" paths.
    limits.max_header_bytes = 16 + random.Below(512);
    limits.max_headers = random.Below(16);
    limits.max_body_bytes = random.Below(1024);
  }
  const bool prepare = random.Below(2) == 0;

  const Run whole = Feed(input, {size}, limits, false);
  const Run pieces = Feed(input, kvfuzz::Pieces(size, random), limits, prepare);
  KV_FUZZ_CHECK_MSG(
      pieces.items.size() == whole.items.size(),
      std::to_string(pieces.items.size()) + " items in pieces, " + std::to_string(whole.items.size()) + " whole");
  for (size_t i = 0; i < whole.items.size(); ++i) {
    KV_FUZZ_CHECK_MSG(pieces.items[i] == whole.items[i], "item " + std::to_string(i) + " differs when fed in pieces");
  }
  if (whole.items.empty() || whole.items.back().kind != Kind::kInvalid) {
    KV_FUZZ_CHECK(pieces.buffered == whole.buffered);
  }
  return 0;
}
