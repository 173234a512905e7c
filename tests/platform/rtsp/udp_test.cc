// The client over UDP against our scripted camera: what reaches the
// camera's ports (the first packets after PLAY, the receiver reports field
// by field), the order restored after loss and reordering, the switches to
// TCP, and what the client takes from whom.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/rtp/receiver_report.h"
#include "platform/rtp/rtcp_packet.h"
#include "platform/rtsp/client.h"
#include "platform/rtsp/rtp_info_header.h"
#include "platform/rtsp/transport_header.h"
#include "platform/url/url.h"
#include "tests/support/rtsp/rtsp_support.h"
#include "tests/support/support.h"
#include "tools/democam/server.h"

namespace rtsp {
namespace {

using namespace std::chrono_literals;

// A packet as the handler saw it.
struct Got {
  uint16_t seq;
  uint32_t ssrc;
  bool pts_ok;
  int64_t pts;
};

// What the packet handler saw, per media type, and whether the handler of
// one media ever ran twice at the same time.
struct Received {
  std::mutex mu;
  std::map<std::string, std::vector<Got>> by_media;
  // Handlers of one media running at once; video and audio run beside each
  // other, so each has its own counter, made before any handler runs.
  std::atomic<int> inside_video{0};
  std::atomic<int> inside_other{0};
  std::atomic<int>& Inside(const std::string& type) { return type == "video" ? inside_video : inside_other; }
  std::atomic<bool> overlapped{false};

