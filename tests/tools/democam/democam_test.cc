// democam itself: its packetizer, its clip, its write queue, a client
// that falls behind over TCP, and its stream as an independent reader
// (ffmpeg) sees it.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/g711/expansion.h"
#include "tests/support/process.h"
#include "tests/support/support.h"
#include "tools/democam/clip.h"
#include "tools/democam/packetizer.h"
#include "tools/democam/server.h"
#include "tools/democam/write_queue.h"

namespace democam {
namespace {

using namespace std::chrono_literals;

h264::Bytes Nal(uint8_t header, size_t size) {
  h264::Bytes b(size);
  b[0] = header;
  for (size_t i = 1; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

TEST(PacketizerTest, SingleStapAndFragments) {
  h264::Bytes aud = {0x09, 0xF0};
  h264::Bytes sps = {0x67, 0x4D, 0x40, 0x1E};
  h264::Bytes pps = {0x68, 0xEE, 0x3C};
  h264::Bytes idr = Nal(0x65, 25);
  auto out = PacketizeAccessUnit({aud, sps, pps, idr}, 12);

  // AUD alone; SPS and PPS in one STAP-A (NRI 3 from the SPS); the IDR in
  // three FU-A fragments of at most 12 bytes.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].payload, aud);
  EXPECT_EQ(out[1].payload, (h264::Bytes{0x78, 0, 4, 0x67, 0x4D, 0x40, 0x1E, 0, 3, 0x68, 0xEE, 0x3C}));
  h264::Bytes joined = {0x65};
  for (size_t i = 2; i < 5; ++i) {
    const auto& p = out[i].payload;
    ASSERT_LE(p.size(), 12u);
    EXPECT_EQ(p[0], 0x7C);  // FU indicator: NRI of the IDR, type 28
    EXPECT_EQ(p[1] & 0x1F, 5);
    EXPECT_EQ((p[1] & 0x80) != 0, i == 2) << "start bit";
    EXPECT_EQ((p[1] & 0x40) != 0, i == 4) << "end bit";
    joined.insert(joined.end(), p.begin() + 2, p.end());
  }
  EXPECT_EQ(joined, idr);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].last, i == 4);

  // An SPS whose PPS would not fit beside it goes alone.
  auto apart = PacketizeAccessUnit({sps, pps}, 8);
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_EQ(apart[0].payload, sps);
}

TEST(ClipTest, BundledClipHasBFramesAndLoops) {
  auto [clip, err] = LoadClip(DefaultClipDir());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(clip.video.loop_ticks, 250u * 3600u);  // 10 s at 25 fps
  EXPECT_EQ(clip.audio.loop_ticks, 80000u);
  EXPECT_EQ(h264::TypeOf(clip.sps), h264::NalType::kSPS);
  EXPECT_EQ(h264::TypeOf(clip.pps), h264::NalType::kPPS);
  // B-frames: in decode order the timestamps of access units go back.
  bool backwards = false;
  uint32_t prev = 0;
  for (const auto& p : clip.video.payloads) {
    if (p.marker) {
      backwards |= p.timestamp < prev;
      prev = p.timestamp;
    }
    ASSERT_LE(p.size, 1400u);
  }
  EXPECT_TRUE(backwards);
}

TEST(AlawTest, EncodesEveryCodeBackAndStaysWithinHalfAStep) {
  for (int code = 0; code < 256; ++code) {
    EXPECT_EQ(EncodeAlaw(g711::kAlawTable[static_cast<size_t>(code)]), code) << code;
  }
  // The error of a segment is half its step: 8 in segments 0 and 1, and
  // at most 1/32 of the sample above (A-law's 13-bit magnitude tops out
  // at 32256 for 16-bit samples).
  for (int x = -32768; x <= 32767; ++x) {
    int back = g711::kAlawTable[EncodeAlaw(static_cast<int16_t>(x))];
    ASSERT_LE(std::abs(back - x), std::max(8, std::abs(x) / 32) + (std::abs(x) > 32256 ? 512 : 0)) << x;
    ASSERT_EQ(back >= 0, x >= 0) << x;
  }
}

TEST(AlawTest, FfmpegHearsTheSameToneInBothLaws) {
  // ffmpeg decodes the bundled mu-law track and the A-law track made from
  // it; sample by sample they differ by A-law's rounding only.
  auto [clip, err] = LoadClip(DefaultClipDir());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(clip.alaw.data.size(), clip.audio.data.size());
  ASSERT_EQ(clip.alaw.payloads.size(), clip.audio.payloads.size());
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.path() / "clip.alaw", std::string(clip.alaw.data.begin(), clip.alaw.data.end()));
  auto decode = [&](const std::string& law, const std::filesystem::path& in) {
    auto out = tmp.path() / (law + ".s16");
    auto r = testsupport::Run("ffmpeg -nostdin -v error -f " + law + " -ar 8000 -ac 1 -i " +
                              testsupport::ShellQuote(in.string()) + " -f s16le -y " +
                              testsupport::ShellQuote(out.string()) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    std::string bytes = testsupport::ReadFile(out);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  };
  auto mu = decode("mulaw", std::filesystem::path(DefaultClipDir()) / "clip.ulaw");
  auto a = decode("alaw", tmp.path() / "clip.alaw");
  ASSERT_EQ(mu.size(), clip.audio.data.size());
  ASSERT_EQ(a.size(), mu.size());
  int loud = 0;
  for (size_t i = 0; i < mu.size(); ++i) {
    ASSERT_LE(std::abs(a[i] - mu[i]), std::max(8, std::abs(mu[i]) / 32)) << "sample " << i;
    loud += std::abs(mu[i]) > 1000;
  }
  EXPECT_GT(loud, static_cast<int>(mu.size()) / 2) << "not the tone";
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> Frame(uint8_t channel, const std::vector<uint8_t>& header, const std::vector<uint8_t>& payload) {
  size_t len = header.size() + payload.size();
  std::vector<uint8_t> f = {'$', channel, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  f.insert(f.end(), header.begin(), header.end());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST(WriteQueueTest, WholeFramesInOrderAndDropsPastTheBound) {
  const std::vector<uint8_t> head(12, 0x80);
  const std::vector<uint8_t> p20(20, 0x11), p40(40, 0x22), p10(10, 0x33);
  const std::string answer = "RTSP/1.0 200 OK\r\n\r\n";  // 19 bytes
  WriteQueue q(100);

  q.PushMessage(answer);
  EXPECT_TRUE(q.PushFrame(0, head, p20));  // 36 bytes: 55 queued
  EXPECT_TRUE(q.PushFrame(0, head, p10));  // 26: 81 queued
  EXPECT_FALSE(q.dropping());
  EXPECT_FALSE(q.PushFrame(1, head, p40));  // 56 more would be 137
  EXPECT_TRUE(q.dropping());
  EXPECT_EQ(q.queued(), 81u);
  EXPECT_EQ(q.dropped_frames(), 1u);
  EXPECT_EQ(q.dropped_bytes(), 56u);

  std::vector<uint8_t> want = Bytes(answer);
  for (const auto& f : {Frame(0, head, p20), Frame(0, head, p10)}) want.insert(want.end(), f.begin(), f.end());
  auto taken = q.Take();
  EXPECT_EQ(std::vector<uint8_t>(taken.begin(), taken.end()), want);
  EXPECT_TRUE(q.Take().empty()) << "one write at a time";

  // While those bytes are written they still count; an answer always goes.
  q.PushMessage("ABCDE");
  EXPECT_EQ(q.queued(), 86u);
  q.Written();
  EXPECT_EQ(q.queued(), 5u);
  EXPECT_TRUE(q.PushFrame(2, head, p10));
  EXPECT_FALSE(q.dropping());
  taken = q.Take();
  want = Bytes("ABCDE");
  auto f = Frame(2, head, p10);
  want.insert(want.end(), f.begin(), f.end());
  EXPECT_EQ(std::vector<uint8_t>(taken.begin(), taken.end()), want);
  q.Written();
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(q.Take().empty());
  EXPECT_EQ(q.dropped_frames(), 1u);
}

TEST(WriteQueueTest, RunOfDropsEndsAtHalfTheBound) {
  // Once a frame is dropped, frames that would still fit are dropped too
  // until the client has taken the queue down to half the bound.
  const std::vector<uint8_t> head(12, 0);
  const std::vector<uint8_t> p14(14, 1);  // 30-byte frames
  WriteQueue q(100);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.PushFrame(0, head, p14));  // 90 queued
  EXPECT_FALSE(q.PushFrame(0, head, p14)) << "120 is past the bound";
  EXPECT_FALSE(q.PushFrame(0, {}, {})) << "4 bytes would fit, but the run goes on";
  q.Take();
  EXPECT_FALSE(q.PushFrame(0, head, p14)) << "90 queued are more than half";
  q.Written();
  EXPECT_TRUE(q.PushFrame(0, head, p14));
  EXPECT_FALSE(q.dropping());
  EXPECT_TRUE(q.PushFrame(0, head, p14));
  EXPECT_EQ(q.dropped_frames(), 3u);
  EXPECT_EQ(q.dropped_bytes(), 30u + 4u + 30u);
}

TEST(WriteQueueTest, LengthFieldLimit) {
  WriteQueue q(1 << 20);
  const std::vector<uint8_t> head(12, 0);
  EXPECT_FALSE(q.PushFrame(0, head, std::vector<uint8_t>(0x10000 - 12, 1))) << "65536 bytes do not fit 16 bits";
  EXPECT_TRUE(q.PushFrame(0, head, std::vector<uint8_t>(0xFFFF - 12, 1)));
  auto taken = q.Take();
  ASSERT_EQ(taken.size(), 4u + 0xFFFF);
  EXPECT_EQ(taken[2], 0xFF);
  EXPECT_EQ(taken[3], 0xFF);
  EXPECT_EQ(q.dropped_frames(), 1u);
}

// A clip of big access units (SPS, PPS and a 20 kB IDR slice every 40 ms,
// 500 kB/s), so that a client that stops reading fills the queue at once.
// The bytes do not decode; only their framing matters here.
std::filesystem::path WriteBigClip(const std::filesystem::path& dir) {
  std::string es, index;
  for (int i = 0; i < 5; ++i) {
    size_t offset = es.size();
    es += std::string("\0\0\0\1\x67\x4D\x40\x1E", 8);
    es += std::string("\0\0\0\1\x68\xEE\x3C\x80", 8);
    es += std::string("\0\0\0\1\x65", 5) + std::string(20000, static_cast<char>(0x11 + i));
    index += std::to_string(offset) + " " + std::to_string(es.size() - offset) + " " + std::to_string(i * 3600) + " " +
             std::to_string(i * 3600) + "\n";
  }
  testsupport::WriteFile(dir / "clip.h264", es);
  testsupport::WriteFile(dir / "clip.index", index);
  testsupport::WriteFile(dir / "clip.ulaw", std::string(1600, '\xFF'));
  return dir;
}

// A bare RTSP client on a blocking socket.
class RawClient {
 public:
  RawClient(uint16_t port, int rcvbuf) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(fd_); }
  bool ok() const { return ok_; }

  bool Send(const std::string& s) { return write(fd_, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }
  // Reads what arrives within timeout into in_; false on end or error.
  bool Read(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
    char buf[65536];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    in_.insert(in_.end(), buf, buf + n);
    return true;
  }
  // The next answer's header block (no answer here has a body).
  std::string Answer() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string_view v(reinterpret_cast<const char*>(in_.data()), in_.size());
      if (size_t end = v.find("\r\n\r\n"); end != std::string_view::npos) {
        std::string a(v.substr(0, end + 4));
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(end + 4));
        return a;
      }
      if (!Read(std::chrono::milliseconds(100))) break;
    }
    return "";
  }
  std::vector<uint8_t>& in() { return in_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::vector<uint8_t> in_;
};

TEST(DemocamServerTest, ClientBehindOverTcpLosesWholeFramesOnly) {
  // The client stops reading after PLAY until the camera has dropped
  // frames, then reads again. What arrives is whole interleaved frames,
  // each the clip's payload for its sequence number; the gaps in the
  // sequence numbers are the frames counted as dropped, and the camera
  // logs the start and the end of the run.
  testsupport::TempDir tmp;
  Options o;
  o.clip_dir = WriteBigClip(tmp.path()).string();
  o.audio = false;
  o.sender_report_period = std::chrono::milliseconds(0);
  o.max_queued_bytes = 64 * 1024;
  o.send_buffer = 16 * 1024;
  std::mutex mu;
  std::vector<std::string> logged;
  o.log = [&](std::string_view m) {
    std::lock_guard lock(mu);
    logged.emplace_back(m);
  };
  auto logs = [&] {
    std::lock_guard lock(mu);
    return logged;
  };
  auto [clip, err] = LoadClip(o.clip_dir);
  ASSERT_FALSE(err) << err.Text();
  Server cam(o);
  ASSERT_FALSE(cam.Listen());
  cam.RunInBackground();

  RawClient c(cam.port(), 16384);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("SETUP " + cam.Url() +
                     "/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"));
  std::smatch m;
  std::string setup = c.Answer();
  ASSERT_TRUE(std::regex_search(setup, m, std::regex("Session: ([0-9A-F]+)"))) << setup;
  ASSERT_TRUE(c.Send("PLAY " + cam.Url() + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + m[1].str() + "\r\n\r\n"));
  ASSERT_NE(c.Answer().find("RTSP/1.0 200 OK"), std::string::npos);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cam.drops().frames == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(cam.drops().frames, 0u) << "the camera never dropped a frame";
  const uint64_t dropped_before_reading = cam.drops().frames;
  auto caught_up = [&] {
    auto l = logs();
    return l.size() >= 2 && l[1].find("caught up") != std::string::npos;
  };
  while (!caught_up() && std::chrono::steady_clock::now() < deadline)
    ASSERT_TRUE(c.Read(std::chrono::milliseconds(50)));
  ASSERT_TRUE(caught_up()) << testing::PrintToString(logs());
  // A little more of the stream after the run ended.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
       std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(c.Read(std::chrono::milliseconds(20)));
  }

