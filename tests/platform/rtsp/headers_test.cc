#include <gtest/gtest.h>

#include "platform/rtsp/authenticate_header.h"
#include "platform/rtsp/rtp_info_header.h"
#include "platform/rtsp/session_header.h"
#include "platform/rtsp/transport_header.h"

namespace rtsp {
namespace {

TEST(SessionHeaderTest, IdWithoutParametersAndTimeout) {
  struct Case {
    std::string value;
    std::string id;
    int timeout;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"1185377498", "1185377498", 0, true},
           {"1185377498;timeout=60", "1185377498", 60, true},
           {"  A3eqwsafq3rFASqew ; Timeout = 45", "A3eqwsafq3rFASqew", 45, true},
           {"abc;foo=bar;timeout=30", "abc", 30, true},
           {"abc;timeout=soon", "abc", 0, true},
           {"abc;timeout=0", "abc", 0, true},
           {"abc;timeout=-5", "abc", 0, true},
           {";timeout=60", "", 0, false},
           {"", "", 0, false},
       }) {
    SCOPED_TRACE(c.value);
    auto [s, err] = ParseSessionHeader(c.value);
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (!c.ok) continue;
    EXPECT_EQ(s.id, c.id);
    EXPECT_EQ(s.timeout, c.timeout);
  }
}

TEST(TransportHeaderTest, ReadsWhatCamerasAnswer) {
  using P = TransportHeader::Protocol;
  using D = TransportHeader::Delivery;
  struct Case {
    std::string value;
    P protocol;
    D delivery;
    std::optional<PortPair> interleaved, client, server;
    std::optional<uint32_t> ssrc;
    std::string source;
  };
  for (const Case& c : std::vector<Case>{
           {"RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=5a3b2c1d;mode=\"play\"",
            P::kTCP,
            D::kUnicast,
            PortPair{0, 1},
            {},
            {},
            0x5a3b2c1d,
            ""},
           {"RTP/AVP;unicast;client_port=10000-10001;server_port=6970-6971;source=192.0.2.10",
            P::kUDP,
            D::kUnicast,
            {},
            PortPair{10000, 10001},
            PortPair{6970, 6971},
            {},
            "192.0.2.10"},
           {"RTP/AVP/UDP;multicast;client_port=5000", P::kUDP, D::kMulticast, {}, PortPair{5000, 5001}, {}, {}, ""},
           {"rtp/avp/tcp;interleaved=4-5;ssrc=zz", P::kTCP, D::kUnspecified, PortPair{4, 5}, {}, {}, {}, ""},
       }) {
    SCOPED_TRACE(c.value);
    auto [t, err] = ParseTransportHeader(c.value);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(t.protocol, c.protocol);
    EXPECT_EQ(t.delivery, c.delivery);
    EXPECT_EQ(t.interleaved, c.interleaved);
    EXPECT_EQ(t.client_ports, c.client);
    EXPECT_EQ(t.server_ports, c.server);
    EXPECT_EQ(t.ssrc, c.ssrc);
    EXPECT_EQ(t.source, c.source);
  }
}

TEST(TransportHeaderTest, StrayQuotesReadBackTheSameWhenWrittenAgain) {
  auto [t, err] = ParseTransportHeader("RTP/AVP/TCP;mode=\"\"de=\"\"");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(t.mode, "de=");
  auto [again, err2] = ParseTransportHeader(WriteTransportHeader(t));
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(again.mode, t.mode);
}

TEST(TransportHeaderTest, RefusesWhatItCannotRead) {
  for (std::string value : {"RTP/SAVP;unicast", "", "RTP/AVP/TCP;interleaved=0-256", "RTP/AVP;client_port=a-b",
                            "RTP/AVP;server_port=70000-70001", "RTP/AVP/TCP;interleaved=255"}) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(ParseTransportHeader(value).err);
  }
}

TEST(TransportHeaderTest, WritesTheRequestForms) {
  TransportHeader tcp;
  tcp.protocol = TransportHeader::Protocol::kTCP;
  tcp.delivery = TransportHeader::Delivery::kUnicast;
  tcp.interleaved = PortPair{2, 3};
  EXPECT_EQ(WriteTransportHeader(tcp), "RTP/AVP/TCP;unicast;interleaved=2-3");
  TransportHeader udp;
  udp.delivery = TransportHeader::Delivery::kUnicast;
  udp.client_ports = PortPair{10000, 10001};
  EXPECT_EQ(WriteTransportHeader(udp), "RTP/AVP;unicast;client_port=10000-10001");
  tcp.ssrc = 0x1d;
  EXPECT_EQ(WriteTransportHeader(tcp), "RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=0000001D");
  // A client's offer of two transports.
  auto [list, err] = ParseTransportHeaders("RTP/AVP;unicast;client_port=10000-10001, RTP/AVP/TCP;interleaved=0-1");
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].protocol, TransportHeader::Protocol::kTCP);
}

