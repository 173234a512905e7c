#include "platform/rtsp/stream_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/support.h"

namespace rtsp {
namespace {

using namespace std::string_literals;

// Everything the parser hands out, as text, so that two runs compare whole.
std::string Describe(StreamParser& p, StreamParser::Kind kind) {
  std::string out;
  auto headers = [&](const Headers& h) {
    for (const auto& [n, v] : h.fields()) out += "\n  " + n + "=" + v;
  };
  switch (kind) {
    case StreamParser::Kind::kResponse:
      out = "response " + std::to_string(p.response().status_code) + " " + p.response().status_message;
      headers(p.response().headers);
      out += "\n  body[" + p.response().body + "]";
      break;
    case StreamParser::Kind::kRequest:
      out = "request " + p.request().method + " " + p.request().url;
      headers(p.request().headers);
      out += "\n  body[" + p.request().body + "]";
      break;
    case StreamParser::Kind::kFrame:
      out = "frame " + std::to_string(p.frame_channel()) + " " +
            std::string(reinterpret_cast<const char*>(p.frame().data()), p.frame().size());
      break;
    case StreamParser::Kind::kInvalid:
      out = "invalid " + p.error().Text();
      break;
    case StreamParser::Kind::kNeedMore:
      out = "need more";
      break;
  }
  return out;
}

// Drains every complete item; an invalid one ends the list.
void Drain(StreamParser& p, std::vector<std::string>* items) {
  if (!items->empty() && items->back().rfind("invalid", 0) == 0) return;
  while (true) {
    auto kind = p.Next();
    if (kind == StreamParser::Kind::kNeedMore) return;
    items->push_back(Describe(p, kind));
    if (kind == StreamParser::Kind::kInvalid) return;
  }
}

std::vector<std::string> ParseWhole(const std::string& data) {
  StreamParser p;
  std::vector<std::string> items;
  p.Feed(data);
  Drain(p, &items);
  return items;
}

// The same bytes cut in two at `cut`, read through Prepare/Commit.
std::vector<std::string> ParseSplit(const std::string& data, size_t cut) {
  StreamParser p;
  std::vector<std::string> items;
  for (std::string_view part : {std::string_view(data).substr(0, cut), std::string_view(data).substr(cut)}) {
    while (!part.empty()) {
      auto room = p.Prepare(part.size());
      size_t n = std::min(room.size(), part.size());
      std::copy_n(part.data(), n, room.data());
      p.Commit(n);
      part.remove_prefix(n);
      Drain(p, &items);
    }
  }
  return items;
}

std::vector<std::string> ParseByteByByte(const std::string& data) {
  StreamParser p;
  std::vector<std::string> items;
  for (char c : data) {
    p.Feed(std::string_view(&c, 1));
    Drain(p, &items);
  }
  return items;
}

std::string Testdata(const std::string& name) {
  return testsupport::ReadFile(testsupport::SourceDir() / "tests/platform/rtsp/testdata" / name);
}

TEST(StreamParserTest, CapturedRepliesGiveTheSameItemsAtEverySplit) {
  struct Case {
    std::string file;
    size_t items;
  };
  for (const Case& c : std::vector<Case>{{"options_200.txt", 1},
                                         {"describe_401.txt", 1},
                                         {"describe_200.txt", 1},
                                         {"setup_200.txt", 1},
                                         {"play_then_frames.bin", 5}}) {
    SCOPED_TRACE(c.file);
    std::string data = Testdata(c.file);
    auto whole = ParseWhole(data);
    ASSERT_EQ(whole.size(), c.items);
    for (const auto& item : whole) EXPECT_EQ(item.rfind("invalid", 0), std::string::npos) << item;
    for (size_t cut = 0; cut <= data.size(); ++cut) {
      ASSERT_EQ(ParseSplit(data, cut), whole) << "cut at " << cut;
    }
    EXPECT_EQ(ParseByteByByte(data), whole);
  }
}

TEST(StreamParserTest, ReadsFieldsOfCapturedReplies) {
  StreamParser p;
  p.Feed(Testdata("describe_200.txt"));
  ASSERT_EQ(p.Next(), StreamParser::Kind::kResponse);
  EXPECT_EQ(p.response().status_code, 200);
  EXPECT_EQ(p.response().status_message, "OK");
  EXPECT_EQ(*p.response().headers.Get("content-type"), "application/sdp");
  EXPECT_EQ(p.response().body.substr(0, 5), "v=0\r\n");
  EXPECT_EQ(p.response().body.size(), std::stoul(*p.response().headers.Get("Content-Length")));
  EXPECT_EQ(p.Next(), StreamParser::Kind::kNeedMore);
  EXPECT_EQ(p.buffered(), 0u);

  StreamParser q;
  q.Feed(Testdata("describe_401.txt"));
  ASSERT_EQ(q.Next(), StreamParser::Kind::kResponse);
  EXPECT_EQ(q.response().headers.GetAll("WWW-Authenticate").size(), 2u);

  StreamParser r;
  r.Feed(Testdata("play_then_frames.bin"));
  ASSERT_EQ(r.Next(), StreamParser::Kind::kResponse);
  ASSERT_EQ(r.Next(), StreamParser::Kind::kFrame);
  EXPECT_EQ(r.frame_channel(), 0);
  EXPECT_EQ(r.frame().size(), 53u);
  EXPECT_EQ(r.frame()[0], 0x80);
  ASSERT_EQ(r.Next(), StreamParser::Kind::kFrame);
  EXPECT_EQ(r.frame_channel(), 1);
  ASSERT_EQ(r.Next(), StreamParser::Kind::kRequest);
  EXPECT_EQ(r.request().method, "OPTIONS");
  EXPECT_EQ(r.request().url, "rtsp://192.0.2.10:554/Streaming/Channels/101");
  EXPECT_EQ(*r.request().headers.Get("CSeq"), "7");
  ASSERT_EQ(r.Next(), StreamParser::Kind::kFrame);  // an empty frame is still a frame
  EXPECT_EQ(r.frame().size(), 0u);
}

// A length written on a continuation line is the header's value like any
// other, and the body is taken by it.
TEST(StreamParserTest, FoldedContentLengthIsTakenWhole) {
  StreamParser p;
  p.Feed("RTSP/1.0 200 OK\r\nContent-Length:\r\n 4\r\n\r\nabcdRTSP/1.0 200 OK\r\n\r\n");
  ASSERT_EQ(p.Next(), StreamParser::Kind::kResponse);
  EXPECT_EQ(*p.response().headers.Get("Content-Length"), "4");
  EXPECT_EQ(p.response().body, "abcd");
  EXPECT_EQ(p.Next(), StreamParser::Kind::kResponse);
}

TEST(StreamParserTest, BlankContinuationLineAddsNothing) {
  StreamParser p;
  p.Feed("RTSP/1.0 200 OK\r\nCSeq: 1\r\n \r\n\r\n");
  ASSERT_EQ(p.Next(), StreamParser::Kind::kResponse);
  EXPECT_EQ(*p.response().headers.Get("CSeq"), "1");
}

TEST(StreamParserTest, InvalidInputNamesTheSameByteAtEverySplit) {
  struct Case {
    std::string name;
    std::string data;
    std::string error;
  };
  std::string long_line = "RTSP/1.0 200 OK\r\nX: " + std::string(70000, 'a');
  const std::vector<Case> cases = {
      {"garbage start line", "HELLO\r\n\r\n", "invalid RTSP message at byte 0: malformed request line"},
      {"bad version", "RTSP/x 200 OK\r\n\r\n", "invalid RTSP message at byte 0: malformed status line"},
      {"bad status code", "RTSP/1.0 2x0 OK\r\n\r\n", "invalid RTSP message at byte 9: malformed status code"},
      {"short status code", "RTSP/1.0 4\r\n\r\n", "invalid RTSP message at byte 9: malformed status code"},
      {"empty Content-Length, then another", "RTSP/1.0 200 OK\r\nContent-Length: \r\nContent-Length: 4\r\n\r\nabcd",
       "invalid RTSP message at byte 35: conflicting Content-Length headers"},
      {"header without colon", "RTSP/1.0 200 OK\r\nCSeq 1\r\n\r\n",
       "invalid RTSP message at byte 17: malformed header line"},
      {"control character", "RTSP/1.0 200 OK\r\nCSeq: 1\x01\r\n\r\n",
       "invalid RTSP message at byte 24: control character"},
      {"negative length", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n",
       "invalid RTSP message at byte 17: invalid Content-Length"},
      {"conflicting lengths", "RTSP/1.0 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "invalid RTSP message at byte 36: conflicting Content-Length headers"},
      // Judged on the value with its continuation: "9 GMT" is no length,
      // though the first line alone would announce 9 bytes.
      {"folded Content-Length", "RTSP/1.0 200 OK\r\nContent-Length: 9\r\n GMT\r\n\r\nabcdefghi",
       "invalid RTSP message at byte 17: invalid Content-Length"},
      {"folded Content-Length, then the same unfolded",
       "RTSP/1.0 200 OK\r\nContent-Length: 4\r\n 4\r\nContent-Length: 4\r\n\r\nabcd",
       "invalid RTSP message at byte 40: conflicting Content-Length headers"},
      {"body over the limit", "RTSP/1.0 200 OK\r\nContent-Length: 1048577\r\n\r\n",
       "invalid RTSP message at byte 17: body too long"},
      {"endless header", long_line, "invalid RTSP message at byte 65536: header section too long"},
      // Offsets count from the first byte of the stream, across messages.
      {"second message", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n$\x00\x00\x01xRTSP/1.0 200 OK\r\n: v\r\n\r\n"s,
       "invalid RTSP message at byte 50: malformed header line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = ParseWhole(c.data);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole.back(), "invalid " + c.error);
    for (size_t cut = 0; cut <= c.data.size(); cut += (c.data.size() > 1000 ? 997 : 1)) {
      ASSERT_EQ(ParseSplit(c.data, cut), whole) << "cut at " << cut;
    }
  }
}

// A reader that reads only into Prepare's room and drains before reading
// again never holds more than max_buffer(), whatever the peer sends.
TEST(StreamParserTest, MemoryIsBoundedWhateverThePeerSends) {
  struct Case {
    std::string name;
    std::string prefix;  // then the filler byte forever
    char filler;
  };
  for (const Case& c : std::vector<Case>{
           {"no end of headers", "RTSP/1.0 200 OK\r\n", 'a'},
           {"largest allowed body", "RTSP/1.0 200 OK\r\nContent-Length: 1048576\r\n\r\n", 'b'},
           {"binary garbage", "", '\xff'},
       }) {
    SCOPED_TRACE(c.name);
    StreamParser p;
    p.Feed(c.prefix);
    size_t fed = c.prefix.size();
    bool ended = false;
    while (!ended && fed < 4 * p.max_buffer()) {
      auto room = p.Prepare(4096);
      ASSERT_FALSE(room.empty());
      std::fill(room.begin(), room.end(), static_cast<uint8_t>(c.filler));
      p.Commit(room.size());
      fed += room.size();
      ASSERT_LE(p.buffered(), p.max_buffer());
      while (true) {
        auto kind = p.Next();
        if (kind == StreamParser::Kind::kNeedMore) break;
        if (kind == StreamParser::Kind::kInvalid || kind == StreamParser::Kind::kResponse) ended = true;
        if (ended) break;
      }
    }
    EXPECT_TRUE(ended);
  }

  // Back-to-back frames of the largest size pass through without growth.
  StreamParser p;
  std::string frame = std::string("$\x02\xff\xff") + std::string(65535, 'x');
  size_t frames = 0;
  for (int i = 0; i < 20; ++i) {
    std::string_view rest = frame;
    while (!rest.empty()) {
      auto room = p.Prepare(rest.size());
      size_t n = std::min(room.size(), rest.size());
      std::copy_n(rest.data(), n, room.data());
      p.Commit(n);
      rest.remove_prefix(n);
      while (p.Next() == StreamParser::Kind::kFrame) {
        EXPECT_EQ(p.frame().size(), 65535u);
        ++frames;
      }
    }
    ASSERT_LE(p.buffered(), p.max_buffer());
  }
  EXPECT_EQ(frames, 20u);
}

}  // namespace
}  // namespace rtsp