  size_t Count(const std::string& type) {
    std::lock_guard lock(mu);
    return by_media[type].size();
  }
  std::vector<Got> Of(const std::string& type) {
    std::lock_guard lock(mu);
    return by_media[type];
  }
  bool WaitFor(const std::string& type, size_t n, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (Count(type) < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

class UdpTest : public ::testing::Test {
 protected:
  void StartCamera(democam::Options o) {
    cam_ = std::make_unique<democam::Server>(std::move(o));
    cam_->RecordTraffic(true);
    ASSERT_FALSE(cam_->Listen());
    cam_->RunInBackground();
  }

  // A camera that answers but sends no stream: the test sends it itself,
  // from a socket of its own (any_port_enable).
  ClientSettings StartCameraTheTestSendsFor(democam::Options o = {}) {
    o.udp_blocked = true;
    o.audio = false;
    StartCamera(o);
    ClientSettings s;
    s.any_port_enable = true;
    return s;
  }

  // A video RTP packet of democam's SSRC 0x4B565131 holding a non-IDR
  // slice, of `size` bytes in all.
  static std::vector<uint8_t> VideoDatagram(uint16_t seq, size_t size) {
    std::vector<uint8_t> p(size, 0x5A);
    p[0] = 0x80;
    p[1] = 0x80 | 96;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[8] = 0x4B;
    p[9] = 0x56;
    p[10] = 0x51;
    p[11] = 0x31;
    p[12] = 0x41;
    return p;
  }

  static ClientSettings Fast() {
    ClientSettings s;
    s.read_timeout = 1s;
    s.initial_udp_read_timeout = 1s;
    s.receiver_report_period = 500ms;
    return s;
  }

  // Start, describe, set up all media, install the handler, play.
  base::Error Begin(Client& c, Received* rx, std::string* rtp_info = nullptr) {
    return io_.Run([&]() -> asio::awaitable<base::Error> {
      auto [u, perr] = url::Parse(cam_->Url());
      if (perr) co_return perr;
      base::Error serr = c.Start(u.scheme, u.host);
      if (serr) co_return serr;
      auto d = co_await c.Describe(u);
      if (d.err) co_return d.err;
      base::Error setup_err = co_await c.SetupAll(d.base_url, d.desc.medias);
      if (setup_err) co_return setup_err;
      c.OnPacketRTP([&c, rx](const sdp::Media& m, const sdp::Format&, const rtp::Packet& p) {
        if (rx->Inside(m.type).fetch_add(1) != 0) rx->overlapped = true;
        auto pts = c.PacketPTS(m, p);
        {
          std::lock_guard lock(rx->mu);
          rx->by_media[m.type].push_back({p.sequence_number, p.ssrc, pts.ok, pts.pts});
        }
        rx->Inside(m.type).fetch_sub(1);
      });
      auto play = co_await c.Play();
      if (const std::string* v = play.response.headers.Get("RTP-Info"); v != nullptr && rtp_info != nullptr) {
        *rtp_info = *v;
      }
      co_return play.err;
    }());
  }

  // The camera's requests as "connection METHOD transport-kind".
  std::vector<std::string> Exchange() {
    std::vector<std::string> out;
    for (const auto& s : cam_->Requests()) {
      std::string line = std::to_string(s.connection) + " " + s.request.method;
      if (const std::string* t = s.request.headers.Get("Transport"); t != nullptr) {
        line += t->find("TCP") != std::string::npos ? " tcp" : " udp";
      }
      out.push_back(line);
    }
    return out;
  }

  // The client ports of each SETUP over UDP, in order.
  std::vector<PortPair> ClientPorts() {
    std::vector<PortPair> out;
    for (const auto& s : cam_->Requests()) {
      const std::string* t = s.request.headers.Get("Transport");
      if (t == nullptr) continue;
      auto [th, err] = ParseTransportHeader(*t);
      if (!err && th.client_ports) out.push_back(*th.client_ports);
    }
    return out;
  }

  rtsptest::LogCapture log_;
  rtsptest::IoThread io_{3};
  std::unique_ptr<democam::Server> cam_;
};

TEST_F(UdpTest, FirstPacketsAfterPlayComeFromTheAnnouncedPorts) {
  StartCamera({});
  Client c(io_.executor(), ClientSettings{});
  Received rx;
  ASSERT_FALSE(Begin(c, &rx));
  ASSERT_TRUE(rx.WaitFor("video", 20, 5s));
  ASSERT_TRUE(rx.WaitFor("audio", 5, 5s));
  io_.Run(c.Close());

  auto ports = ClientPorts();
  ASSERT_EQ(ports.size(), 2u);
  // Per track, the first datagram on each of the camera's ports: an empty
  // RTP packet (version 2, everything else 0) and an empty receiver report
  // (sender SSRC 0), from the client's RTP and RTCP port.
  std::vector<uint8_t> rtp(12, 0);
  rtp[0] = 0x80;
  const std::vector<uint8_t> rr = {0x80, 201, 0, 1, 0, 0, 0, 0};
  const auto datagrams = cam_->Datagrams();
  for (int track = 0; track < 2; ++track) {
    SCOPED_TRACE(track);
    std::vector<const democam::Datagram*> first(2, nullptr);
    for (const auto& d : datagrams) {
      if (d.track == track && first[d.rtcp] == nullptr) first[d.rtcp] = &d;
    }
    ASSERT_NE(first[0], nullptr);
    ASSERT_NE(first[1], nullptr);
    EXPECT_EQ(first[0]->data, rtp);
    EXPECT_EQ(first[1]->data, rr);
    EXPECT_EQ(first[0]->from_port, ports[static_cast<size_t>(track)].first);
    EXPECT_EQ(first[1]->from_port, ports[static_cast<size_t>(track)].second);
  }
  // Every packet got a timestamp once timing started, and no media's
  // handler ran twice at once, with three threads under the client.
  for (const auto& g : rx.Of("audio")) EXPECT_TRUE(g.pts_ok);
  EXPECT_FALSE(rx.overlapped);
  EXPECT_FALSE(log_.Has("switching to TCP"));
}

// Loss and reordering on the way: the handler gets every packet that
// arrived, once, in sequence order, and the losses are logged.
TEST_F(UdpTest, OrderRestoredWithinTheWindow) {
  struct Case {
    std::string name;
    int drop_every = 0;
    int reorder_every = 0;
    int duplicate_every = 0;
  };
  const std::vector<Case> cases = {
      {"reordered", 0, 5, 0},
      {"duplicated", 0, 0, 4},
      {"reordered and duplicated", 0, 3, 7},
      {"lost", 9, 0, 0},
      {"lost, reordered and duplicated", 11, 4, 6},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    rtsptest::LogCapture log;
    democam::Options o;
    o.drop_every = tc.drop_every;
    o.reorder_every = tc.reorder_every;
    o.duplicate_every = tc.duplicate_every;
    StartCamera(o);
    Client c(io_.executor(), ClientSettings{});
    Received rx;
    ASSERT_FALSE(Begin(c, &rx));
    // Past the window: losses are given up 64 packets on.
    ASSERT_TRUE(rx.WaitFor("video", 200, 20s)) << rx.Count("video");
    io_.Run(c.Close());

    auto got = rx.Of("video");
    std::vector<uint16_t> sent;  // not dropped, in sequence order
    size_t dropped = 0;
    for (const auto& p : cam_->Packets()) {
      if (p.track != 0) continue;
      if (p.dropped) {
        ++dropped;
      } else {
        sent.push_back(p.seq);
      }
    }
    ASSERT_GE(sent.size(), got.size());
    // The handler's packets are a prefix of what the camera sent, with
    // nothing twice and nothing out of place (the window may still hold
    // the last few when the client closed).
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].seq, sent[i]) << "packet " << i;
    // Each gap (one packet each here) is told once, when the window gives
    // up on it, in lines limited to one a second that carry the number of
    // gaps left out since the one before; the gaps of the last second may
    // not have been told yet when the client closed.
    size_t lines = 0;
    size_t gaps = 0;
    const std::regex lost_line(R"(^1 RTP packet lost(?: \((\d+) more in the last second\))?$)");
    for (const std::string& line : log.Lines()) {
      if (line.find("lost") == std::string::npos) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, lost_line)) << line;
      ++lines;
      gaps += 1 + (m[1].matched ? std::stoul(m[1]) : 0);
    }
    if (tc.drop_every == 0) {
      EXPECT_EQ(gaps, 0u) << log.All();
    } else {
      size_t gaps_passed = 0;
      for (size_t i = 1; i < got.size(); ++i) {
        if (static_cast<uint16_t>(got[i].seq - got[i - 1].seq) != 1) ++gaps_passed;
      }
      EXPECT_GT(gaps_passed, 5u);
      EXPECT_GE(gaps, 1u);
      EXPECT_LE(gaps, gaps_passed);
      EXPECT_LE(gaps, dropped);
      EXPECT_LT(lines, gaps_passed) << log.All();
    }
  }
}

// What the camera reads in the client's receiver reports, against what it
// sent: one block per format and report, losses as left out, the highest
// sequence number, jitter on loopback, and LSR/DLSR of its own sender
// reports.
TEST_F(UdpTest, ReceiverReportsFieldByField) {
  democam::Options o;
  o.drop_every = 10;
  o.sender_report_period = 300ms;
  StartCamera(o);
  ClientSettings s = Fast();
  Client c(io_.executor(), s);
  Received rx;
  ASSERT_FALSE(Begin(c, &rx));
  std::this_thread::sleep_for(2700ms);
  io_.Run(c.Close());

  const auto packets = cam_->Packets();
  const auto srs = cam_->SenderReports();
  std::map<int, std::vector<std::pair<rtp::ReceiverReport, std::chrono::steady_clock::time_point>>> reports;
  for (const auto& d : cam_->Datagrams()) {
    if (!d.rtcp || d.data.size() == 8) continue;  // the first, empty report
    rtp::RtcpReader reader(d.data);
    ASSERT_FALSE(reader.Check());
    const rtp::RtcpPacket* p = reader.Next();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->type, 201);
    auto [rr, err] = rtp::ParseReceiverReport(*p);
    ASSERT_FALSE(err);
    EXPECT_EQ(reader.Next(), nullptr);
    reports[d.track].emplace_back(rr, d.at);
  }
  ASSERT_EQ(reports.size(), 2u);
  std::set<uint32_t> senders;
  for (auto& [track, list] : reports) {
    SCOPED_TRACE(track == 0 ? "video" : "audio");
    // Every 500 ms for about 2.7 s.
    EXPECT_GE(list.size(), 4u);
    EXPECT_LE(list.size(), 6u);
    // The packets the camera sent of this track, by extended sequence
    // number: the first is the base, each next one more.
    std::vector<bool> dropped;
    uint32_t ssrc = 0;
    uint32_t first_seq = 0;
    for (const auto& p : packets) {
      if (p.track != track) continue;
      if (dropped.empty()) {
        ssrc = p.ssrc;
        first_seq = p.seq;
      }
      dropped.push_back(p.dropped);
    }
    ASSERT_FALSE(dropped.empty());
    uint32_t prev_expected = 0, prev_lost = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE("report " + std::to_string(i));
      const auto& [rr, at] = list[i];
      senders.insert(rr.sender_ssrc);
      EXPECT_EQ(rr.sender_ssrc, list[0].first.sender_ssrc);  // one SSRC per format
      ASSERT_EQ(rr.blocks.size(), 1u);
      const rtp::ReportBlock& b = rr.blocks[0];
      EXPECT_EQ(b.ssrc, ssrc);
      ASSERT_GE(b.highest_sequence, first_seq);
      const size_t highest = b.highest_sequence - first_seq;  // index of the packet
      ASSERT_LT(highest, dropped.size());
      EXPECT_FALSE(dropped[highest]);
      uint32_t lost = 0;
      for (size_t k = 0; k <= highest; ++k) lost += dropped[k];
      EXPECT_EQ(b.cumulative_lost, static_cast<int32_t>(lost));
      if (track == 1) {
        EXPECT_EQ(lost, 0u);  // only video is dropped
      }
      const uint32_t expected = static_cast<uint32_t>(highest + 1);
      const uint32_t interval = expected - prev_expected;
      const uint32_t fraction = interval == 0 ? 0 : ((lost - prev_lost) << 8) / interval;
      EXPECT_EQ(b.fraction_lost, fraction);
      prev_expected = expected;
      prev_lost = lost;
      // Loopback: audio well under 20 ms of jitter in its clock. Video
      // goes out in decode order with presentation timestamps, so its
      // B-frames show as up to a few frames of jitter: under 100 ms.
      EXPECT_LT(b.jitter, track == 0 ? 9000u : 160u);
      // LSR: one of the camera's sender reports of this track sent before
      // the receiver report arrived (the latest, or one still on its way);
      // DLSR: the time since, in 1/65536 s.
      const democam::SentReport* named = nullptr;
      for (const auto& sr : srs) {
        if (sr.track == track && sr.compact_ntp == b.lsr) named = &sr;
      }
      ASSERT_NE(named, nullptr) << "LSR " << b.lsr;
      ASSERT_LE(named->at, at);
      double since = std::chrono::duration<double>(at - named->at).count();
      EXPECT_LT(since, 0.7);
      EXPECT_NEAR(b.dlsr / 65536.0, since, 0.05);
    }
  }
  EXPECT_EQ(senders.size(), 2u);  // a random SSRC per format
}

