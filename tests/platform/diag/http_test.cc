// The diagnostics listener's HTTP: the request reader fed at every split,
// and the server against clients that send slowly, stall, or never read.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/diag/http_request.h"
#include "platform/diag/http_server.h"
#include "platform/diag/listener.h"
#include "tests/platform/diag/http_client.h"

namespace diag {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Status = RequestReader::Status;

// Feeds text cut at split (and the rest at once); the reader's final state.
Status FeedSplit(RequestReader& r, std::string_view text, size_t split) {
  Status s = r.Feed(text.substr(0, split));
  if (s != Status::kNeedMore) return s;
  return r.Feed(text.substr(split));
}

TEST(DiagHttpRequest, ReadsTheSameRequestAtEverySplit) {
  const std::string text =
      "POST /debug/pprof/sym%62ol?seconds=2.5&debug=2&x=a+b%21 HTTP/1.1\r\n"
      "Host: 127.0.0.1:6060\r\nUser-Agent: curl/7.88.1\r\nContent-Length: 11\r\n"
      "Content-Type: text/plain\r\n\r\n0x4005d0+0xTRAILING";
  for (size_t split = 0; split <= text.size(); ++split) {
    RequestReader r;
    ASSERT_EQ(FeedSplit(r, text, split), Status::kDone) << split;
    const HttpRequest& req = r.request();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/debug/pprof/symbol");
    EXPECT_EQ(req.Param("seconds"), "2.5");
    EXPECT_EQ(req.Param("debug"), "2");
    EXPECT_EQ(req.Param("x"), "a b!");
    EXPECT_EQ(req.Param("absent"), "");
    ASSERT_NE(req.Header("user-agent"), nullptr);
    EXPECT_EQ(*req.Header("user-agent"), "curl/7.88.1");
    // The body is what Content-Length says; bytes after it are not ours.
    EXPECT_EQ(req.body, "0x4005d0+0x");
  }
}

TEST(DiagHttpRequest, TakesBareLineFeedsAndTheAbsoluteForm) {
  RequestReader r;
  ASSERT_EQ(r.Feed("\r\nGET http://127.0.0.1:6060/metrics HTTP/1.0\nAccept: text/plain\n\n"), Status::kDone);
  EXPECT_EQ(r.request().method, "GET");
  EXPECT_EQ(r.request().path, "/metrics");
  EXPECT_TRUE(r.request().body.empty());
}

TEST(DiagHttpRequest, RefusesWhatItDoesNotServe) {
  struct Case {
    std::string text;
    int status;
  };
  const Case cases[] = {
      {"GET /metrics\r\n\r\n", 400},
      {"GET  /metrics HTTP/1.1\r\n\r\n", 400},
      {"GET metrics HTTP/1.1\r\n\r\n", 400},
      {"G(T /metrics HTTP/1.1\r\n\r\n", 400},
      {"GET /metrics HTTP/2.0\r\n\r\n", 505},
      {"PRI * HTTP/2.0\r\n\r\n", 505},
      {"GET /metrics FTP/1.0\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\nHost\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nContent-Length: 9 GMT\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
      {"POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(RequestReader::kMaxHead, 'a') + "\r\n\r\n", 431},
      {"GET /" + std::string(RequestReader::kMaxHead, 'a'), 431},
  };
  for (const Case& c : cases) {
    RequestReader r;
    EXPECT_EQ(r.Feed(c.text), Status::kInvalid) << c.text.substr(0, 60);
    EXPECT_EQ(r.error_status(), c.status) << c.text.substr(0, 60);
  }
}

TEST(DiagHttpRequest, AsksForTheInterimAnswerOnceWhenABodyIsExpected) {
  RequestReader r;
  ASSERT_EQ(r.Feed("POST /debug/pprof/symbol HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n"),
            Status::kNeedMore);
  EXPECT_TRUE(r.TakeContinue());
  EXPECT_FALSE(r.TakeContinue());
  EXPECT_EQ(r.Feed("0x10"), Status::kDone);
}

// A raw client connection to 127.0.0.1:port.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool Send(std::string_view bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Reads until the server closes or timeout; what came.
  std::string ReadToEnd(std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Clients that hold their connections open while sending a request byte
// by byte, slower than any request should take.
class SlowClients {
 public:
  SlowClients(int port, int n, std::chrono::milliseconds every) {
    for (int i = 0; i < n; ++i) clients_.push_back(std::make_unique<RawClient>(port));
    thread_ = std::thread([this, every] {
      const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      for (size_t i = 0; i < request.size() - 1 && !stop_.load(); ++i) {
        for (auto& c : clients_) c->Send(request.substr(i, 1));
        for (auto waited = 0ms; waited < every && !stop_.load(); waited += 10ms) std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~SlowClients() {
    stop_.store(true);
    thread_.join();
  }
  std::vector<std::unique_ptr<RawClient>>& clients() { return clients_; }

 private:
  std::vector<std::unique_ptr<RawClient>> clients_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(DiagHttpServer, SlowClientsDoNotKeepAFastOneWaiting) {
  // The listener as the recorder runs it, with its default limits: more
  // slow clients than it has workers and places.
  auto listener = StartListener(0);
  ASSERT_NE(listener->Port(), 0);
  SlowClients slow(listener->Port(), 40, 300ms);
  std::this_thread::sleep_for(200ms);  // they are all connected and sending
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    diagtest::Reply r = diagtest::Get(listener->Port(), "/metrics");
    EXPECT_EQ(r.status, 200) << i;
    // Not a timing goal: the old listener made this wait for the slow ones
    // (seconds each); the client's own timeouts are far above this.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << i;
  }
}

TEST(DiagHttpServer, CutsARequestThatDoesNotArriveInTimeAndEvictsTheSlowestWhenFull) {
  HttpLimits limits;
  limits.workers = 1;
  limits.max_connections = 4;
  limits.request_deadline = 600ms;
  HttpServer server([](const HttpRequest& req) { return HttpResponse{200, "text/plain", req.path, {}}; }, limits);
  ASSERT_FALSE(server.Listen("127.0.0.1", 0));
  std::thread serving([&] { server.Serve("test-http"); });

  // Four stalled requests fill every place; the oldest gives its place to
  // each newcomer, and the newcomer is served.
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(stalled.back()->Send("GET /stall"));
  }
  std::this_thread::sleep_for(100ms);
  RawClient fast(server.port());
  ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\n\r\n"));
  bool closed = false;
  std::string answer = fast.ReadToEnd(2s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n/fast"));

  // The evicted one is closed at once; the others when their deadline
  // passes, with a 408.
  bool first_closed = false;
  EXPECT_EQ(stalled[0]->ReadToEnd(100ms, &first_closed), "");
  EXPECT_TRUE(first_closed);
  for (int i = 1; i < 4; ++i) {
    bool gone = false;
    std::string text = stalled[i]->ReadToEnd(2s, &gone);
    EXPECT_TRUE(gone) << i;
    EXPECT_THAT(text, ::testing::StartsWith("HTTP/1.1 408 Request Timeout\r\n")) << i;
  }
  HttpServer::Counts c = server.counts();
  EXPECT_EQ(c.evicted, 1u);
  EXPECT_EQ(c.timed_out, 3u);
  EXPECT_EQ(c.served, 1u);
  server.Stop();
  serving.join();
}

TEST(DiagHttpServer, AClientThatDoesNotReadItsAnswerFreesTheWorkerAtTheDeadline) {
  HttpLimits limits;
  limits.workers = 1;
  limits.answer_deadline = 500ms;
  // Far more than the socket buffers on both sides take.
  const std::string big(64 << 20, 'x');
  HttpServer server(
      [&](const HttpRequest& req) {
        return HttpResponse{200, "text/plain", req.path == "/big" ? big : std::string("small"), {}};
      },
      limits);
  ASSERT_FALSE(server.Listen("127.0.0.1", 0));
  std::thread serving([&] { server.Serve("test-http"); });

  RawClient reader_that_stalls(server.port());
  ASSERT_TRUE(reader_that_stalls.Send("GET /big HTTP/1.1\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  // The one worker is busy with /big until its deadline; then this one.
  diagtest::Reply r = diagtest::Get(server.port(), "/next");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "small");
  server.Stop();
  serving.join();  // the workers too: their counts are final
  HttpServer::Counts c = server.counts();
  EXPECT_EQ(c.answers_cut, 1u);
  EXPECT_EQ(c.served, 1u);
}

TEST(DiagHttpServer, AnswersRequestsThatDoNotParseWithTheirStatus) {
  auto listener = StartListener(0);
  ASSERT_NE(listener->Port(), 0);
  RawClient c(listener->Port());
  ASSERT_TRUE(c.Send("GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  EXPECT_THAT(c.ReadToEnd(2s), ::testing::StartsWith("HTTP/1.1 501 Not Implemented\r\n"));
  // HEAD is not served, and its answer has no body.
  RawClient head(listener->Port());
  ASSERT_TRUE(head.Send("HEAD /metrics HTTP/1.1\r\n\r\n"));
  std::string text = head.ReadToEnd(2s);
  EXPECT_THAT(text, ::testing::StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(text, ::testing::EndsWith("\r\n\r\n"));
}

}  // namespace
}  // namespace diag
