// The client against GStreamer's RTSP server, a peer nobody here wrote:
// described, set up, played, and H.264 packets reach the handler, over TCP
// with no authentication, Basic and Digest, and over RTSPS.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/rtsp/client.h"
#include "platform/url/url.h"
#include "tests/support/rtsp/rtsp_support.h"
#include "tests/support/support.h"

namespace rtsp {
namespace {

using namespace std::chrono_literals;

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rtsptest::GstServerAvailable()) GTEST_SKIP() << "GStreamer's RTSP server bindings are not installed";
  }

  struct Outcome {
    base::Error err;
    std::string failed;
    size_t h264_packets = 0;
    size_t timed = 0;  // packets that got a timestamp
  };

  // The whole client run against url, until 20 H.264 packets arrived.
  Outcome Play(const std::string& text) {
    Outcome out;
    Client c(io_.executor(), ClientSettings{});
    std::mutex mu;
    auto [u, perr] = url::Parse(text);
    EXPECT_FALSE(perr);
    auto step = io_.Run([&]() -> asio::awaitable<std::pair<std::string, base::Error>> {
      if (auto err = c.Start(u.scheme, u.host); err) co_return std::pair{"start", err};
      auto d = co_await c.Describe(u);
      if (d.err) co_return std::pair{"describe", d.err};
      if (d.desc.medias.empty() || !d.desc.medias[0].formats[0].h264) {
        co_return std::pair{"describe", base::Error::New("no H.264 media")};
      }
      base::Error setup_err = co_await c.SetupAll(d.base_url, d.desc.medias);
      if (setup_err) co_return std::pair{"setup", setup_err};
      c.OnPacketRTP([&](const sdp::Media& m, const sdp::Format& f, const rtp::Packet& p) {
        bool timed = c.PacketPTS(m, p).ok;
        std::lock_guard lock(mu);
        if (f.h264) ++out.h264_packets;
        out.timed += timed;
      });
      auto play = co_await c.Play();
      if (play.err) co_return std::pair{"play", play.err};
      co_return std::pair{"", base::Error()};
    }());
    out.failed = step.first;
    out.err = step.second;
    for (int i = 0; i < 300 && !out.err; ++i) {
      {
        std::lock_guard lock(mu);
        if (out.h264_packets >= 20) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    io_.Run(c.Close());
    std::lock_guard lock(mu);
    return out;
  }

  rtsptest::LogCapture log_;
  rtsptest::IoThread io_;
};

TEST_F(InteropTest, OverTCP) {
  for (std::string auth : {"none", "basic", "digest"}) {
    SCOPED_TRACE(auth);
    rtsptest::GstServerOptions o;
    o.auth = auth;
    o.audio = true;
    rtsptest::GstServer server(o);
    ASSERT_TRUE(server.port()) << server.error();
    auto out = Play(server.Url(true));
    ASSERT_FALSE(out.err) << out.failed << ": " << out.err.Text();
    EXPECT_GE(out.h264_packets, 20u);
    EXPECT_GT(out.timed, 0u);
    if (auth != "none") {
      auto refused = Play(server.Url(false));
      EXPECT_EQ(refused.failed, "describe");
      EXPECT_EQ(refused.err.Text(), "bad status code: 401 (Unauthorized)");
    }
  }
  EXPECT_FALSE(log_.Has("secret"));
}

TEST_F(InteropTest, OverTLS) {
  testsupport::TempDir dir;
  auto ca = rtsptest::MakeTestCA(dir.path());
  for (std::string auth : {"none", "digest"}) {
    SCOPED_TRACE(auth);
    rtsptest::GstServerOptions o;
    o.auth = auth;
    o.cert_file = ca.cert_file;
    o.key_file = ca.key_file;
    rtsptest::GstServer server(o);
    ASSERT_TRUE(server.port()) << server.error();

    // The system's roots do not know the test CA: the certificate is refused.
    testsupport::WriteFile(dir.path() / "other.pem", "");
    setenv("SSL_CERT_FILE", (dir.path() / "other.pem").c_str(), 1);
    auto refused = Play(server.Url(true));
    EXPECT_EQ(refused.failed, "describe");
    EXPECT_NE(refused.err.Text().find("certificate verify failed"), std::string::npos) << refused.err.Text();

    setenv("SSL_CERT_FILE", ca.ca_file.c_str(), 1);
    auto out = Play(server.Url(true));
    ASSERT_FALSE(out.err) << out.failed << ": " << out.err.Text();
    EXPECT_GE(out.h264_packets, 20u);
    unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace rtsp
