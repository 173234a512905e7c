// The client against GStreamer's RTSP server, a peer nobody here wrote:
// described, set up, played, and H.264 packets reach the handler, over TCP
// with no authentication, Basic and Digest, over UDP with its RTCP, and
// over RTSPS without a UDP port.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "platform/rtp/receiver_report.h"
#include "platform/rtp/rtcp_packet.h"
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
    size_t g711_packets = 0;
    size_t timed = 0;  // packets that got a timestamp
    // The receiver reports the client sent, with the wall clock (as NTP's
    // compact form) at sending.
    std::vector<std::pair<rtp::ReceiverReport, uint32_t>> reports;
    size_t udp_sockets = 0;  // of this process while playing
  };

  // The whole client run against url, until 20 H.264 packets arrived and,
  // with until_lsr, until a receiver report named a sender report.
  Outcome Play(const std::string& text, TransportMode mode = TransportMode::kTCP, bool until_lsr = false) {
    Outcome out;
    std::mutex mu;
    ClientSettings settings;
    settings.transport = mode;
    settings.receiver_report_period = 500ms;
    bool lsr_seen = false;
    settings.on_receiver_report = [&](const sdp::Media&, std::span<const uint8_t> data) {
      rtp::RtcpReader reader(data);
      if (reader.Check()) return;
      const rtp::RtcpPacket* p = reader.Next();
      if (p == nullptr) return;
      auto [rr, err] = rtp::ParseReceiverReport(*p);
      if (err) return;
      std::lock_guard lock(mu);
      lsr_seen |= !rr.blocks.empty() && rr.blocks[0].lsr != 0;
      out.reports.emplace_back(rr, CompactNtpNow());
    };
    Client c(io_.executor(), settings);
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
        if (f.g711) ++out.g711_packets;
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
        if (out.h264_packets >= 20 && (!until_lsr || lsr_seen)) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    out.udp_sockets = OwnUdpSockets();
    io_.Run(c.Close());
    std::lock_guard lock(mu);
    return out;
  }

  // The wall clock as the middle 32 bits of an NTP time.
  static uint32_t CompactNtpNow() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    uint64_t sec = static_cast<uint64_t>(ns / 1000000000) + 2208988800u;
    uint64_t frac = (static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000u;
    return static_cast<uint32_t>(((sec << 32) | frac) >> 16);
  }

  // UDP sockets this process holds: its socket descriptors that the
  // kernel lists as UDP.
  static size_t OwnUdpSockets() {
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
      std::istringstream in(testsupport::ReadFile(table));
      std::string line;
      std::getline(in, line);  // header
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string field;
        for (int i = 0; i < 9 && f >> field; ++i) {
        }
        if (f >> field) inodes.insert(field);
      }
    }
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
      char target[64] = {};
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t len = readlink(path.c_str(), target, sizeof(target) - 1);
      if (len <= 0) continue;
      std::string t(target, static_cast<size_t>(len));
      if (t.rfind("socket:[", 0) == 0 && inodes.count(t.substr(8, t.size() - 9)) > 0) ++n;
    }
    closedir(d);
    return n;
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
    EXPECT_TRUE(out.reports.empty());  // no receiver reports over TCP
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
    // UDP first where the URL allows it: rtsps keeps to TCP.
    auto out = Play(server.Url(true), TransportMode::kAuto);
    ASSERT_FALSE(out.err) << out.failed << ": " << out.err.Text();
    EXPECT_GE(out.h264_packets, 20u);
    EXPECT_EQ(out.udp_sockets, 0u);
    EXPECT_TRUE(out.reports.empty());
    unsetenv("SSL_CERT_FILE");
  }
}

TEST_F(InteropTest, OverUDPWithReceiverReports) {
  rtsptest::GstServerOptions o;
  o.audio = true;
  rtsptest::GstServer server(o);
  ASSERT_TRUE(server.port()) << server.error();
  auto out = Play(server.Url(true), TransportMode::kAuto, true);
  ASSERT_FALSE(out.err) << out.failed << ": " << out.err.Text();
  EXPECT_GE(out.h264_packets, 20u);
  EXPECT_GT(out.g711_packets, 0u);
  EXPECT_EQ(out.udp_sockets, 4u);  // two ports per media
  EXPECT_FALSE(log_.Has("switching to TCP"));

  // One report per format and period, each with one block, from an SSRC
  // of its own per format; once the server's sender report has arrived,
  // LSR names it and DLSR counts from its arrival.
  std::set<uint32_t> senders, sources;
  bool lsr = false;
  for (const auto& [rr, ntp_now] : out.reports) {
    ASSERT_EQ(rr.blocks.size(), 1u);
    const rtp::ReportBlock& b = rr.blocks[0];
    senders.insert(rr.sender_ssrc);
    sources.insert(b.ssrc);
    EXPECT_EQ(b.cumulative_lost, 0);
    EXPECT_EQ(b.fraction_lost, 0);
    if (b.lsr == 0) {
      EXPECT_EQ(b.dlsr, 0u);
      continue;
    }
    lsr = true;
    // The server's clock is this host's: its report was sent DLSR before
    // this one, within the report period and a little.
    EXPECT_LT(b.dlsr, 65536u * 6);
    const uint32_t sent_at = b.lsr + b.dlsr;
    const int32_t off = static_cast<int32_t>(ntp_now - sent_at);
    EXPECT_LT(std::abs(off), 65536 / 5) << "LSR " << b.lsr << " DLSR " << b.dlsr << " now " << ntp_now;
  }
  EXPECT_TRUE(lsr);
  EXPECT_EQ(senders.size(), 2u);
  EXPECT_EQ(sources.size(), 2u);
}

}  // namespace
}  // namespace rtsp