TEST(AuthenticateHeaderTest, ReadsChallenges) {
  auto [d, err] = ParseAuthenticateHeader(
      R"x(Digest realm="IP Camera(C5221)", nonce="0a4f, 11", stale="FALSE", algorithm=SHA-256, opaque="o\"p")x");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(d.scheme, AuthenticateHeader::Scheme::kDigest);
  EXPECT_EQ(d.realm, "IP Camera(C5221)");
  EXPECT_EQ(d.nonce, "0a4f, 11");
  EXPECT_EQ(d.algorithm, "SHA-256");
  EXPECT_EQ(d.opaque, "o\"p");
  EXPECT_FALSE(d.stale);

  auto [b, berr] = ParseAuthenticateHeader("basic realm=\"cam\"");
  ASSERT_FALSE(berr);
  EXPECT_EQ(b.scheme, AuthenticateHeader::Scheme::kBasic);
  EXPECT_EQ(b.realm, "cam");

  for (std::string bad :
       {"Bearer realm=\"x\"", "Digest realm=\"x\"", "Digest realm=\"x, nonce=\"y\"", "Digest realm"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ParseAuthenticateHeader(bad).err);
  }

  // What our scripted camera writes reads back the same.
  auto [again, aerr] = ParseAuthenticateHeader(WriteAuthenticateHeader(d));
  ASSERT_FALSE(aerr);
  EXPECT_EQ(again.nonce, d.nonce);
  EXPECT_EQ(again.opaque, d.opaque);
  EXPECT_EQ(again.algorithm, d.algorithm);
}

// Which stream of the header is the one set up with a URL.
TEST(RtpInfoHeaderTest, FindsTheStreamOfASetUpURL) {
  struct Case {
    std::string value;
    std::string stream_url;
    std::optional<uint16_t> seq;  // of the stream found; none when none is
  };
  for (const Case& c : std::vector<Case>{
           {"url=rtsp://10.0.0.5/live/trackID=0;seq=1,url=rtsp://10.0.0.5/live/trackID=1;seq=2",
            "rtsp://10.0.0.5/live/trackID=1", 2},
           // The camera names itself by another address, or with a port.
           {"url=rtsp://192.168.1.64:554/live/trackID=0;seq=7", "rtsp://cam.example/live/trackID=0", 7},
           // Relative to the base URL, with a query, with a trailing "/".
           {"url=trackID=1;seq=3,url=trackID=2;seq=4", "rtsp://cam/live/trackID=2", 4},
           {"url=rtsp://127.0.0.1:8554/test?cam=1/stream=0;seq=9", "rtsp://127.0.0.1:8554/test?cam=1/stream=0", 9},
           {"url=rtsp://cam/live/;seq=5", "rtsp://cam/live", 5},
           // Not a match: another path, a name that only ends the same.
           {"url=rtsp://cam/other/trackID=1;seq=5", "rtsp://cam/live/trackID=1", std::nullopt},
           {"url=ackID=1;seq=5", "rtsp://cam/live/trackID=1", std::nullopt},
           {"", "rtsp://cam/live", std::nullopt},
       }) {
    SCOPED_TRACE(c.value + " for " + c.stream_url);
    const auto streams = ParseRtpInfoHeader(c.value);
    const RtpInfoEntry* e = FindRtpInfoStream(streams, c.stream_url);
    ASSERT_EQ(e != nullptr, c.seq.has_value());
    if (e != nullptr) {
      EXPECT_EQ(e->seq, c.seq);
    }
  }
}

TEST(RtpInfoHeaderTest, ReadsWhatCamerasAnswer) {
  struct Stream {
    std::string url;
    std::optional<uint16_t> seq = std::nullopt;
    std::optional<uint32_t> rtptime = std::nullopt;
  };
  struct Case {
    std::string value;
    std::vector<Stream> streams;
  };
  for (const Case& c : std::vector<Case>{
           {"url=rtsp://10.0.0.5/live/trackID=0;seq=4521;rtptime=1130411,url=rtsp://10.0.0.5/live/trackID=1;seq=77;"
            "rtptime=80000",
            {{"rtsp://10.0.0.5/live/trackID=0", 4521, 1130411}, {"rtsp://10.0.0.5/live/trackID=1", 77, 80000}}},
           // Blanks after the commas, parameters in another order and case.
           {"url=rtsp://cam/a;RTPTIME=5;Seq=6 , url=rtsp://cam/b;seq=7",
            {{"rtsp://cam/a", 6, 5}, {"rtsp://cam/b", 7, std::nullopt}}},
           // A URL that holds ";" and "," itself.
           {"url=rtsp://cam/media.amp;stream=1,2/track1;seq=1;rtptime=2",
            {{"rtsp://cam/media.amp;stream=1,2/track1", 1, 2}}},
           // Relative URLs, a stream without parameters.
           {"url=trackID=1;seq=65535,url=trackID=2", {{"trackID=1", 65535}, {"trackID=2"}}},
           // Numbers out of range or not numbers: the stream stays, without them.
           {"url=rtsp://cam/x;seq=65536;rtptime=-1", {{"rtsp://cam/x"}}},
           {"url=rtsp://cam/x;seq=;rtptime=4294967296", {{"rtsp://cam/x"}}},
           // What is no stream is left out.
           {"", {}},
           {"seq=1;rtptime=2", {}},
           {"url=;seq=1,url=rtsp://cam/y;seq=2", {{"rtsp://cam/y", 2, std::nullopt}}},
       }) {
    SCOPED_TRACE(c.value);
    auto got = ParseRtpInfoHeader(c.value);
    ASSERT_EQ(got.size(), c.streams.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].url, c.streams[i].url);
      EXPECT_EQ(got[i].seq, c.streams[i].seq);
      EXPECT_EQ(got[i].rtptime, c.streams[i].rtptime);
    }
  }
}

}  // namespace
}  // namespace rtsp