  const auto& in = c.in();
  size_t i = 0, frames = 0;
  uint64_t advance = 0, missing = 0;
  uint16_t prev = 0;
  while (i + 4 <= in.size()) {
    ASSERT_EQ(in[i], '$') << "at byte " << i << " after " << frames << " frames";
    ASSERT_EQ(in[i + 1], 0);
    size_t len = static_cast<size_t>(in[i + 2] << 8 | in[i + 3]);
    if (i + 4 + len > in.size()) break;  // the last one, still coming
    const uint8_t* rtp = &in[i + 4];
    ASSERT_GE(len, 12u);
    ASSERT_EQ(rtp[0], 0x80);
    ASSERT_EQ(rtp[1] & 0x7F, 96);
    uint16_t seq = static_cast<uint16_t>(rtp[2] << 8 | rtp[3]);
    if (frames > 0) {
      uint16_t step = static_cast<uint16_t>(seq - prev);
      ASSERT_GE(step, 1) << "sequence numbers go on";
      missing += step - 1u;
      advance += step;  // packets since the first, counting those left out
    }
    prev = seq;
    const RtpPayload& p = clip.video.payloads[advance % clip.video.payloads.size()];
    ASSERT_EQ(len - 12, p.size) << "seq " << seq;
    ASSERT_EQ(0, std::memcmp(rtp + 12, clip.video.data.data() + p.offset, p.size)) << "seq " << seq;
    ++frames;
    i += 4 + len;
  }
  EXPECT_GT(frames, 50u);
  EXPECT_GE(missing, dropped_before_reading);
  EXPECT_LE(missing, cam.drops().frames);
  EXPECT_EQ(cam.drops().connections, 1);
  EXPECT_GT(cam.drops().bytes, cam.drops().frames * 12);
  auto l = logs();
  ASSERT_GE(l.size(), 2u);
  EXPECT_NE(l[0].find("connection 1: the client is behind"), std::string::npos) << l[0];
  EXPECT_NE(l[0].find("dropping media frames"), std::string::npos) << l[0];
  cam.Stop();
}

