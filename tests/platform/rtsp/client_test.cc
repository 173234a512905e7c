// The client against our scripted camera: what the camera sees on the wire
// and what the recorder logs, scenario by scenario.

#include "platform/rtsp/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <regex>

#include "platform/url/url.h"
#include "tests/support/rtsp/rtsp_support.h"
#include "tools/democam/server.h"

namespace rtsp {
namespace {

using namespace std::chrono_literals;
using Auth = democam::Options::Auth;

// What the packet handler saw, per media type.
struct Received {
  struct Item {
    uint8_t payload_type;
    uint16_t seq;
    uint32_t ssrc;
    bool h264;
    bool g711;
    bool pts_ok;
  };
  std::mutex mu;
  std::map<std::string, std::vector<Item>> by_media;

  size_t Count(const std::string& type) {
    std::lock_guard lock(mu);
    return by_media[type].size();
  }
};

class ClientTest : public ::testing::Test {
 protected:
  void StartCamera(democam::Options o) {
    cam_ = std::make_unique<democam::Server>(std::move(o));
    ASSERT_FALSE(cam_->Listen());
    cam_->RunInBackground();
  }

  ClientSettings FastSettings(TransportMode transport = TransportMode::kTCP) {
    ClientSettings s;
    s.read_timeout = 1s;
    s.transport = transport;
    return s;
  }
  static ClientSettings Over(TransportMode transport) {
    ClientSettings s;
    s.transport = transport;
    return s;
  }

  // Start, describe, set up all media, install the handler, play.
  struct Begun {
    DescribeResult describe;
    base::Error err;     // the first failure
    std::string failed;  // where: "start", "describe", "setup" or "play"
  };
  Begun Begin(Client& c, const std::string& text, Received* rx = nullptr) {
    return io_.Run([&]() -> asio::awaitable<Begun> {
      Begun b;
      auto [u, perr] = url::Parse(text);
      if (perr) co_return Begun{{}, perr, "parse"};
      if (auto err = c.Start(u.scheme, u.host); err) co_return Begun{{}, err, "start"};
      b.describe = co_await c.Describe(u);
      if (b.describe.err) {
        b.err = b.describe.err;
        b.failed = "describe";
        co_return b;
      }
      base::Error setup_err = co_await c.SetupAll(b.describe.base_url, b.describe.desc.medias);
      if (auto err = setup_err; err) {
        b.err = err;
        b.failed = "setup";
        co_return b;
      }
      c.OnPacketRTP([&c, rx](const sdp::Media& m, const sdp::Format& f, const rtp::Packet& p) {
        if (rx == nullptr) return;
        bool ok = c.PacketPTS(m, p).ok;
        std::lock_guard lock(rx->mu);
        rx->by_media[m.type].push_back(
            {p.payload_type, p.sequence_number, p.ssrc, f.h264.has_value(), f.g711.has_value(), ok});
      });
      auto play = co_await c.Play();
      if (play.err) {
        b.err = play.err;
        b.failed = "play";
      }
      co_return b;
    }());
  }

  void Close(Client& c) { io_.Run(c.Close()); }
  base::Error Wait(Client& c) { return io_.Run(c.Wait()); }

  // The requests the camera saw, as "METHOD URL".
  std::vector<std::string> RequestLines() {
    std::vector<std::string> out;
    for (const auto& s : cam_->Requests()) out.push_back(s.request.method + " " + s.request.url);
    return out;
  }

  std::string U(const std::string& path) { return cam_->UrlFor(path, false); }

