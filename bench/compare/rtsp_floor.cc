// rtsp_floor: the least that recording N RTSP streams costs. One thread
// receives every stream's media and appends the RTP payload bytes of its
// video track to one file per stream, in writes of 4096 bytes; the RTSP
// control (OPTIONS, DESCRIBE, SETUP of every media, PLAY) is done
// elsewhere, on the main thread, which then only waits. Nothing is
// depacketized, reordered, timed or muxed; audio packets are received and
// counted, not written; RTCP is not read and no receiver report or
// keep-alive is sent. What a recorder costs above this is the price of its
// own work.
//
//   rtsp_floor --url=rtsp://127.0.0.1:P/stream --n=N --out=DIR
//              [--transport=tcp|udp] [--read=BYTES]
//
// The streams are URL + "1" ... URL + N, recorded into DIR/<i>.rtp. Only
// loopback hosts are accepted. The receiving thread waits in one epoll set
// over every stream's media: over UDP every RTP port (video and audio),
// each readable port drained with recvmmsg in batches of up to 32
// datagrams; over TCP every interleaved connection, each readable one read
// once (up to --read bytes, 65536 by default) and its frames cut out of
// the bytes read. SIGINT or SIGTERM writes out what is buffered and ends
// the program after one line on standard error:
//
//   rtsp_floor: streams N ended E packets P payload_bytes B lost L
//
// where L counts the sequence number gaps of every RTP channel (packets
// that the server left out or dropped).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/rtsp/message.h"
#include "platform/rtsp/stream_parser.h"
#include "platform/sdp/sdp.h"
#include "platform/url/url.h"

namespace {

constexpr size_t kWriteSize = 4096;
constexpr size_t kBatch = 32;
constexpr size_t kDatagram = 2048;

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "rtsp_floor: %s\n", why.c_str());
  std::exit(1);
}

struct Options {
  std::string url;
  int n = 1;
  std::string out;
  bool udp = false;
  size_t read = 65536;
};

// Loopback only: this program is a load peer for local benchmarks.
bool IsLoopback(const std::string& host) {
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return host == "::1" || host == "localhost";
}

// The sequence counter of one RTP channel.
struct Channel {
  bool seen = false;
  uint16_t last_seq = 0;
};

struct Stream;

// What epoll hands back: an interleaved connection, or one RTP port.
struct Endpoint {
  Stream* stream = nullptr;
  int fd = -1;
  int channel = -1;  // -1: the interleaved connection; else the RTP channel the port stands for
};

struct Stream {
  int index = 0;
  int fd = -1;  // the RTSP connection
  int file = -1;
  Endpoint media;                   // over TCP: the connection itself
  std::vector<Endpoint> rtp_ports;  // over UDP, one per media
  std::vector<int> rtcp_fds;
  int video_channel = -1;
  std::array<Channel, 256> channels;
  std::array<uint8_t, kWriteSize> out;
  size_t fill = 0;
  std::vector<uint8_t> in;  // over TCP: bytes read and not yet cut into frames
  size_t have = 0;
  bool ended = false;
};

struct Totals {
  uint64_t packets = 0;
  uint64_t payload_bytes = 0;
  uint64_t lost = 0;
};

void WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) Die(std::string("write: ") + std::strerror(errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void Append(Stream& s, const uint8_t* p, size_t n) {
  while (n > 0) {
    size_t take = std::min(n, kWriteSize - s.fill);
    std::memcpy(s.out.data() + s.fill, p, take);
    s.fill += take;
    p += take;
    n -= take;
    if (s.fill == kWriteSize) {
      WriteAll(s.file, s.out.data(), kWriteSize);
      s.fill = 0;
    }
  }
}

// One RTP packet. Header (RFC 3550 section 5.1): 12 bytes, the CSRC list,
// an optional extension, and padding counted by the last byte.
void OnPacket(Stream& s, uint8_t channel, const uint8_t* d, size_t size, Totals& t) {
  if (size < 12 || (d[0] >> 6) != 2) return;
  size_t off = 12 + 4 * size_t{d[0] & 0x0Fu};
  if (d[0] & 0x10) {
    if (size < off + 4) return;
    off += 4 + 4 * ((size_t{d[off + 2]} << 8) | d[off + 3]);
  }
  size_t end = size;
  if (d[0] & 0x20) end -= std::min<size_t>(end, d[size - 1]);
  if (off > end) return;
  uint16_t seq = static_cast<uint16_t>((d[2] << 8) | d[3]);
  Channel& c = s.channels[channel];
  if (c.seen) {
    uint16_t gap = static_cast<uint16_t>(seq - c.last_seq - 1);
    if (gap < 0x8000) t.lost += gap;
  }
  if (!c.seen || static_cast<uint16_t>(seq - c.last_seq) < 0x8000) c.last_seq = seq;
  c.seen = true;
  ++t.packets;
  if (channel == s.video_channel) {
    t.payload_bytes += end - off;
    Append(s, d + off, end - off);
  }
}

// --- control: blocking requests on the main thread ---

int Connect(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    Die("resolve " + host + ": " + gai_strerror(rc));
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    Die("connect " + host + ":" + port + ": " + std::strerror(errno));
  }
  freeaddrinfo(res);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Two UDP ports on the loopback address, p even and p + 1 (RFC 3550
// section 11), for RTP and RTCP.
std::pair<int, int> BindPortPair(std::mt19937& rng) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint16_t p = static_cast<uint16_t>(10000 + 2 * (rng() % 27768));
    int fds[2] = {-1, -1};
    bool ok = true;
    for (int k = 0; k < 2 && ok; ++k) {
      fds[k] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p + k));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok = fds[k] >= 0 && ::bind(fds[k], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    if (ok) {
      // Room for a camera's bursts, as far as net.core.rmem_max allows.
      int size = 4 << 20;
      setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      return {fds[0], fds[1]};
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  Die("no free UDP port pair");
}

// The length of the RTSP message at the front of data (head and
// Content-Length body), 0 while it is incomplete.
size_t MessageLength(std::string_view data) {
  size_t head = data.find("\r\n\r\n");
  if (head == std::string_view::npos) return 0;
  head += 4;
  size_t body = 0;
  for (size_t at = 0; at < head;) {
    size_t eol = data.find("\r\n", at);
    std::string_view line = data.substr(at, eol - at);
    at = eol + 2;
    constexpr std::string_view kLength = "content-length:";
    if (line.size() > kLength.size() && std::equal(kLength.begin(), kLength.end(), line.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      body = std::strtoul(std::string(line.substr(kLength.size())).c_str(), nullptr, 10);
    }
  }
  return head + body <= data.size() ? head + body : 0;
}

class Setup {
 public:
  Setup(Stream& s, bool udp, std::mt19937& rng) : s_(s), udp_(udp), rng_(rng) {}

  // Takes exactly the bytes of the answer off the connection (peeking
  // first), so that the media frames behind the PLAY answer stay in the
  // socket for the receiving thread.
  rtsp::Response Ask(std::string method, std::string url, rtsp::Headers extra = {}) {
    rtsp::Request req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers = std::move(extra);
    req.headers.Set("CSeq", std::to_string(++cseq_));
    req.headers.Set("User-Agent", "rtsp_floor");
    if (!session_.empty()) req.headers.Set("Session", session_);
    std::string wire = rtsp::Write(req);
    WriteAll(s_.fd, reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    std::vector<char> peek(65536);
    while (true) {
      ssize_t n = ::recv(s_.fd, peek.data(), peek.size(), MSG_PEEK);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die(req.method + ": connection closed");
      size_t len = MessageLength({peek.data(), static_cast<size_t>(n)});
      if (len == 0) {
        if (static_cast<size_t>(n) == peek.size()) Die(req.method + ": answer too long");
        usleep(1000);
        continue;
      }
      ssize_t got = ::recv(s_.fd, peek.data(), len, MSG_WAITALL);
      if (got != static_cast<ssize_t>(len)) Die(req.method + ": connection closed");
      rtsp::StreamParser parser;
      parser.Feed(std::string_view(peek.data(), len));
      auto kind = parser.Next();
      if (kind != rtsp::StreamParser::Kind::kResponse) Die(req.method + ": no answer");
      rtsp::Response res = parser.response();
      if (res.status_code != 200) Die(req.method + " " + req.url + ": status " + std::to_string(res.status_code));
      if (const std::string* sess = res.headers.Get("Session"); sess != nullptr && session_.empty()) {
        session_ = sess->substr(0, sess->find(';'));
      }
      return res;
    }
  }

  void Play(const url::URL& u) {
    std::string camera = u.RequestString();
    Ask("OPTIONS", camera);
    rtsp::Headers accept;
    accept.Set("Accept", "application/sdp");
    rtsp::Response d = Ask("DESCRIBE", camera, accept);
    auto [desc, err] = sdp::Parse(d.body);
    if (err) Die("DESCRIBE: " + err.Text());
    std::string base = camera;
    if (const std::string* cb = d.headers.Get("Content-Base"); cb != nullptr && cb->rfind("rtsp://", 0) == 0) {
      base = *cb;
    }
    int next_channel = 0;
    for (const sdp::Media& m : desc.medias) {
      std::string control = base;
      if (m.control.rfind("rtsp://", 0) == 0) {
        control = m.control;
      } else if (!m.control.empty()) {
        if (control.back() != '/') control += '/';
        control += m.control;
      }
      rtsp::Headers t;
      if (udp_) {
        auto [rtp, rtcp] = BindPortPair(rng_);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(rtp, reinterpret_cast<sockaddr*>(&a), &len);
        int port = ntohs(a.sin_port);
        t.Set("Transport", "RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1));
        s_.rtp_ports.push_back(Endpoint{&s_, rtp, next_channel});
        s_.rtcp_fds.push_back(rtcp);
      } else {
        t.Set("Transport", "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(next_channel) + "-" +
                               std::to_string(next_channel + 1));
      }
      Ask("SETUP", control, t);
      if (m.type == "video" && s_.video_channel < 0) s_.video_channel = next_channel;
      next_channel += 2;
    }
    rtsp::Headers range;
    range.Set("Range", "npt=0-");
    Ask("PLAY", base, range);
  }

 private:
  Stream& s_;
  bool udp_;
  std::mt19937& rng_;
  int cseq_ = 0;
  std::string session_;
};

// --- receiving: one thread, one epoll set ---

// Every datagram waiting on one RTP port, up to kBatch per call.
void DrainPort(const Endpoint& e, std::array<mmsghdr, kBatch>& msgs, const std::vector<uint8_t>& datagrams, Totals& t) {
  while (true) {
    int n = recvmmsg(e.fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      auto k = static_cast<size_t>(i);
      OnPacket(*e.stream, static_cast<uint8_t>(e.channel), datagrams.data() + k * kDatagram, msgs[k].msg_len, t);
    }
    if (static_cast<size_t>(n) < kBatch) return;
  }
}

// One read of an interleaved connection, and the frames it completes
// ('$', channel, 16-bit length, RFC 2326 section 10.12). An RTSP message
// between frames (a request of the server) is skipped. False once the
// connection ended.
bool ReadConnection(Stream& s, size_t read, Totals& t) {
  if (s.in.size() < s.have + read) s.in.resize(s.have + read);
  ssize_t got = ::read(s.fd, s.in.data() + s.have, read);
  if (got < 0) return errno == EAGAIN || errno == EINTR;
  if (got == 0) return false;
  s.have += static_cast<size_t>(got);
  const uint8_t* d = s.in.data();
  size_t at = 0;
  while (at + 4 <= s.have) {
    if (d[at] == '$') {
      size_t len = static_cast<size_t>(d[at + 2] << 8 | d[at + 3]);
      if (at + 4 + len > s.have) break;
      if ((d[at + 1] & 1) == 0) OnPacket(s, d[at + 1], d + at + 4, len, t);
      at += 4 + len;
      continue;
    }
    size_t len = MessageLength({reinterpret_cast<const char*>(d + at), s.have - at});
    if (len == 0) {
      if (s.have - at > 65536) return false;  // neither a frame nor a message
      break;
    }
    at += len;
  }
  std::memmove(s.in.data(), d + at, s.have - at);
  s.have -= at;
  return true;
}

void Receive(int ep, size_t read, Totals* totals) {
  Totals& t = *totals;
  std::vector<uint8_t> datagrams(kBatch * kDatagram);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = {datagrams.data() + i * kDatagram, kDatagram};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::array<epoll_event, 256> events;
  while (!g_stop.load(std::memory_order_relaxed)) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die(std::string("epoll_wait: ") + std::strerror(errno));
    for (int k = 0; k < n; ++k) {
      const Endpoint& e = *static_cast<Endpoint*>(events[static_cast<size_t>(k)].data.ptr);
      if (e.channel >= 0) {
        DrainPort(e, msgs, datagrams, t);
        continue;
      }
      Stream& s = *e.stream;
      if (ReadConnection(s, read, t)) continue;
      std::fprintf(stderr, "rtsp_floor: stream %d: connection ended\n", s.index);
      epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
      s.ended = true;
    }
  }
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    size_t eq = a.find('=');
    std::string_view name = a.substr(0, eq);
    std::string value(eq == std::string_view::npos ? "" : a.substr(eq + 1));
    if (name == "--url") {
      o.url = value;
    } else if (name == "--n") {
      o.n = std::atoi(value.c_str());
    } else if (name == "--out") {
      o.out = value;
    } else if (name == "--transport") {
      if (value != "tcp" && value != "udp") Die("--transport is tcp or udp");
      o.udp = value == "udp";
    } else if (name == "--read") {
      o.read = static_cast<size_t>(std::atol(value.c_str()));
    } else {
      Die("usage: rtsp_floor --url=rtsp://127.0.0.1:PORT/stream --n=N --out=DIR [--transport=tcp|udp] "
          "[--read=BYTES]");
    }
  }
  if (o.url.empty() || o.out.empty() || o.n < 1 || o.read < 1500) Die("--url, --out and --n >= 1 are needed");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  auto [base, err] = url::Parse(o.url);
  if (err) Die(err.Text());
  if (base.scheme != "rtsp" || !IsLoopback(base.Hostname())) Die("only rtsp:// URLs on a loopback address");

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM wait until the set-up is done and the main thread
  // waits for them; the receiving thread never takes them.
  sigset_t stop_signals, waiting;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &waiting);
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGTERM);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) Die(std::string("epoll_create1: ") + std::strerror(errno));
  auto watch = [ep](Endpoint* e) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = e;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, e->fd, &ev) != 0) Die(std::string("epoll_ctl: ") + std::strerror(errno));
  };
  // The receiving thread starts at once; each stream joins its epoll set
  // as soon as it plays (epoll_ctl orders the stream's set-up before its
  // first event on that thread).
  Totals totals;
  std::thread receiver(Receive, ep, o.read, &totals);

  std::vector<std::unique_ptr<Stream>> streams;
  std::mt19937 rng(std::random_device{}());
  for (int i = 1; i <= o.n; ++i) {
    auto s = std::make_unique<Stream>();
    s->index = i;
    url::URL u = base;
    u.path += std::to_string(i);
    s->fd = Connect(u.Hostname(), u.Port().empty() ? "554" : u.Port());
    std::string path = o.out + "/" + std::to_string(i) + ".rtp";
    s->file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (s->file < 0) Die("open " + path + ": " + std::strerror(errno));
    Setup(*s, o.udp, rng).Play(u);
    if (o.udp) {
      for (Endpoint& e : s->rtp_ports) watch(&e);
    } else {
      fcntl(s->fd, F_SETFL, fcntl(s->fd, F_GETFL) | O_NONBLOCK);
      s->media = Endpoint{s.get(), s->fd, -1};
      watch(&s->media);
    }
    streams.push_back(std::move(s));
  }
  // The control side has nothing more to do: no keep-alives, no reports.
  while (!g_stop.load()) sigsuspend(&waiting);
  receiver.join();

  int ended = 0;
  for (auto& s : streams) {
    if (s->fill > 0) WriteAll(s->file, s->out.data(), s->fill);
    ::close(s->file);
    ::close(s->fd);
    for (const Endpoint& e : s->rtp_ports) ::close(e.fd);
    for (int fd : s->rtcp_fds) ::close(fd);
    if (s->ended) ++ended;
  }
  ::close(ep);
  std::fprintf(stderr, "rtsp_floor: streams %d ended %d packets %llu payload_bytes %llu lost %llu\n", o.n, ended,
               static_cast<unsigned long long>(totals.packets), static_cast<unsigned long long>(totals.payload_bytes),
               static_cast<unsigned long long>(totals.lost));
  return 0;
}