// A video RTP packet as a client received it, and when.
struct Received {
  std::chrono::steady_clock::time_point at;
  uint16_t seq = 0;
  uint32_t ts = 0;
  bool marker = false;
  std::vector<uint8_t> payload;
};

// The NAL units of one access unit put back together from its packets
// (single units, STAP-A, FU-A), with the arrival of its first and last packet.
struct ReceivedUnit {
  std::vector<h264::Bytes> nalus;
  std::chrono::steady_clock::time_point first, last;
  bool idr = false;
  size_t bytes = 0;
};

std::vector<ReceivedUnit> AccessUnits(const std::vector<Received>& packets) {
  std::vector<ReceivedUnit> out;
  bool open = false;
  for (const Received& r : packets) {
    if (!open) out.push_back({{}, r.at, r.at});
    open = true;
    ReceivedUnit& u = out.back();
    u.last = r.at;
    const auto& p = r.payload;
    if (p.empty()) continue;
    const uint8_t type = p[0] & 0x1F;
    if (type == 24) {
      for (size_t i = 1; i + 2 <= p.size();) {
        size_t n = static_cast<size_t>(p[i] << 8 | p[i + 1]);
        u.nalus.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(i + 2),
                             p.begin() + static_cast<std::ptrdiff_t>(std::min(p.size(), i + 2 + n)));
        i += 2 + n;
      }
    } else if (type == 28 && p.size() >= 2) {
      if ((p[1] & 0x80) != 0 || u.nalus.empty())
        u.nalus.push_back({static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F))});
      u.nalus.back().insert(u.nalus.back().end(), p.begin() + 2, p.end());
    } else {
      u.nalus.emplace_back(p.begin(), p.end());
    }
    if (r.marker) open = false;
  }
  if (open) out.pop_back();  // cut off by the end of the capture
  for (auto& u : out) {
    for (const auto& n : u.nalus) {
      u.bytes += n.size();
      u.idr |= !n.empty() && (n[0] & 0x1F) == 5;
    }
  }
  return out;
}