  rtsptest::LogCapture log_;
  rtsptest::IoThread io_;
  std::unique_ptr<democam::Server> cam_;
};

std::string Hex(const EVP_MD* md, const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, md, nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// The quoted fields of a Digest Authorization value, in order.
std::vector<std::pair<std::string, std::string>> DigestFields(const std::string& value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::regex field(R"re(([a-z]+)="([^"]*)"(, |$))re");
  std::string rest = value.substr(value.find(' ') + 1);
  for (std::sregex_iterator it(rest.begin(), rest.end(), field), end; it != end; ++it) {
    out.emplace_back((*it)[1], (*it)[2]);
  }
  return out;
}

TEST_F(ClientTest, WireFormOfAWholeSession) {
  for (TransportMode mode : {TransportMode::kTCP, TransportMode::kAuto}) {
    SCOPED_TRACE(mode == TransportMode::kTCP ? "TCP" : "UDP");
    democam::Options o;
    o.session_timeout = 60;
    StartCamera(o);
    Client c(io_.executor(), Over(mode));
    Received rx;
    auto b = Begin(c, cam_->Url(), &rx);
    ASSERT_FALSE(b.err) << b.failed << ": " << b.err.Text();
    Close(c);
    ASSERT_TRUE(cam_->WaitFor([](const auto& s) { return s.size() >= 6; }, 5s));

    auto seen = cam_->Requests();
    ASSERT_EQ(seen.size(), 6u);
    const std::string* session = seen[3].request.headers.Get("Session");
    ASSERT_NE(session, nullptr);
    // The id alone: democam answered "<id>;timeout=60".
    EXPECT_TRUE(std::regex_match(*session, std::regex("[0-9A-F]{16}"))) << *session;
    const std::string& id = *session;
    // Over UDP the client's ports are random: an even p from 10000 to
    // 65534, and p+1.
    std::array<std::string, 2> transport = {"RTP/AVP/TCP;unicast;interleaved=0-1",
                                            "RTP/AVP/TCP;unicast;interleaved=2-3"};
    if (mode == TransportMode::kAuto) {
      for (size_t i = 0; i < 2; ++i) {
        const std::string* t = seen[2 + i].request.headers.Get("Transport");
        ASSERT_NE(t, nullptr);
        std::smatch mt;
        ASSERT_TRUE(std::regex_match(*t, mt, std::regex("RTP/AVP;unicast;client_port=([0-9]+)-([0-9]+)"))) << *t;
        int p = std::stoi(mt[1]);
        EXPECT_EQ(p % 2, 0);
        EXPECT_GE(p, 10000);
        EXPECT_LE(p, 65534);
        EXPECT_EQ(std::stoi(mt[2]), p + 1);
        transport[i] = *t;
      }
      EXPECT_NE(transport[0], transport[1]);
    }
    const std::vector<std::string> expected = {
        "OPTIONS " + U("/stream") + " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: KVQ\r\n\r\n",
        "DESCRIBE " + U("/stream") + " RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: 2\r\nUser-Agent: KVQ\r\n\r\n",
        "SETUP " + U("/stream/trackID=0") + " RTSP/1.0\r\nCSeq: 3\r\nTransport: " + transport[0] +
            "\r\nUser-Agent: KVQ\r\n\r\n",
        "SETUP " + U("/stream/trackID=1") + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + id +
            "\r\nTransport: " + transport[1] + "\r\nUser-Agent: KVQ\r\n\r\n",
        "PLAY " + U("/stream/") + " RTSP/1.0\r\nCSeq: 5\r\nRange: npt=0-\r\nSession: " + id +
            "\r\nUser-Agent: KVQ\r\n\r\n",
        "TEARDOWN " + U("/stream/") + " RTSP/1.0\r\nCSeq: 6\r\nSession: " + id + "\r\nUser-Agent: KVQ\r\n\r\n",
    };
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(seen[i].raw, expected[i]) << "request " << i + 1;
      EXPECT_EQ(seen[i].connection, 1);
    }
    EXPECT_EQ(Wait(c).Text(), "terminated");
  }
}

TEST_F(ClientTest, PacketsOfEveryMediaReachTheHandlerInOrder) {
  StartCamera({});
  Client c(io_.executor(), ClientSettings{});
  Received rx;
  auto b = Begin(c, cam_->Url(), &rx);
  ASSERT_FALSE(b.err) << b.failed << ": " << b.err.Text();
  ASSERT_EQ(b.describe.desc.medias.size(), 2u);
  // Two seconds of the clip: a keyframe at 0 s and one at 2 s.
  std::this_thread::sleep_for(2500ms);
  Close(c);

  std::lock_guard lock(rx.mu);
  auto& video = rx.by_media["video"];
  auto& audio = rx.by_media["audio"];
  ASSERT_GT(video.size(), 50u);
  ASSERT_GT(audio.size(), 100u);
  for (size_t i = 1; i < video.size(); ++i) {
    ASSERT_EQ(static_cast<uint16_t>(video[i - 1].seq + 1), video[i].seq) << "video packet " << i;
  }
  for (size_t i = 1; i < audio.size(); ++i) {
    ASSERT_EQ(static_cast<uint16_t>(audio[i - 1].seq + 1), audio[i].seq) << "audio packet " << i;
  }
  EXPECT_TRUE(video[0].h264);
  EXPECT_EQ(video[0].payload_type, 96);
  EXPECT_TRUE(audio[0].g711);
  EXPECT_EQ(audio[0].payload_type, 0);
  // The clip's first access unit is AUD, then SPS and PPS in a STAP-A,
  // then the IDR: timing starts at the STAP-A. Any G.711 packet starts it.
  EXPECT_FALSE(video[0].pts_ok);
  for (size_t i = 1; i < video.size(); ++i) ASSERT_TRUE(video[i].pts_ok) << i;
  EXPECT_TRUE(audio[0].pts_ok);
  EXPECT_FALSE(log_.Has("lost"));
  EXPECT_FALSE(log_.Has("unknown payload type"));
}

TEST_F(ClientTest, AuthenticationAsTheCameraSeesIt) {
  struct Case {
    std::string name;
    Auth auth;
    std::string algorithm;  // "": Basic
    bool algorithm_named;
  };
  const std::vector<Case> cases = {
      {"basic", Auth::kBasic, "", false},
      {"digest without algorithm", Auth::kDigest, "MD5", false},
      {"digest MD5", Auth::kDigestMD5, "MD5", true},
      {"digest SHA-256 chosen over MD5 and Basic", Auth::kDigestSHA256, "SHA-256", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    democam::Options o;
    o.auth = tc.auth;
    o.password = "p@ss:w\"rd";
    StartCamera(o);
    Client c(io_.executor(), ClientSettings{});
    auto b = Begin(c, "rtsp://admin:p%40ss%3Aw%22rd@127.0.0.1:" + std::to_string(cam_->port()) + "/stream");
    ASSERT_FALSE(b.err) << b.failed << ": " << b.err.Text();
    Close(c);
    cam_->WaitFor([](const auto& s) { return s.size() >= 7; }, 5s);
    auto seen = cam_->Requests();
    ASSERT_EQ(seen.size(), 7u);  // OPTIONS, DESCRIBE, DESCRIBE again, SETUP x2, PLAY, TEARDOWN
    EXPECT_EQ(seen[0].request.headers.Get("Authorization"), nullptr);
    EXPECT_EQ(seen[1].request.headers.Get("Authorization"), nullptr);
    for (size_t i = 2; i < seen.size(); ++i) {
      const auto& req = seen[i].request;
      const std::string* a = req.headers.Get("Authorization");
      ASSERT_NE(a, nullptr) << req.method;
      if (tc.algorithm.empty()) {
        EXPECT_EQ(*a, "Basic YWRtaW46cEBzczp3InJk");  // admin:p@ss:w"rd
        continue;
      }
      auto fields = DigestFields(*a);
      ASSERT_EQ(fields.size(), tc.algorithm_named ? 6u : 5u) << *a;
      const EVP_MD* md = tc.algorithm == "SHA-256" ? EVP_sha256() : EVP_md5();
      std::string ha1 = Hex(md, "admin:democam:p@ss:w\"rd");
      std::string ha2 = Hex(md, req.method + ":" + req.url);
      std::vector<std::pair<std::string, std::string>> want = {
          {"username", "admin"},
          {"realm", "democam"},
          {"nonce", "5e1c0ffee5e1c0ffee"},
          {"uri", req.url},
          {"response", Hex(md, ha1 + ":5e1c0ffee5e1c0ffee:" + ha2)},
      };
      if (tc.algorithm_named) want.emplace_back("algorithm", tc.algorithm);
      EXPECT_EQ(fields, want) << req.method;
      EXPECT_EQ(a->find("opaque"), std::string::npos);
      EXPECT_EQ(req.url.find("admin"), std::string::npos);  // no credentials on the request line
    }
    EXPECT_FALSE(log_.Has("p@ss"));
  }
}

TEST_F(ClientTest, ASecond401IsNotAnsweredAgain) {
  democam::Options o;
  o.auth = Auth::kDigestSHA256;
  StartCamera(o);
  Client c(io_.executor(), ClientSettings{});
  auto b = Begin(c, "rtsp://admin:wrong-password@127.0.0.1:" + std::to_string(cam_->port()) + "/stream");
  EXPECT_EQ(b.failed, "describe");
  EXPECT_EQ(b.err.Text(), "bad status code: 401 (Unauthorized)");
  EXPECT_EQ(RequestLines(), (std::vector<std::string>{"OPTIONS " + U("/stream"), "DESCRIBE " + U("/stream"),
                                                      "DESCRIBE " + U("/stream")}));

  // Without credentials in the URL the first 401 ends it.
  StartCamera(o);
  Client d(io_.executor(), ClientSettings{});
  b = Begin(d, cam_->Url(false));
  EXPECT_EQ(b.err.Text(), "bad status code: 401 (Unauthorized)");
  EXPECT_EQ(cam_->Requests().size(), 2u);
  EXPECT_EQ(b.err.Text().find("wrong-password"), std::string::npos);
}

TEST_F(ClientTest, FailuresOfTheExchange) {
  struct Case {
    std::string name;
    democam::Options options;
    std::string failed;
    std::string error;      // a regex
    bool teardown = false;  // a SETUP had succeeded: the client's end sends TEARDOWN
  };
  auto with = [](auto f) {
    democam::Options o;
    f(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"OPTIONS refused", with([](auto& o) { o.status["OPTIONS"] = 500; }), "describe",
       R"(bad status code: 500 \(Internal Server Error\))"},
      {"DESCRIBE of an unknown path", with([](auto& o) { o.path = "/other"; }), "describe",
       R"(bad status code: 404 \(Not Found\))"},
      {"no Content-Type", with([](auto& o) { o.content_type.clear(); }), "describe", "Content-Type header is missing"},
      {"wrong Content-Type", with([](auto& o) { o.content_type = "text/plain; charset=utf-8"; }), "describe",
       "unsupported Content-Type header 'text/plain; charset=utf-8'"},
      {"bad SDP", with([](auto& o) { o.bad_sdp = true; }), "describe", "invalid SDP: .+"},
      {"DESCRIBE never answered", with([](auto& o) { o.ignore.insert("DESCRIBE"); }), "describe", "request timed out"},
      {"SETUP refused", with([](auto& o) { o.status["SETUP"] = 461; }), "setup",
       R"(bad status code: 461 \(Unsupported transport\))"},
      {"PLAY refused", with([](auto& o) { o.status["PLAY"] = 455; }), "play",
       R"(bad status code: 455 \(Method Not Valid in This State\))", true},
      {"no media", with([](auto& o) { o.no_media = true; }), "play",
       R"(must be in state \[prePlay\], while is in state initial)"},
      {"interleaved frame before PLAY", with([](auto& o) { o.frame_after_setup = true; }), "setup",
       "received unexpected interleaved frame", true},
      {"SETUP answer without Transport", with([](auto& o) { o.setup_transport = ""; }), "setup",
       "Transport header is missing"},
      {"SETUP answered with UDP", with([](auto& o) { o.setup_transport = "RTP/AVP;unicast;server_port=6970-6971"; }),
       "setup", "transport header does not use TCP"},
      {"SETUP answer without channels", with([](auto& o) { o.setup_transport = "RTP/AVP/TCP;unicast"; }), "setup",
       "transport header does not contain the interleaved field"},
      {"SETUP answers reusing a channel pair",
       with([](auto& o) { o.setup_transport = "RTP/AVP/TCP;unicast;interleaved=0-1"; }), "setup",
       "interleaved channels 0-1 are already in use", true},
      {"endless redirects", with([](auto& o) { o.redirects = 11; }), "describe", "too many redirects"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    StartCamera(tc.options);
    Client c(io_.executor(), FastSettings(TransportMode::kTCP));
    auto b = Begin(c, U("/stream"));
    EXPECT_EQ(b.failed, tc.failed);
    EXPECT_TRUE(std::regex_match(b.err.Text(), std::regex(tc.error))) << b.err.Text();
    Close(c);
    EXPECT_TRUE(cam_->WaitForClosed(3s));
    bool teardown = false;
    for (const auto& s : cam_->Requests()) teardown |= s.request.method == "TEARDOWN";
    EXPECT_EQ(teardown, tc.teardown);
  }
}

TEST_F(ClientTest, UnreachableCameraAndEndedClient) {
  // A port nobody listens on: bind one, then close it.
  uint16_t port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  Client c(io_.executor(), FastSettings());
  auto b = Begin(c, "rtsp://admin:hunter2@127.0.0.1:" + std::to_string(port) + "/stream");
  EXPECT_EQ(b.failed, "describe");
  EXPECT_EQ(b.err.Text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");

  // Once ended, every operation returns the ending error at once.
  Close(c);
  auto [u, perr] = url::Parse("rtsp://127.0.0.1:" + std::to_string(port) + "/stream");
  auto again = io_.Run(c.Describe(u));
  EXPECT_EQ(again.err.Text(), "terminated");
  EXPECT_EQ(io_.Run(c.SetupAll(u, {})).Text(), "terminated");
  EXPECT_EQ(io_.Run(c.Play()).err.Text(), "terminated");
  EXPECT_EQ(Wait(c).Text(), "terminated");
}

TEST_F(ClientTest, CameraClosingWhileTheSessionWaits) {
  democam::Options o;
  o.close_after = "DESCRIBE";
  StartCamera(o);
  Client c(io_.executor(), ClientSettings{});
  auto [u, perr] = url::Parse(cam_->Url());
  ASSERT_FALSE(perr);
  ASSERT_FALSE(c.Start(u.scheme, u.host));
  auto d = io_.Run(c.Describe(u));
  ASSERT_FALSE(d.err) << d.err.Text();
  // The client ends at once, and the next request fails with the
  // connection's error.
  EXPECT_EQ(Wait(c).Text(), "connection closed by the camera");
  EXPECT_EQ(io_.Run(c.SetupAll(d.base_url, d.desc.medias)).Text(), "connection closed by the camera");
  EXPECT_TRUE(cam_->WaitForClosed(3s));
  EXPECT_EQ(cam_->Requests().size(), 2u);  // no SETUP, so no TEARDOWN
}

TEST_F(ClientTest, IPv6Host) {
  democam::Options o;
  o.listen_host = "::1";
  cam_ = std::make_unique<democam::Server>(o);
  if (cam_->Listen()) GTEST_SKIP() << "no IPv6 loopback here";
  cam_->RunInBackground();
  Client c(io_.executor(), ClientSettings{});
  std::string text = "rtsp://[::1]:" + std::to_string(cam_->port()) + "/stream";
  auto b = Begin(c, text);
  ASSERT_FALSE(b.err) << b.failed << ": " << b.err.Text();
  Close(c);
  EXPECT_TRUE(cam_->WaitForClosed(3s));
  EXPECT_EQ(cam_->Requests()[0].request.url, text);
  EXPECT_EQ(cam_->Requests()[2].request.url, "rtsp://[::1]:" + std::to_string(cam_->port()) + "/stream/trackID=0");
}

TEST_F(ClientTest, OptionsAnswered404IsAcceptedAndRepeated) {
  democam::Options o;
  o.status["OPTIONS"] = 404;
  StartCamera(o);
  Client c(io_.executor(), ClientSettings{});
  auto b = Begin(c, cam_->Url());
  ASSERT_FALSE(b.err) << b.err.Text();
  Close(c);
  EXPECT_TRUE(cam_->WaitForClosed(3s));
  // No OPTIONS was answered 200, so one goes before every request.
  EXPECT_EQ(RequestLines(),
            (std::vector<std::string>{"OPTIONS " + U("/stream"), "DESCRIBE " + U("/stream"), "OPTIONS " + U("/stream"),
                                      "SETUP " + U("/stream/trackID=0"), "OPTIONS " + U("/stream"),
                                      "SETUP " + U("/stream/trackID=1"), "OPTIONS " + U("/stream"),
                                      "PLAY " + U("/stream/"), "TEARDOWN " + U("/stream/")}));
}

TEST_F(ClientTest, RedirectsKeepTheCredentials) {
  democam::Options o;
  o.redirects = 2;
  o.auth = Auth::kDigestMD5;
  for (int status : {301, 302, 303, 305}) {
    SCOPED_TRACE(status);
    o.redirect_status = status;
    StartCamera(o);
    Client c(io_.executor(), ClientSettings{});
    auto b = Begin(c, cam_->Url());
    ASSERT_FALSE(b.err) << b.err.Text();
    EXPECT_EQ(b.describe.base_url.RequestString(), U("/stream/"));
    EXPECT_EQ(b.describe.base_url.user, "admin");
    EXPECT_EQ(b.describe.base_url.password, "secret");
    Close(c);
    EXPECT_TRUE(cam_->WaitForClosed(3s));
    std::vector<std::pair<int, std::string>> describes;
    for (const auto& s : cam_->Requests()) {
      if (s.request.method == "DESCRIBE" && s.request.headers.Get("Authorization") != nullptr) {
        describes.emplace_back(s.connection, s.request.url);
      }
    }
    EXPECT_EQ(describes, (std::vector<std::pair<int, std::string>>{
                             {1, U("/stream")}, {2, U("/stream/moved1")}, {3, U("/stream/moved2")}}));
    EXPECT_EQ(cam_->connections(), 3);
  }
}

// Credentials go only to the server they were given for: a redirect to
// another host or port takes none along, so that the camera's password
// never reaches a server it was not written for. What the second server
// receives is the proof.
TEST_F(ClientTest, RedirectsElsewhereDropTheCredentials) {
  democam::Options second_options;
  second_options.auth = Auth::kDigestMD5;
  democam::Server second(second_options);
  ASSERT_FALSE(second.Listen());
  second.RunInBackground();
  struct Case {
    std::string name;
    std::string location;  // the redirect's target
    bool credentials;      // the second server gets them
  } cases[] = {
      {"another port", second.UrlFor("/stream", false), false},
      // Credentials of the Location itself are the target's own.
      {"another port, credentials in the Location", second.UrlFor("/stream", true), true},
      // Another name of the same address is another host for the URL.
      {"another host name", second.UrlFor("/stream", false), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    democam::Options o;
    o.redirects = 1;
    o.auth = Auth::kDigestMD5;
    o.redirect_to = c.location;
    if (c.name == "another host name") c.location.replace(c.location.find("127.0.0.1"), 9, "localhost");
    o.redirect_to = c.location;
    StartCamera(o);
    const size_t second_before = second.Requests().size();
    Client cl(io_.executor(), ClientSettings{});
    auto b = Begin(cl, cam_->Url());
    Close(cl);
    if (c.credentials) {
      EXPECT_FALSE(b.err) << b.err.Text();
    } else {
      EXPECT_EQ(b.failed, "describe");
      EXPECT_EQ(b.err.Text(), "bad status code: 401 (Unauthorized)");
    }
    // What reached the first camera: its own credentials only on its own
    // connection.
    bool first_saw_auth = false;
    for (const auto& seen : cam_->Requests()) {
      if (seen.request.headers.Get("Authorization") == nullptr) continue;
      first_saw_auth = true;
      EXPECT_EQ(seen.connection, 1) << seen.raw;
    }
    EXPECT_TRUE(first_saw_auth);
    // What the second server got: no Authorization unless the Location gave
    // credentials of its own, and never the password in any byte.
    const auto requests = second.Requests();
    bool second_saw_auth = false;
    EXPECT_GT(requests.size(), second_before);
    for (size_t i = second_before; i < requests.size(); ++i) {
      const auto& seen = requests[i];
      if (seen.request.headers.Get("Authorization") != nullptr) second_saw_auth = true;
      if (!c.credentials) {
        EXPECT_EQ(seen.raw.find("secret"), std::string::npos) << seen.raw;
      }
    }
    EXPECT_EQ(second_saw_auth, c.credentials);
    cam_.reset();
  }
}

TEST_F(ClientTest, BaseAndControlURLs) {
  using CB = democam::Options::ContentBase;
  struct Case {
    std::string name;
    CB form;
    bool absolute_media_control;
    std::string base;   // expected base URL path
    std::string setup;  // the first SETUP's path
  };
  const std::vector<Case> cases = {
      {"absolute Content-Base", CB::kAbsolute, false, "/stream/", "/stream/trackID=0"},
      {"Content-Base starting with /", CB::kRelative, false, "/stream/", "/stream/trackID=0"},
      {"no Content-Base: the DESCRIBE URL", CB::kNone, false, "/stream", "/stream/trackID=0"},
      {"session-level control wins over Content-Base", CB::kSdpControl, false, "/stream/", "/stream/trackID=0"},
      {"control * falls back to Content-Base", CB::kSdpStar, false, "/stream/", "/stream/trackID=0"},
      {"absolute media control on another host", CB::kAbsolute, true, "/stream/", "/stream/trackID=0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    democam::Options o;
    o.content_base = tc.form;
    o.absolute_media_control = tc.absolute_media_control;
    StartCamera(o);
    Client c(io_.executor(), ClientSettings{});
    auto b = Begin(c, cam_->Url());
    ASSERT_FALSE(b.err) << b.err.Text();
    EXPECT_EQ(b.describe.base_url.RequestString(), U(tc.base));
    Close(c);
    EXPECT_TRUE(cam_->WaitForClosed(3s));
    auto lines = RequestLines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[2], "SETUP " + U(tc.setup));
    EXPECT_EQ(lines[4], "PLAY " + U(tc.base));
  }
}

TEST_F(ClientTest, KeepAlives) {
  struct Case {
    bool get_parameter;
    std::string method;
  };
  for (const Case& tc : {Case{true, "GET_PARAMETER"}, Case{false, "OPTIONS"}}) {
    SCOPED_TRACE(tc.method);
    democam::Options o;
    o.session_timeout = 1;  // keep-alives every 0.8 s
    o.public_get_parameter = tc.get_parameter;
    StartCamera(o);
    Client c(io_.executor(), ClientSettings{});
    auto b = Begin(c, cam_->Url());
    ASSERT_FALSE(b.err) << b.err.Text();
    auto keepalives = [&](const std::vector<democam::Seen>& seen) {
      int n = 0;
      for (size_t i = 5; i < seen.size(); ++i) n += seen[i].request.method == tc.method;
      return n;
    };
    ASSERT_TRUE(cam_->WaitFor([&](const auto& s) { return keepalives(s) >= 2; }, 4s));
    Close(c);
    auto seen = cam_->Requests();
    const auto& ka = seen[5].request;
    EXPECT_EQ(ka.method, tc.method);
    EXPECT_EQ(ka.url, U("/stream/"));  // the base URL
    EXPECT_NE(ka.headers.Get("Session"), nullptr);
    EXPECT_EQ(*ka.headers.Get("User-Agent"), "KVQ");
  }
  EXPECT_EQ(ClientSettings{}.keepalive_period, 30s);
}

// What the client counts for its camera's metrics, over either transport:
// a camera that asks for Digest credentials, leaves out every 10th video
// packet and takes keep-alives every 0.8 s.
TEST_F(ClientTest, CountsIntoItsCamerasMetrics) {
  for (TransportMode mode : {TransportMode::kUDP, TransportMode::kTCP}) {
    const bool udp = mode == TransportMode::kUDP;
    SCOPED_TRACE(udp ? "udp" : "tcp");
    democam::Options o;
    o.auth = Auth::kDigest;
    o.audio = false;
    o.drop_every = 10;
    o.session_timeout = 1;
    StartCamera(o);
    metrics::CameraMetrics block("cam");
    ClientSettings s = Over(mode);
    s.metrics = &block;
    Client c(io_.executor(), s);
    auto b = Begin(c, cam_->Url());
    ASSERT_FALSE(b.err) << b.failed << ": " << b.err.Text();
    auto count = [&](const std::string& method, int status) {
      for (const auto& r : block.Read(metrics::CoarseNowNs()).requests) {
        if (r.method == method && r.status == status) return r.count;
      }
      return uint64_t{0};
    };
    // Two keep-alives answered, besides the OPTIONS before DESCRIBE.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (count("OPTIONS", 200) + count("GET_PARAMETER", 200) < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    Close(c);
    auto m = block.Read(metrics::CoarseNowNs());
    EXPECT_EQ(m.transport, udp ? metrics::Transport::kUDP : metrics::Transport::kTCP);
    EXPECT_GE(count("OPTIONS", 200) + count("GET_PARAMETER", 200), 3u);
    // The first request is refused for want of credentials, then taken.
    uint64_t refused = 0;
    for (const auto& r : m.requests) refused += r.status == 401 ? r.count : 0;
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(count("DESCRIBE", 200), 1u);
    EXPECT_EQ(count("SETUP", 200), 1u);
    EXPECT_EQ(count("PLAY", 200), 1u);
    // Nine of every ten video packets come; each tenth is a gap of one.
    // Over TCP a gap counts when the packet after it comes; over UDP only
    // once the reordering window has given up on it, which at this rate
    // takes longer than the test, so there no more than that.
    ASSERT_GT(m.packets_received, 40u);
    if (udp) {
      EXPECT_LE(static_cast<double>(m.packets_lost), m.packets_received / 9.0 + 2);
    } else {
      EXPECT_NEAR(static_cast<double>(m.packets_lost), m.packets_received / 9.0, 2.0)
          << m.packets_lost << " lost, " << m.packets_received << " received";
    }
    EXPECT_LT(m.since_last_packet, 2.0);
    cam_.reset();
  }
}

TEST_F(ClientTest, WhilePlaying) {
  struct Case {
    std::string name;
    democam::Options options;
    std::array<std::string, 2> log;  // over TCP, over UDP: a line the recorder logs (regex); empty: none
    std::array<std::string, 2> end;  // the error that ends the client; empty: still running after a second
    // Over UDP a loss shows once the reordering window has given up on the
    // packet, which takes longer: UdpTest covers it.
    bool over_udp = true;
  };
  auto with = [](auto f) {
    democam::Options o;
    f(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"unknown payload type",
       with([](auto& o) { o.unknown_payload_type = 99; }),
       {"received RTP packet with unknown payload type: 99", "received RTP packet with unknown payload type: 99"},
       {}},
      {"SSRC change",
       with([](auto& o) { o.ssrc_change_after = 300ms; }),
       {"received packet with wrong SSRC [0-9]+, expected [0-9]+",
        "received packet with wrong SSRC [0-9]+, expected [0-9]+"},
       {}},
      {"loss", with([](auto& o) { o.drop_every = 7; }), {"1 RTP packet lost", ""}, {}, false},
      {"oversized RTCP",
       with([](auto& o) { o.oversize_rtcp = 1500; }),
       {R"(RTCP packet size \(1500\) is greater than maximum allowed \(1472\))",
        "RTCP packet is too big to be read with UDP"},
       {}},
      {"oversized RTP",
       with([](auto& o) { o.oversize_rtp = 1473; }),
       {"", "RTP packet is too big to be read with UDP"},
       {}},
      {"silence", with([](auto& o) { o.silence_after = 300ms; }), {}, {"TCP timeout", "UDP timeout"}},
      {"camera TEARDOWN",
       with([](auto& o) {
         o.camera_requests.push_back({"TEARDOWN", 300ms});
       }),
       {},
       {"unhandled method: TEARDOWN", "unhandled method: TEARDOWN"}},
      {"camera OPTIONS",
       with([](auto& o) {
         o.camera_requests.push_back({"OPTIONS", 200ms});
       }),
       {},
       {}},
  };
  for (TransportMode mode : {TransportMode::kTCP, TransportMode::kAuto})
    for (const auto& tc : cases) {
      const size_t k = mode == TransportMode::kTCP ? 0 : 1;
      if (k == 1 && !tc.over_udp) continue;
      SCOPED_TRACE(tc.name + (k == 0 ? " over TCP" : " over UDP"));
      rtsptest::LogCapture log;
      StartCamera(tc.options);
      Client c(io_.executor(), FastSettings(mode));
      std::mutex mu;
      std::vector<std::string> hooked;
      c.OnRequest([&](const Request& r) {
        std::lock_guard lock(mu);
        hooked.push_back(r.method);
      });
      Received rx;
      auto b = Begin(c, cam_->Url(), &rx);
      ASSERT_FALSE(b.err) << b.err.Text();
      if (!tc.end[k].empty()) {
        EXPECT_EQ(Wait(c).Text(), tc.end[k]);
      } else {
        std::this_thread::sleep_for(1200ms);  // the scenario plays out in real time
      }
      if (!tc.log[k].empty()) {
        bool found = false;
        for (const auto& line : log.Lines()) found |= std::regex_match(line, std::regex(tc.log[k]));
        EXPECT_TRUE(found) << log.All();
      }
      if (tc.end[k].empty()) {
        // Still running: packets kept coming.
        EXPECT_GT(rx.Count("video"), 10u);
        Close(c);
      }
      EXPECT_TRUE(cam_->WaitFor([](const auto& s) { return !s.empty() && s.back().request.method == "TEARDOWN"; }, 3s));
      if (tc.name == "camera TEARDOWN" || tc.name == "camera OPTIONS") {
        std::lock_guard lock(mu);
        EXPECT_EQ(hooked, std::vector<std::string>{tc.options.camera_requests[0].method});
      }
      if (tc.name == "camera OPTIONS") {
        auto answers = cam_->Responses();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status_code, 200);
        EXPECT_EQ(*answers[0].headers.Get("CSeq"), "1");
        EXPECT_EQ(*answers[0].headers.Get("User-Agent"), "KVQ");
      }
    }
}

// Over TCP the reader lets the kernel gather a stream's bytes before it is
// woken, by a mark set from the rate. When the stream stops, what was
// gathered under the mark still reaches the handler before the silence
// ends the session.
TEST_F(ClientTest, BytesGatheredUnderTheMarkAreNotHeldBack) {
  democam::Options o;
  o.silence_after = 1500ms;
  StartCamera(o);
  cam_->RecordTraffic(true);
  ClientSettings s = FastSettings();
  s.read_timeout = 2s;
  s.check_timeout_period = 500ms;
  s.tcp_read_gather_time = 500ms;  // the mark: half a second of the stream
  Client c(io_.executor(), s);
  Received rx;
  auto b = Begin(c, cam_->Url(), &rx);
  ASSERT_FALSE(b.err) << b.err.Text();
  EXPECT_EQ(Wait(c).Text(), "TCP timeout");
  size_t sent = 0;
  for (const democam::SentPacket& p : cam_->Packets()) sent += p.track == 0 && !p.dropped;
  EXPECT_GT(sent, 50u);
  EXPECT_EQ(rx.Count("video"), sent);
}

TEST_F(ClientTest, AnsweredChannelPairIsTaken) {
  democam::Options o;
  o.channel_offset = 4;  // the first SETUP asks 0-1 and is given 4-5
  StartCamera(o);
  Client c(io_.executor(), Over(TransportMode::kTCP));
  Received rx;
  auto b = Begin(c, cam_->Url(), &rx);
  ASSERT_FALSE(b.err) << b.err.Text();
  std::this_thread::sleep_for(500ms);
  Close(c);
  auto seen = cam_->Requests();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(*seen[3].request.headers.Get("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");  // lowest free
  EXPECT_GT(rx.Count("video"), 3u);
  EXPECT_GT(rx.Count("audio"), 3u);
}

TEST_F(ClientTest, StateErrorsAndSettings) {
  Client c(io_.executor(), ClientSettings{});
  EXPECT_EQ(io_.Run(c.Play()).err.Text(), "must be in state [prePlay], while is in state initial");
  EXPECT_EQ(c.Start("http", "127.0.0.1").Text(), "unsupported scheme 'http'");
  ClientSettings bad;
  bad.read_timeout = 0s;
  Client d(io_.executor(), bad);
  EXPECT_TRUE(d.Start("rtsp", "127.0.0.1"));
  ClientSettings s;
  EXPECT_EQ(s.user_agent, "KVQ");
  EXPECT_EQ(s.read_timeout, 10s);
  EXPECT_EQ(s.write_timeout, 10s);
  EXPECT_EQ(s.max_packet_size, 1472u);
}

// An exception escaping the packet handler, over either transport, ends the
// client with it as the error instead of stopping its loop without a word.
TEST_F(ClientTest, AnExceptionFromThePacketHandlerEndsTheClient) {
  StartCamera({});
  for (TransportMode mode : {TransportMode::kTCP, TransportMode::kUDP}) {
    SCOPED_TRACE(mode == TransportMode::kTCP ? "TCP" : "UDP");
    Client c(io_.executor(), Over(mode));
    base::Error err = io_.Run([&]() -> asio::awaitable<base::Error> {
      auto [u, perr] = url::Parse(U("/stream"));
      if (auto e = c.Start(u.scheme, u.host)) co_return e;
      DescribeResult d = co_await c.Describe(u);
      if (d.err) co_return d.err;
      base::Error setup = co_await c.SetupAll(d.base_url, d.desc.medias);
      if (setup) co_return setup;
      c.OnPacketRTP([](const sdp::Media&, const sdp::Format&, const rtp::Packet&) {
        throw std::runtime_error("the handler failed");
      });
      PlayResult play = co_await c.Play();
      if (play.err) co_return play.err;
      co_return co_await c.Wait();
    }());
    EXPECT_EQ(err.Text(), "uncaught std::runtime_error: the handler failed");
    Close(c);
  }
}

}  // namespace
}  // namespace rtsp