// The ways a session ends up on TCP, as the camera sees them, and that
// the recording goes on over it.
TEST_F(UdpTest, SwitchesToTCP) {
  struct Case {
    std::string name;
    democam::Options options;
    std::string line;
    std::vector<std::string> exchange;  // "connection METHOD [tcp|udp]"
  };
  auto with = [](auto f) {
    democam::Options o;
    f(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"461 to the UDP SETUP",
       with([](auto& o) { o.tcp_only = true; }),
       "switching to TCP because server requested it",
       {"1 OPTIONS", "1 DESCRIBE", "1 SETUP udp", "1 SETUP tcp", "1 SETUP tcp", "1 PLAY", "1 TEARDOWN"}},
      {"TCP answer to the UDP SETUP",
       with([](auto& o) { o.tcp_answer_to_udp = true; }),
       "switching to TCP because server requested it",
       {"1 OPTIONS", "1 DESCRIBE", "1 SETUP udp", "1 TEARDOWN", "2 OPTIONS", "2 DESCRIBE", "2 SETUP tcp", "2 SETUP tcp",
        "2 PLAY", "2 TEARDOWN"}},
      {"UDP blocked",
       with([](auto& o) { o.udp_blocked = true; }),
       "no UDP packets received, switching to TCP",
       {"1 OPTIONS", "1 DESCRIBE", "1 SETUP udp", "1 SETUP udp", "1 PLAY", "1 TEARDOWN", "2 OPTIONS", "2 DESCRIBE",
        "2 SETUP tcp", "2 SETUP tcp", "2 PLAY", "2 TEARDOWN"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    rtsptest::LogCapture log;
    StartCamera(tc.options);
    Client c(io_.executor(), Fast());
    Received rx;
    ASSERT_FALSE(Begin(c, &rx));
    ASSERT_TRUE(rx.WaitFor("video", 30, 5s));
    ASSERT_TRUE(rx.WaitFor("audio", 10, 5s));
    // Still going after the silence checks would have ended it.
    std::this_thread::sleep_for(1200ms);
    size_t video = rx.Count("video");
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(rx.Count("video"), video);
    io_.Run(c.Close());
    EXPECT_TRUE(cam_->WaitForClosed(3s));
    EXPECT_EQ(Exchange(), tc.exchange);
    EXPECT_EQ(log.Count(tc.line), 1u) << log.All();
    EXPECT_FALSE(log.Has("lost")) << log.All();
    // The TCP stream is timed from its own start.
    auto got = rx.Of("video");
    size_t timed = 0;
    for (const auto& g : got) timed += g.pts_ok;
    EXPECT_GT(timed, 20u);
    EXPECT_FALSE(rx.overlapped);
  }
}

// The switch to TCP goes back to the same camera on a new connection: its
// first request carries the authorization agreed on the old one, instead
// of taking a 401 first; every request of the new connection has it.
TEST_F(UdpTest, SwitchToTCPKeepsTheAgreedAuthorization) {
  struct Case {
    std::string name;
    democam::Options options;
    std::vector<std::string> exchange;  // "connection METHOD [tcp|udp] [auth]"
  };
  auto with = [](auto f) {
    democam::Options o;
    f(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"TCP answer to the UDP SETUP, Digest",
       with([](auto& o) {
         o.tcp_answer_to_udp = true;
         o.auth = democam::Options::Auth::kDigestMD5;
       }),
       {"1 OPTIONS", "1 DESCRIBE", "1 DESCRIBE auth", "1 SETUP udp auth", "1 TEARDOWN auth", "2 OPTIONS auth",
        "2 DESCRIBE auth", "2 SETUP tcp auth", "2 SETUP tcp auth", "2 PLAY auth", "2 TEARDOWN auth"}},
      {"UDP blocked, Basic",
       with([](auto& o) {
         o.udp_blocked = true;
         o.auth = democam::Options::Auth::kBasic;
       }),
       {"1 OPTIONS", "1 DESCRIBE", "1 DESCRIBE auth", "1 SETUP udp auth", "1 SETUP udp auth", "1 PLAY auth",
        "1 TEARDOWN auth", "2 OPTIONS auth", "2 DESCRIBE auth", "2 SETUP tcp auth", "2 SETUP tcp auth", "2 PLAY auth",
        "2 TEARDOWN auth"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    StartCamera(tc.options);
    Client c(io_.executor(), Fast());
    Received rx;
    ASSERT_FALSE(Begin(c, &rx));
    ASSERT_TRUE(rx.WaitFor("video", 30, 5s));
    io_.Run(c.Close());
    EXPECT_TRUE(cam_->WaitForClosed(3s));
    std::vector<std::string> exchange;
    for (const auto& seen : cam_->Requests()) {
      std::string line = std::to_string(seen.connection) + " " + seen.request.method;
      if (const std::string* t = seen.request.headers.Get("Transport"); t != nullptr) {
        line += t->find("TCP") != std::string::npos ? " tcp" : " udp";
      }
      if (seen.request.headers.Get("Authorization") != nullptr) line += " auth";
      exchange.push_back(line);
    }
    EXPECT_EQ(exchange, tc.exchange);
  }
}

// Only the camera's address and the server port named for a port count:
// datagrams from anywhere else are neither handed on nor logged, and do not
// keep a silent session on UDP.
TEST_F(UdpTest, DatagramsFromElsewhereAreNotTaken) {
  democam::Options o;
  o.udp_blocked = true;
  StartCamera(o);
  Client c(io_.executor(), Fast());
  Received rx;
  ASSERT_FALSE(Begin(c, &rx));
  auto ports = ClientPorts();
  ASSERT_EQ(ports.size(), 2u);

  // A stranger on loopback sends well-formed RTP and RTCP to the client's
  // ports until the client gives up on UDP.
  asio::io_context io;
  asio::ip::udp::socket stranger(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<uint8_t> pkt = {0x80, 96, 0, 1, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF, 0x65, 0x88};
  std::vector<uint8_t> rr = {0x80, 201, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF};
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < end && !log_.Has("switching to TCP")) {
    for (const auto& p : ports) {
      asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(p.first));
      asio::ip::udp::endpoint to_rtcp(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(p.second));
      stranger.send_to(asio::buffer(pkt), to);
      stranger.send_to(asio::buffer(rr), to_rtcp);
      ++pkt[3];
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(log_.WaitFor("no UDP packets received, switching to TCP", 3s));
  ASSERT_TRUE(rx.WaitFor("video", 10, 5s));
  io_.Run(c.Close());
  for (const auto& g : rx.Of("video")) EXPECT_NE(g.ssrc, 0xDEADBEEFu);
  EXPECT_FALSE(log_.Has("unknown payload type"));
  EXPECT_FALSE(log_.Has("wrong SSRC"));
}

// A camera that changes its SSRC: every later packet is dropped with its
// line, and since datagrams keep coming, no UDP timeout ends the session.
TEST_F(UdpTest, SsrcChangeKeepsTheSessionAlive) {
  democam::Options o;
  o.ssrc_change_after = 200ms;
  StartCamera(o);
  Client c(io_.executor(), Fast());
  Received rx;
  ASSERT_FALSE(Begin(c, &rx));
  std::this_thread::sleep_for(2500ms);  // 2.5 x the read timeout
  EXPECT_FALSE(log_.Has("UDP timeout"));
  EXPECT_TRUE(log_.Has("received packet with wrong SSRC"));
  size_t video = rx.Count("video");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rx.Count("video"), video);  // nothing of the new SSRC is taken
  io_.Run(c.Close());
  EXPECT_EQ(io_.Run(c.Wait()).Text(), "terminated");
}

// Over UDP each media has its own receiving task: while the handler holds
// up video (as a rotation holding the muxer's lock would), audio keeps
// flowing. Over TCP one reader delivers everything in turn.
TEST_F(UdpTest, VideoAndAudioAreHandledAtTheSameTime) {
  for (TransportMode mode : {TransportMode::kAuto, TransportMode::kTCP}) {
    SCOPED_TRACE(mode == TransportMode::kTCP ? "TCP" : "UDP");
    StartCamera({});
    ClientSettings s;
    s.transport = mode;
    Client c(io_.executor(), s);
    std::atomic<int> audio{0};
    std::atomic<int> audio_while_held{-1};
    std::atomic<bool> held{false};
    base::Error err = io_.Run([&]() -> asio::awaitable<base::Error> {
      auto [u, perr] = url::Parse(cam_->Url());
      base::Error serr = c.Start(u.scheme, u.host);
      if (serr) co_return serr;
      auto d = co_await c.Describe(u);
      if (d.err) co_return d.err;
      base::Error setup_err = co_await c.SetupAll(d.base_url, d.desc.medias);
      if (setup_err) co_return setup_err;
      c.OnPacketRTP([&](const sdp::Media& m, const sdp::Format&, const rtp::Packet&) {
        if (m.type == "audio") {
          ++audio;
          return;
        }
        // The first video packet after audio has started: held for half a
        // second.
        if (audio.load() == 0 || held.exchange(true)) return;
        int before = audio.load();
        std::this_thread::sleep_for(500ms);
        audio_while_held = audio.load() - before;
      });
      auto play = co_await c.Play();
      co_return play.err;
    }());
    ASSERT_FALSE(err) << err.Text();
    for (int i = 0; i < 200 && audio_while_held.load() < 0; ++i) std::this_thread::sleep_for(10ms);
    io_.Run(c.Close());
    if (mode == TransportMode::kTCP) {
      EXPECT_EQ(audio_while_held.load(), 0);
    } else {
      EXPECT_GE(audio_while_held.load(), 15);  // 25 packets in 500 ms of 20 ms audio
    }
  }
}

// A burst that waits in the port while the handler is held up, as during a
// rotation: more datagrams than the receive loop takes per call and per
// wake-up, with a datagram of each too-big kind and a stranger's in the
// middle. Once the handler returns, every packet arrives in order, each
// too-big datagram is logged once, and the stranger's is left out.
TEST_F(UdpTest, BurstWaitingInThePortIsTakenInOrder) {
  Client c(io_.executor(), StartCameraTheTestSendsFor());
  std::mutex mu;
  std::vector<uint16_t> got;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  base::Error err = io_.Run([&]() -> asio::awaitable<base::Error> {
    auto [u, perr] = url::Parse(cam_->Url());
    base::Error serr = c.Start(u.scheme, u.host);
    if (serr) co_return serr;
    auto d = co_await c.Describe(u);
    if (d.err) co_return d.err;
    base::Error setup_err = co_await c.SetupAll(d.base_url, d.desc.medias);
    if (setup_err) co_return setup_err;
    c.OnPacketRTP([&](const sdp::Media&, const sdp::Format&, const rtp::Packet& p) {
      {
        std::lock_guard lock(mu);
        got.push_back(p.sequence_number);
      }
      if (!entered.exchange(true)) {
        for (int i = 0; i < 500 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
      }
    });
    auto play = co_await c.Play();
    co_return play.err;
  }());
  ASSERT_FALSE(err) << err.Text();
  auto ports = ClientPorts();
  ASSERT_EQ(ports.size(), 1u);

  asio::io_context io;
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(ports[0].first));
  asio::ip::udp::socket sender(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket stranger(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  constexpr uint16_t kPackets = 200;
  sender.send_to(asio::buffer(VideoDatagram(0, 40)), to);
  for (int i = 0; i < 300 && !entered.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered.load());
  for (uint16_t seq = 1; seq < kPackets; ++seq) {
    if (seq == 40) sender.send_to(asio::buffer(VideoDatagram(1000, 1473)), to);  // fills the room exactly
    if (seq == 70) {
      auto p = VideoDatagram(seq, 40);
      p[11] = 0x32;  // its own SSRC, which would be logged as wrong if taken
      stranger.send_to(asio::buffer(p), to);
    }
    if (seq == 150) sender.send_to(asio::buffer(VideoDatagram(1001, 3000)), to);  // cut by the kernel
    sender.send_to(asio::buffer(VideoDatagram(seq, 40)), to);
  }
  release = true;
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lock(mu);
      if (got.size() >= kPackets) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  io_.Run(c.Close());

  std::vector<uint16_t> want(kPackets);
  std::iota(want.begin(), want.end(), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(got, want);
  // Two too big within a second: the second is counted, not logged.
  EXPECT_EQ(log_.Count("RTP packet is too big to be read with UDP"), 1u) << log_.All();
  EXPECT_FALSE(log_.Has("lost")) << log_.All();
  EXPECT_FALSE(log_.Has("wrong SSRC")) << log_.All();
}

// A polled port holds what came since its last read. Asked for it (the
// process ending), the client reads it at once and hands it on, in order;
// asked again, or once closed, it has nothing left and says so.
TEST_F(UdpTest, WhatArrivedIsTakenWhenAsked) {
  ClientSettings s = StartCameraTheTestSendsFor();
  s.read_gather_time = std::chrono::hours(1);  // polled, but not within the test
  Client c(io_.executor(), s);
  Received rx;
  ASSERT_FALSE(Begin(c, &rx));
  auto ports = ClientPorts();
  ASSERT_EQ(ports.size(), 1u);

  asio::io_context io;
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(ports[0].first));
  asio::ip::udp::socket sender(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  constexpr uint16_t kPackets = 100;  // more than one batch
  for (uint16_t seq = 0; seq < kPackets; ++seq) sender.send_to(asio::buffer(VideoDatagram(seq, 200)), to);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(rx.Count("video"), 0u);  // still waiting in the port

  ASSERT_EQ(c.ReadArrived().wait_for(2s), std::future_status::ready);
  std::vector<uint16_t> got;
  for (const Got& g : rx.Of("video")) got.push_back(g.seq);
  std::vector<uint16_t> want(kPackets);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
  EXPECT_EQ(c.ReadArrived().wait_for(2s), std::future_status::ready);
  io_.Run(c.Close());
  EXPECT_EQ(c.ReadArrived().wait_for(2s), std::future_status::ready);
  EXPECT_EQ(rx.Count("video"), kPackets);
}

// A camera that bursts: the group of pictures it holds at once on PLAY,
// IDR pictures padded to 2 MB sent at once, or both. The first packet the
// handler gets is the one RTP-Info names, every video packet the camera
// sent follows in order, and no loss is reported: nothing of a burst is
// dropped on our side.
TEST_F(UdpTest, BurstsOfTheCameraArriveWhole) {
  struct Case {
    const char* name;
    bool burst_on_play;
    size_t idr_burst_bytes;
    size_t at_least;  // video packets within the run
  };
  for (const Case& c : {
           // Two seconds of the small clip at once: about a hundred datagrams.
           Case{"BurstOnPlay", true, 0, 150},
           // Some 1500 datagrams of 1400 bytes for each IDR picture.
           Case{"IdrBurst", false, 2 << 20, 1500},
           Case{"BurstOnPlayWithIdrBurst", true, 2 << 20, 3000},
       }) {
    SCOPED_TRACE(c.name);
    democam::Options o;
    o.burst_on_play = c.burst_on_play;
    o.idr_burst_bytes = c.idr_burst_bytes;
    o.rtp_info = true;
    StartCamera(o);
    Client client(io_.executor(), ClientSettings{});
    std::mutex mu;
    std::vector<uint16_t> got;
    std::string rtp_info;
    base::Error err = io_.Run([&]() -> asio::awaitable<base::Error> {
      auto [u, perr] = url::Parse(cam_->Url());
      if (perr) co_return perr;
      if (base::Error serr = client.Start(u.scheme, u.host)) co_return serr;
      auto d = co_await client.Describe(u);
      if (d.err) co_return d.err;
      if (base::Error setup_err = co_await client.SetupAll(d.base_url, d.desc.medias)) co_return setup_err;
      client.OnPacketRTP([&](const sdp::Media& m, const sdp::Format&, const rtp::Packet& p) {
        if (m.type != "video") return;
        std::lock_guard lock(mu);
        got.push_back(p.sequence_number);
      });
      auto play = co_await client.Play();
      if (const std::string* v = play.response.headers.Get("RTP-Info")) rtp_info = *v;
      co_return play.err;
    }());
    ASSERT_FALSE(err) << err.Text();
    // Past the burst on PLAY and the IDR picture after it.
    std::this_thread::sleep_for(2500ms);
    io_.Run(client.Close());

    const auto streams = ParseRtpInfoHeader(rtp_info);
    ASSERT_FALSE(streams.empty()) << rtp_info;
    ASSERT_TRUE(streams[0].seq.has_value()) << rtp_info;  // the video track's
    std::vector<uint16_t> sent;
    for (const auto& p : cam_->Packets()) {
      if (p.track == 0 && !p.dropped) sent.push_back(p.seq);
    }
    std::lock_guard lock(mu);
    ASSERT_GE(got.size(), c.at_least);
    EXPECT_EQ(got.front(), *streams[0].seq);
    ASSERT_LE(got.size(), sent.size());
    sent.resize(got.size());  // what was still on its way when the client closed
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(log_.Has("lost")) << log_.All();
    cam_->Stop();
  }
}

// The first packets after PLAY: nothing in front of the first packet
// received is counted as lost, whatever RTP-Info named; with RTP-Info the
// client waits for a first packet that the second one overtook. Every
// video packet the camera sent reaches the handler in order, and the loss
// line, if any, is the one the case names.
TEST_F(UdpTest, FirstLossCountAfterPlay) {
  struct Case {
    const char* name;
    bool rtp_info;
    int drop_first;           // video packets after PLAY the camera leaves out
    int rtp_info_offset;      // RTP-Info names the first packet's number plus this
    int reorder_every;        // every n-th video packet sent after the next one
    int drop_every;           // every n-th video packet left out
    const char* lost_line;    // the one loss line expected, or none
    bool first_sent_missing;  // the first packet sent is overtaken and comes too late
  };
  for (const Case& c : {
           Case{"NamesItsFirstPacket", true, 0, 0, 0, 0, nullptr, false},
           // Five left out or five named that were never sent look the same
           // on the wire: neither is counted.
           Case{"FirstFiveNotSent", true, 5, 0, 0, 0, nullptr, false},
           Case{"FirstFiveNotSentWithoutRtpInfo", false, 5, 0, 0, 0, nullptr, false},
           Case{"NamesFiveItNeverSent", true, 0, -5, 0, 0, nullptr, false},
           // It sends from before the number it names, or names one far away.
           Case{"NamesALaterPacket", true, 0, 5, 0, 0, nullptr, false},
           Case{"NamesAFarPacket", true, 0, -1000, 0, 0, nullptr, false},
           // The first packet overtaken by the second: with RTP-Info the
           // window waits for it; without, the second started the sequence.
           Case{"FirstOvertaken", true, 0, 0, 1, 0, nullptr, false},
           Case{"FirstOvertakenWithoutRtpInfo", false, 0, 0, 1, 0, nullptr, true},
           // A packet missing between two received ones is lost, once.
           Case{"SixtiethLost", true, 5, 0, 0, 60, "1 RTP packet lost", false},
       }) {
    SCOPED_TRACE(c.name);
    const size_t lost_before = log_.Count("lost");
    const size_t line_before = c.lost_line != nullptr ? log_.Count(c.lost_line) : 0;
    democam::Options o;
    o.rtp_info = c.rtp_info;
    o.drop_first = c.drop_first;
    o.rtp_info_seq_offset = c.rtp_info_offset;
    o.reorder_every = c.reorder_every;
    o.drop_every = c.drop_every;
    StartCamera(o);
    Client client(io_.executor(), ClientSettings{});
    Received rx;
    std::string rtp_info;
    ASSERT_FALSE(Begin(client, &rx, &rtp_info));
    EXPECT_EQ(c.rtp_info, !rtp_info.empty()) << rtp_info;
    // Far enough for the window to give up on what is missing at the start.
    ASSERT_TRUE(rx.WaitFor("video", 100, 10s));
    io_.Run(client.Close());
    cam_->Stop();

    std::vector<uint16_t> sent, got;
    for (const auto& p : cam_->Packets()) {
      if (p.track == 0 && !p.dropped) sent.push_back(p.seq);
    }
    if (c.first_sent_missing) sent.erase(sent.begin());
    for (const Got& g : rx.Of("video")) got.push_back(g.seq);
    ASSERT_LE(got.size(), sent.size());
    sent.resize(got.size());  // what was still on its way, or held, when the client closed
    EXPECT_EQ(got, sent);
    EXPECT_EQ(log_.Count("lost") - lost_before, c.lost_line != nullptr ? 1u : 0u) << log_.All();
    if (c.lost_line != nullptr) {
      EXPECT_EQ(log_.Count(c.lost_line) - line_before, 1u) << log_.All();
    }
  }
}

// Bursts captured from cameras (testdata/<name>.txt: the PLAY answer's
// RTP-Info, then each RTP datagram's time after the PLAY answer, its size
// and sequence number), replayed to the client's RTP port at their own
// pace, numbered from what our camera's RTP-Info names as the capture's
// was: every datagram reaches the handler, in order, and no loss is
// reported.
TEST_F(UdpTest, CapturedBurstsArriveWhole) {
  struct Case {
    const char* capture;
  };
  for (const Case& c : {
           // What queued up in a shared media between DESCRIBE and PLAY:
           // 2.4 MB in 50 ms, then real time.
           Case{"burst_on_play_shared_media"},
           // A shared media's first packet 57 after the number RTP-Info
           // named; the ones in front were never sent to this client.
           Case{"shared_media_first_packet_after_rtp_info"},
           // Its queue, from 279 before the number named, some of it sent
           // before the PLAY answer.
           Case{"shared_media_first_packet_before_rtp_info"},
       }) {
    SCOPED_TRACE(c.capture);
    struct Sent {
      int64_t at_us;
      size_t size;
      uint16_t seq;
    };
    std::vector<Sent> sent;
    std::optional<uint16_t> named;  // the capture's RTP-Info, video first
    std::istringstream text(testsupport::ReadFile(testsupport::SourceDir() / "tests/platform/rtsp/testdata" /
                                                  (std::string(c.capture) + ".txt")));
    for (std::string line; std::getline(text, line);) {
      if (constexpr std::string_view kInfo = "# RTP-Info: "; line.starts_with(kInfo)) {
        const auto streams = ParseRtpInfoHeader(line.substr(kInfo.size()));
        ASSERT_FALSE(streams.empty()) << line;
        named = streams[0].seq;
      }
      if (line.empty() || line[0] == '#') continue;
      Sent d{};
      int marker = 0;
      std::istringstream(line) >> d.at_us >> d.size >> d.seq >> marker;
      ASSERT_GE(d.size, 13u) << line;
      sent.push_back(d);
    }
    ASSERT_GT(sent.size(), 1000u);
    ASSERT_TRUE(named.has_value());

    democam::Options o;
    o.rtp_info = true;
    Client client(io_.executor(), StartCameraTheTestSendsFor(o));
    Received rx;
    std::string rtp_info;
    ASSERT_FALSE(Begin(client, &rx, &rtp_info));
    const auto streams = ParseRtpInfoHeader(rtp_info);
    ASSERT_FALSE(streams.empty()) << rtp_info;
    ASSERT_TRUE(streams[0].seq.has_value()) << rtp_info;
    for (Sent& d : sent) d.seq = static_cast<uint16_t>(d.seq - *named + *streams[0].seq);
    auto ports = ClientPorts();
    ASSERT_EQ(ports.size(), 1u);

    asio::io_context io;
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(ports[0].first));
    asio::ip::udp::socket sender(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<uint8_t> p(65536, 0x5A);
    p[0] = 0x80;
    p[1] = 96;
    p[8] = 0x4B;  // SSRC 0x4B565131
    p[9] = 0x56;
    p[10] = 0x51;
    p[11] = 0x31;
    p[12] = 0x41;  // a non-IDR slice
    const auto start = std::chrono::steady_clock::now();
    for (const Sent& d : sent) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(d.at_us));
      p[2] = static_cast<uint8_t>(d.seq >> 8);
      p[3] = static_cast<uint8_t>(d.seq);
      sender.send_to(asio::buffer(p.data(), d.size), to);
    }
    EXPECT_TRUE(rx.WaitFor("video", sent.size(), 5s));
    io_.Run(client.Close());
    std::vector<uint16_t> got, want;
    for (const Got& g : rx.Of("video")) got.push_back(g.seq);
    for (const Sent& d : sent) want.push_back(d.seq);
    EXPECT_EQ(got, want);
    EXPECT_FALSE(log_.Has("lost")) << log_.All();
  }
}

// Busy client ports are drawn again: with many of the pairs taken on this
// host (one port of each, on all addresses), every SETUP still gets a pair
// of its own, both ports free, p even.
TEST_F(UdpTest, BusyClientPortsAreDrawnAgain) {
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::udp::socket>> taken;
  std::set<int> busy;
  for (int p = 10000; p <= 65534 && taken.size() < 12000; p += 2) {
    // Every other pair: its RTP port for one, its RTCP port for the next.
    if ((p / 2) % 7 < 3) continue;
    const int port = (p / 2) % 2 == 0 ? p : p + 1;
    auto s = std::make_unique<asio::ip::udp::socket>(io);
    asio::error_code ec;
    s->open(asio::ip::udp::v4(), ec);
    if (!ec) s->bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port)), ec);
    if (ec) continue;  // someone else's already
    busy.insert(port);
    taken.push_back(std::move(s));
  }
  ASSERT_GT(taken.size(), 10000u);
  StartCamera({});
  for (int session = 0; session < 4; ++session) {
    Client c(io_.executor(), ClientSettings{});
    Received rx;
    ASSERT_FALSE(Begin(c, &rx));
    io_.Run(c.Close());
  }
  auto ports = ClientPorts();
  ASSERT_EQ(ports.size(), 8u);
  for (const auto& p : ports) {
    EXPECT_EQ(p.first % 2, 0);
    EXPECT_EQ(p.second, p.first + 1);
    EXPECT_EQ(busy.count(p.first) + busy.count(p.second), 0u) << p.first;
  }
  EXPECT_FALSE(log_.Has("switching to TCP"));
}

// What the system grants a port is what it asked for up to
// net.core.rmem_max, and rmem_max above: the figure of the line at start.
TEST(UdpReceiveBuffer, GrantedUpToTheSystemsLimit) {
  int rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  ASSERT_GT(rmem_max, 4096);
  EXPECT_EQ(GrantedUdpReceiveBuffer(rmem_max / 2), rmem_max / 2);
  EXPECT_EQ(GrantedUdpReceiveBuffer(rmem_max), rmem_max);
  EXPECT_EQ(GrantedUdpReceiveBuffer(rmem_max + 65536), rmem_max);
}

}  // namespace
}  // namespace rtsp