// Plays the camera's video track over UDP or TCP and gathers what arrives
// for the given time after the PLAY answer; *play_at is when the answer
// came, *first_seq the sequence number RTP-Info names.
void PlayVideo(Server& cam, bool udp, std::chrono::milliseconds capture, std::vector<Received>* out,
               std::chrono::steady_clock::time_point* play_at, long* first_seq) {
  // Room for a whole burst in the client's buffers (SO_RCVBUFFORCE as
  // root, past net.core.rmem_max).
  const int want = 8 << 20;
  RawClient c(cam.port(), want);
  ASSERT_TRUE(c.ok());
  int media = -1;
  std::string transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
  if (udp) {
    media = socket(AF_INET, SOCK_DGRAM, 0);
    if (setsockopt(media, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
      setsockopt(media, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(media, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(media, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    transport = "RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1);
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{media};
  ASSERT_TRUE(c.Send("SETUP " + cam.Url() + "/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: " + transport + "\r\n\r\n"));
  std::smatch m;
  std::string setup = c.Answer();
  ASSERT_TRUE(std::regex_search(setup, m, std::regex("Session: ([0-9A-F]+)"))) << setup;
  ASSERT_TRUE(c.Send("PLAY " + cam.Url() + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + m[1].str() + "\r\n\r\n"));
  std::string play = c.Answer();
  *play_at = std::chrono::steady_clock::now();
  ASSERT_NE(play.find("RTSP/1.0 200 OK"), std::string::npos) << play;
  ASSERT_TRUE(std::regex_search(play, m, std::regex("RTP-Info: url=[^;]+/trackID=0;seq=([0-9]+);rtptime=[0-9]+\r\n")))
      << play;
  *first_seq = std::stol(m[1].str());

  auto add = [&](const uint8_t* rtp, size_t n, std::chrono::steady_clock::time_point at) {
    ASSERT_GE(n, 12u);
    out->push_back({at, static_cast<uint16_t>(rtp[2] << 8 | rtp[3]),
                    static_cast<uint32_t>(rtp[4]) << 24 | rtp[5] << 16 | rtp[6] << 8 | rtp[7], (rtp[1] & 0x80) != 0,
                    std::vector<uint8_t>(rtp + 12, rtp + n)});
  };
  size_t parsed = 0;
  std::vector<uint8_t> buf(65536);
  for (auto until = *play_at + capture; std::chrono::steady_clock::now() < until;) {
    if (udp) {
      pollfd p{media, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = recv(media, buf.data(), buf.size(), 0);
      ASSERT_GT(n, 0);
      add(buf.data(), static_cast<size_t>(n), std::chrono::steady_clock::now());
      continue;
    }
    ASSERT_TRUE(c.Read(std::chrono::milliseconds(20)));
    const auto now = std::chrono::steady_clock::now();
    auto& in = c.in();
    while (parsed + 4 <= in.size()) {
      ASSERT_EQ(in[parsed], '$') << "at byte " << parsed;
      size_t len = static_cast<size_t>(in[parsed + 2] << 8 | in[parsed + 3]);
      if (parsed + 4 + len > in.size()) break;
      if (in[parsed + 1] == 0) add(&in[parsed + 4], len, now);
      parsed += 4 + len;
    }
  }
}

TEST(DemocamServerTest, BurstsOnPlayAndOfIdrPictures) {
  // A camera's two bursts, over either transport: on PLAY the group of
  // pictures it holds (two seconds of media) at once, then real time; and
  // IDR pictures of a given size (filler data after the slices), each
  // all at once. Without either, the stream never runs ahead of real time.
  // The shape is read in media time: how far the timestamps of what
  // arrived within a second of the PLAY answer reach, against how far real
  // time allows.
  struct Case {
    bool udp;
    bool burst_on_play;
    size_t idr_bytes;
  };
  const std::vector<Case> cases = {
      {true, false, 0},         {true, true, 0},           {false, true, 0},
      {true, false, 512 << 10}, {false, false, 512 << 10}, {true, true, 512 << 10},
  };
  constexpr auto kWindow = std::chrono::milliseconds(1000);
  auto [clip, err] = LoadClip(DefaultClipDir());
  ASSERT_FALSE(err) << err.Text();
  const int64_t gop_ms = clip.first_gop_us / 1000;
  ASSERT_GT(gop_ms, 1500) << "a clip whose group of pictures outlasts the window";
  for (const auto& tc : cases) {
    SCOPED_TRACE(
        fmt::format("{} burst_on_play={} idr_bytes={}", tc.udp ? "udp" : "tcp", tc.burst_on_play, tc.idr_bytes));
    Options o;
    o.audio = false;
    o.sender_report_period = std::chrono::milliseconds(0);
    o.burst_on_play = tc.burst_on_play;
    o.idr_burst_bytes = tc.idr_bytes;
    o.rtp_info = true;
    Server cam(o);
    ASSERT_FALSE(cam.Listen());
    cam.RunInBackground();
    std::vector<Received> got;
    std::chrono::steady_clock::time_point play_at;
    long first_seq = -1;
    // Without the burst on PLAY, long enough for the second IDR picture.
    PlayVideo(cam, tc.udp, tc.burst_on_play ? 1200ms : 2300ms, &got, &play_at, &first_seq);
    cam.Stop();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(got.empty());

    // Every packet from the one RTP-Info names, none lost.
    EXPECT_EQ(got[0].seq, first_seq);
    for (size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i].seq, static_cast<uint16_t>(got[0].seq + i)) << i;

    // Media time reached (presentation times; B-frames reach up to two
    // frames past the decode order).
    auto media_ms = [&](const Received& r) { return static_cast<int32_t>(r.ts - got[0].ts) / 90; };
    int64_t reached = 0;
    for (const Received& r : got) {
      const int64_t since = std::chrono::duration_cast<std::chrono::milliseconds>(r.at - play_at).count();
      if (since <= kWindow.count()) reached = std::max<int64_t>(reached, media_ms(r));
      // Never ahead of real time, past the burst's lead.
      ASSERT_LE(media_ms(r), since + (tc.burst_on_play ? gop_ms : 0) + 120) << "seq " << r.seq;
    }
    if (tc.burst_on_play) {
      EXPECT_GE(reached, gop_ms) << "the group of pictures within " << kWindow.count() << " ms";
    }

    auto units = AccessUnits(got);
    ASSERT_FALSE(units.empty());
    EXPECT_TRUE(units[0].idr) << "starts with an IDR picture";
    int idrs = 0;
    for (const auto& u : units) {
      if (!u.idr) {
        EXPECT_LT(u.bytes, 64u << 10);
        continue;
      }
      ++idrs;
      EXPECT_GE(u.bytes, tc.idr_bytes);
      const auto& filler = u.nalus.back();
      if (tc.idr_bytes == 0) {
        EXPECT_NE(filler[0] & 0x1F, 12) << "no filler";
        continue;
      }
      ASSERT_EQ(filler[0], 0x0C) << "filler data after the slices";
      EXPECT_EQ(filler.back(), 0x80);
      EXPECT_EQ(std::count(filler.begin(), filler.end(), 0xFF), static_cast<std::ptrdiff_t>(filler.size() - 2));
      // All at once: at the clip's own rate (about 150 kbit/s) these bytes
      // would take half a minute.
      EXPECT_LT(u.last - u.first, 500ms);
    }
    EXPECT_GE(idrs, 2) << "the next group of pictures began";
  }
}

TEST(DemocamProgramTest, FfmpegDecodesItsStream) {
  // Over TCP interleaved and over UDP with its sender reports; with
  // --tcp-only a UDP SETUP is refused. A-law audio, listed first, from
  // several serving threads.
  struct Case {
    std::string transport;
    std::vector<std::string> switches;
    bool ok;
    std::string streams = "stream,h264,640,360,2\nstream,pcm_mulaw,8000\n";
  };
  const std::vector<Case> cases = {
      {"tcp", {}, true},
      {"udp", {}, true},
      {"udp", {"--tcp-only"}, false},
      // ffmpeg's connection and ffprobe's served by two threads of three.
      {"tcp", {"--audio=pcma", "--audio-first", "--threads=3"}, true, "stream,pcm_alaw,8000\nstream,h264,640,360,2\n"},
  };
  for (const auto& tc : cases) {
    std::string trace = tc.transport;
    for (const auto& s : tc.switches) trace += " " + s;
    SCOPED_TRACE(trace);
    testsupport::Process::Options o;
    o.argv = {(testsupport::BuildDir() / "democam").string(), "--port=0"};
    o.argv.insert(o.argv.end(), tc.switches.begin(), tc.switches.end());
    testsupport::Process cam(o);
    auto port = cam.WaitForStdout(std::regex("^[0-9]+$"), 10s);
    ASSERT_TRUE(port) << cam.Stderr();
    const std::string url = "rtsp://127.0.0.1:" + *port + "/stream";
    auto r = testsupport::Run("ffmpeg -nostdin -v error -rtsp_transport " + tc.transport + " -i " + url +
                              " -t 3 -f null - && ffprobe -v error -rtsp_transport " + tc.transport +
                              " -show_entries stream=codec_name,width,height,has_b_frames,sample_rate -of csv " + url);
    if (!tc.ok) {
      EXPECT_NE(r.status, 0) << r.output;
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.output;
    // Nothing but the stream lines: ffmpeg found no error in the RTP.
    EXPECT_EQ(r.output, tc.streams);
    // SIGTERM: a summary of what it sent and dropped, and status 0.
    cam.Signal(SIGTERM);
    EXPECT_EQ(cam.Wait(10s), 0);
    EXPECT_TRUE(std::regex_search(
        cam.Stderr(), std::regex("democam: [0-9]+ connections, [1-9][0-9]* packets sent, 0 media frames \\(0 bytes\\) "
                                 "dropped on 0 connections whose client fell behind, 0 UDP datagrams not sent for "
                                 "a full send buffer, 0 whose send failed\n")))
        << cam.Stderr();
  }
}

}  // namespace
}  // namespace democam
