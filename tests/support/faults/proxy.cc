/*
 * Sits between a recorder and a camera on loopback and relays RTSP both ways, damaging the
 * camera's side as a script says. Accept takes each recorder connection, dials the camera for it
 * and starts a thread running Serve, which cuts both byte streams into messages and frames. What
 * comes from the camera over TCP goes through an Injector, which counts responses and video
 * packets to decide when the fault is due; media over UDP is relayed, and may get garbage added,
 * in Serve itself. The connections share the script, the fault counter and a stop pipe, whose one
 * byte ends them all.
 */
#include "tests/support/faults/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <random>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/rtsp/stream_parser.h"

namespace faults {
namespace {

constexpr size_t kFragment = 1400;  // FU-A payload per added packet, as cameras cut them
// CSeq of the flood's requests: their answers are swallowed.
constexpr int kFloodCSeq = 900000;

// send may take only part of the data, so the rest is offered again until nothing is left.
// MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would end
// the whole test process.
bool WriteAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

// RTSP's interleaved framing: a dollar sign, the channel, then the length in two bytes, high byte
// first. 1400 is 0x0578 and goes out as 0x05, 0x78. The length must fit in 16 bits.
std::vector<uint8_t> FrameHeader(uint8_t channel, size_t length) {
  return {'$', channel, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

// Header and data go out in two writes. They stay together because one thread, the one in Serve,
// does all the writing on a connection.
bool WriteFrame(int fd, uint8_t channel, std::span<const uint8_t> data) {
  return WriteAll(fd, FrameHeader(channel, data.size())) && WriteAll(fd, data);
}

// Bytes 2 and 3 of the RTP header, high byte first. These accessors check no length; callers pass
// packets that IsVideoRtp found to have the full 12-byte header.
uint16_t Seq(std::span<const uint8_t> p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }
void SetSeq(std::span<uint8_t> p, uint16_t s) {
  p[2] = static_cast<uint8_t>(s >> 8);
  p[3] = static_cast<uint8_t>(s);
}
uint32_t Timestamp(std::span<const uint8_t> p) {
  return uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | p[7];
}
void SetTimestamp(std::span<uint8_t> p, uint32_t t) {
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(t >> (24 - 8 * i));
}

// Even channels carry RTP and odd ones RTCP. The mask drops the marker bit, and payload types from
// 96 up are the dynamic ones; static types, such as 0 or 8 for G.711 audio, are passed on
// untouched and uncounted.
bool IsVideoRtp(uint8_t channel, std::span<const uint8_t> p) {
  return channel % 2 == 0 && p.size() >= 12 && (p[0] >> 6) == 2 && (p[1] & 0x7f) >= 96;
}

bool AsksForUdp(const rtsp::Request& req) {
  if (req.method != "SETUP") return false;
  const std::string* transport = req.headers.Get("Transport");
  return transport == nullptr || transport->find("interleaved") == std::string::npos;
}

std::string CSeq(const rtsp::Request& req) {
  const std::string* cseq = req.headers.Get("CSeq");
  return cseq ? *cseq : "0";
}

int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. Proxies
  // running side by side therefore cannot collide.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("fault proxy: cannot listen on 127.0.0.1");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    int one = 1;
    // Small requests go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// The camera-to-recorder half of one connection.
class Injector {
 public:
  // The script is kept by reference and must outlive the injector. Seeding from it makes the
  // random bytes the same on every run.
  Injector(const Script& script, int out, std::atomic<int>* faults_done)
      : s_(script), out_(out), done_(faults_done), rng_(script.seed) {}

  // Handles what the parser hands out; false when the connection is to end.
  bool Response(std::span<const uint8_t> raw) {
    if (!WriteAll(out_, raw)) return false;
    ++responses_;
    // Checked after the write, so the recorder still receives the response that ends the
    // connection. With close_after_response at 0, kClose is left to Frame, which counts video
    // packets instead.
    if (s_.fault == Fault::kClose && s_.close_after_response > 0 && responses_ == s_.close_after_response) {
      ++*done_;
      return false;
    }
    return true;
  }

  bool Request(std::span<const uint8_t> raw) { return WriteAll(out_, raw); }

  // Everything but video passes unchanged. A video packet is copied, renumbered, put through the
  // fault and then sent; false ends the connection.
  bool Frame(uint8_t channel, std::span<const uint8_t> data) {
    if (!IsVideoRtp(channel, data)) return WriteFrame(out_, channel, data);
    const int n = ++video_packets_;
    pkt_.assign(data.begin(), data.end());
    // Packets injected earlier used up sequence numbers, so later ones move up. If 101 to 103 were
    // added after 100, the camera's own 101 leaves as 104. The cast wraps at 65536.
    SetSeq(pkt_, static_cast<uint16_t>(Seq(pkt_) + seq_offset_));
    // With at_packet 10 and repeat_every 5, packets 10, 15, 20 and so on are due; with
    // repeat_every 0 only packet 10. Counting starts at 1.
    const bool due =
        n == s_.at_packet || (s_.repeat_every > 0 && n > s_.at_packet && (n - s_.at_packet) % s_.repeat_every == 0);

    switch (s_.fault) {
      case Fault::kClose:
        if (s_.close_after_response == 0 && due) {
          ++*done_;
          return false;
        }
        break;
      case Fault::kGarbageBytes:
        if (due) {
          // Ends in an empty line, so that the reader takes it for a
          // message head at once instead of waiting for more.
          std::vector<uint8_t> junk = Random(s_.size);
          // A leading dollar sign would announce an interleaved frame, so the first byte is fixed
          // to a letter. size must be at least 1.
          junk[0] = 'G';
          junk.insert(junk.end(), {'\r', '\n', '\r', '\n'});
          ++*done_;
          if (!WriteAll(out_, junk)) return false;
        }
        break;
      case Fault::kGarbageRtp:
      case Fault::kGarbageRtcp:
        if (due) {
          ++*done_;
          // RTCP travels on the odd channel right after its RTP channel. The frame header is
          // correct in both cases, so only the content is garbage and the reader stays in step.
          uint8_t ch = s_.fault == Fault::kGarbageRtp ? channel : static_cast<uint8_t>(channel + 1);
          if (!WriteFrame(out_, ch, Random(s_.size))) return false;
        }
        break;
      case Fault::kTruncateThenClose:
      case Fault::kTruncateThenGoOn:
        if (due) {
          ++*done_;
          // The header promises the full packet but half of it follows. For 1000 bytes, 500 are
          // sent; if the connection goes on, the reader takes the next 500 bytes of the stream as
          // the missing half and loses its place.
          if (!WriteAll(out_, FrameHeader(channel, pkt_.size()))) return false;
          if (!WriteAll(out_, std::span(pkt_).first(pkt_.size() / 2))) return false;
          return s_.fault == Fault::kTruncateThenGoOn;
        }
        break;
      case Fault::kTimestampJumpBack:
      case Fault::kTimestampJumpForward:
        // The camera's clock steps between two access units.
        if (!jumped_ && n >= s_.at_packet && after_marker_) {
          jumped_ = true;
          ++*done_;
        }
        if (jumped_) {
          // Every video packet after the jump moves by the same step, so the distances between
          // frames stay as they were. Unsigned arithmetic wraps as RTP timestamps do.
          const uint32_t step = static_cast<uint32_t>(s_.size);
          SetTimestamp(pkt_, s_.fault == Fault::kTimestampJumpBack ? Timestamp(pkt_) - step : Timestamp(pkt_) + step);
        }
        break;
      case Fault::kOversizedUnit:
      case Fault::kManyUnits:
        // Only noted here: the added unit has to wait until the current access unit has ended, and
        // the fault is counted when it goes out.
        if (due) inject_pending_ = true;
        break;
      case Fault::kRequestFlood:
        if (n >= s_.at_packet) {
          // The flood repeats with each video packet but counts as one fault. This count is also
          // what makes Serve start reading the recorder slowly.
          if (n == s_.at_packet) ++*done_;
          // The CSeq runs from 900000 to 999999 and starts over, so it keeps six digits; Serve
          // recognises the answers by that.
          for (size_t i = 0; i < s_.size; ++i) {
            const std::string req =
                "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(kFloodCSeq + flood_cseq_++ % 100000) + "\r\n\r\n";
            if (!WriteAll(out_, std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()))) return false;
          }
          // A copy of the packet with payload type 99, sent ahead of the real one with the same
          // sequence number. The marker bit is kept.
          std::vector<uint8_t> unknown = pkt_;
          unknown[1] = static_cast<uint8_t>((unknown[1] & 0x80) | 99);
          if (!WriteFrame(out_, channel, unknown)) return false;
        }
        break;
      case Fault::kNone:
        break;
    }
    if (!WriteFrame(out_, channel, pkt_)) return false;
    // In H.264 over RTP the marker bit is set on the last packet of an access unit.
    const bool marker = (pkt_[1] & 0x80) != 0;
    after_marker_ = marker;
    if (inject_pending_ && marker) {
      inject_pending_ = false;
      ++*done_;
      return Inject(channel);
    }
    return true;
  }

 private:
  uint64_t flood_cseq_ = 0;

  std::vector<uint8_t> Random(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng_());
    return v;
  }

  // A non-IDR slice (nal_ref_idc 2, type 1) of n bytes whose header the
  // recorder reads (the bytes after the NAL header come from a generator
  // seeded with the script's seed, the same for every n) but whose data
  // does not decode: kept by mistake, it shows in what ffmpeg prints.
  std::vector<uint8_t> BadSlice(size_t n) const {
    // A fresh generator on each call, not rng_, so that earlier random draws cannot change the
    // slice header.
    std::mt19937 gen(s_.seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    v[0] = 0x41;
    return v;
  }

  // An access unit of its own behind the packet in pkt_, which ended the
  // one before: same SSRC and timestamp, the next sequence numbers.
  bool Inject(uint8_t channel) {
    std::vector<std::vector<uint8_t>> payloads;
    if (s_.fault == Fault::kOversizedUnit) {
      // A slice of 1 + size bytes: its NAL header goes into the FU
      // indicator and header, the rest into FU-A fragments.
      std::vector<uint8_t> slice = BadSlice(1 + s_.size);
      const uint8_t nal_header = slice[0];
      // Starts at 1 because the NAL header is not sent as data. With size 3000 the slice has 3001
      // bytes and is cut at 1, 1401 and 2801, into 1400, 1400 and 200 bytes.
      for (size_t off = 1; off < slice.size(); off += kFragment) {
        size_t len = std::min(kFragment, slice.size() - off);
        // The indicator keeps the top three bits of the NAL header and has type 28 for FU-A: 0x41
        // gives 0x5C. The second byte holds the start bit, the end bit and the original type: 0x81
        // first, 0x01 between, 0x41 last.
        std::vector<uint8_t> p = {
            static_cast<uint8_t>((nal_header & 0xE0) | 28),
            static_cast<uint8_t>((off == 1 ? 0x80 : 0) | (off + len == slice.size() ? 0x40 : 0) | (nal_header & 0x1F))};
        p.insert(p.end(), slice.begin() + static_cast<ptrdiff_t>(off),
                 slice.begin() + static_cast<ptrdiff_t>(off + len));
        payloads.push_back(std::move(p));
      }
    } else {
      // size - 1 filler units and then a slice.
      for (size_t i = 0; i + 1 < s_.size; ++i) payloads.push_back({0x0C, 0xFF, 0xFF, 0x80});
      // With size 100 this is the hundredth unit, behind 99 fillers; with size 0 or 1 it stands
      // alone.
      payloads.push_back(BadSlice(200));
    }
    uint16_t seq = Seq(pkt_);
    for (size_t i = 0; i < payloads.size(); ++i) {
      std::vector<uint8_t> p(pkt_.begin(), pkt_.begin() + 12);
      p[0] &= 0xE0;  // no padding, no extension, no CSRC
      // Keeps the payload type and sets the marker on the last packet only, so that the reader
      // sees one access unit.
      p[1] = static_cast<uint8_t>((pkt_[1] & 0x7f) | (i + 1 == payloads.size() ? 0x80 : 0));
      // Counts on from the number pkt_ was sent with, which already includes earlier offsets.
      SetSeq(p, ++seq);
      p.insert(p.end(), payloads[i].begin(), payloads[i].end());
      if (!WriteFrame(out_, channel, p)) return false;
    }
    // The camera knows nothing of the added packets, so its later ones must be shifted by their
    // number or they would repeat sequence numbers.
    seq_offset_ = static_cast<uint16_t>(seq_offset_ + payloads.size());
    return true;
  }

  const Script& s_;
  int out_;
  // Shared by all connections of the proxy, hence atomic.
  std::atomic<int>* done_;
  std::mt19937 rng_;
  int responses_ = 0;
  int video_packets_ = 0;
  uint16_t seq_offset_ = 0;
  bool inject_pending_ = false;
  bool after_marker_ = false;  // the last video packet ended an access unit
  bool jumped_ = false;
  // The last video packet as changed for sending; Inject reads its header after Frame has sent it.
  std::vector<uint8_t> pkt_;
};

}  // namespace

Proxy::Proxy(int camera_port, Script script) : script_(script), camera_port_(camera_port) {
  listener_ = Listen(&port_);
  if (pipe(stop_pipe_) != 0) throw std::runtime_error("fault proxy: pipe");
  // Started last, because the thread uses the listener and the stop pipe at once.
  acceptor_ = std::thread([this] { Accept(); });
}

Proxy::~Proxy() {
  // The byte is never read, so the pipe stays readable and this one write wakes the acceptor and
  // every Serve thread.
  char c = 0;
  (void)!write(stop_pipe_[1], &c, 1);
  acceptor_.join();
  // With the acceptor joined, no thread can be added any more. The descriptors are closed only
  // after all joins, since the threads still poll them.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  close(listener_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

void Proxy::Accept() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int client = accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    // Counted before the camera is dialled, so a connection whose camera cannot be reached counts
    // too; its client is closed at once.
    ++connections_;
    int camera = Dial(camera_port_);
    if (camera < 0) {
      close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, client, camera] { Serve(client, camera); });
  }
}

namespace {

// One set-up media over UDP, relayed: the camera sends to our pair facing
// it, we send on from the pair facing the recorder, and back.
struct UdpRelay {
  int to_camera[2] = {-1, -1};    // bound sockets the camera sends to (RTP, RTCP)
  int to_recorder[2] = {-1, -1};  // bound sockets the recorder receives from
  // Zero until the camera answers the SETUP, which is also when the to_recorder sockets are bound.
  uint16_t camera_ports[2] = {0, 0};
  uint16_t recorder_ports[2] = {0, 0};
  // Set once the camera's reply has been matched, so that a later response with the same CSeq
  // leaves the relay alone.
  bool answered = false;
  std::string cseq;
  int video_packets = 0;

  // The relay owns its sockets. A copy would close them a second time, so relays are held by
  // unique_ptr and handed around by reference or pointer.
  ~UdpRelay() {
    for (int fd : {to_camera[0], to_camera[1], to_recorder[0], to_recorder[1]}) {
      if (fd >= 0) close(fd);
    }
  }
};

int BindUdp(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// The result is dropped: a datagram that cannot be sent is simply lost, as UDP allows, and the
// relay goes on.
void SendUdp(int fd, uint16_t port, std::span<const uint8_t> data) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Replaces the ports of `name`=a-b in a Transport value; false without it.
// Parsed by hand: both directions of the proxy run it at once, and
// std::regex construction shares locale state that thread checkers flag.
bool SwapPorts(std::string* transport, std::string_view name, const uint16_t in[2], uint16_t out[2]) {
  const std::string key = std::string(name) + "=";
  for (size_t at = transport->find(key); at != std::string::npos; at = transport->find(key, at + 1)) {
    // The name must begin a parameter; a match inside a longer name is passed over.
    if (at > 0 && (*transport)[at - 1] != ';' && (*transport)[at - 1] != ' ') continue;
    size_t a = at + key.size();
    size_t dash = a;
    while (dash < transport->size() && std::isdigit(static_cast<unsigned char>((*transport)[dash]))) ++dash;
    if (dash == a || dash >= transport->size() || (*transport)[dash] != '-') continue;
    size_t end = dash + 1;
    while (end < transport->size() && std::isdigit(static_cast<unsigned char>((*transport)[end]))) ++end;
    // Two five-digit ports and the dash make 11 characters. The limit also leaves at most nine
    // digits to either number, so std::stoi cannot overflow.
    if (end == dash + 1 || end - a > 11) continue;
    // The old ports are read before they are overwritten. With 40000 and 40001 in `in`,
    // client_port=5000-5001 becomes client_port=40000-40001 and `out` gets 5000 and 5001; a null
    // `out` discards them.
    if (out) {
      out[0] = static_cast<uint16_t>(std::stoi(transport->substr(a, dash - a)));
      out[1] = static_cast<uint16_t>(std::stoi(transport->substr(dash + 1, end - dash - 1)));
    }
    transport->replace(a, end - a, std::to_string(in[0]) + "-" + std::to_string(in[1]));
    return true;
  }
  return false;
}

}  // namespace

// Runs one connection in a single thread until either side closes, a write fails, a message is
// invalid or the proxy stops. Each pass polls all sockets, then handles the UDP relays, the
// recorder's bytes and the camera's bytes, in that order.
void Proxy::Serve(int client, int camera) {
  rtsp::StreamParser parser;    // the camera's side
  rtsp::StreamParser requests;  // the recorder's side
  Injector injector(script_, client, &faults_done_);
  std::vector<std::unique_ptr<UdpRelay>> relays;
  std::mt19937 rng(script_.seed);
  std::vector<uint8_t> buf(64 * 1024);
  bool open = true;
  auto send_text = [](int fd, const std::string& text) {
    return WriteAll(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  };
  // kRequestFlood: the recorder's side is read slowly once the flood is on.
  const bool flood = script_.fault == Fault::kRequestFlood;
  auto last_client_read = std::chrono::steady_clock::now();
  while (open) {
    const bool throttled = flood && faults_done_.load() > 0;
    // At most 512 bytes every 50 ms, about 10 kB a second, so the answers to the flood pile up on
    // the recorder's side.
    const bool client_due =
        !throttled || std::chrono::steady_clock::now() - last_client_read >= std::chrono::milliseconds(50);
    // The code below relies on this order: client, camera, stop pipe, then four entries for each
    // relay from index 3. The second relay's RTCP socket towards the recorder is 3 + 4 + 2 + 1 =
    // 10.
    std::vector<pollfd> fds = {
        {client, static_cast<short>(client_due ? POLLIN : 0), 0}, {camera, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (auto& r : relays) {
      for (int fd : {r->to_camera[0], r->to_camera[1], r->to_recorder[0], r->to_recorder[1]}) {
        // Sockets not bound yet are -1, which poll ignores.
        fds.push_back({fd, POLLIN, 0});
      }
    }
    // While throttled the wait is cut to 5 ms, so that the loop notices when the client is due
    // again even if nothing arrives.
    if (poll(fds.data(), fds.size(), throttled ? 5 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents) break;
    // Must run before the recorder's requests are handled: those can append relays that have no
    // entries in fds in this pass.
    for (size_t i = 0; i < relays.size(); ++i) {
      UdpRelay& r = *relays[i];
      for (int k = 0; k < 2; ++k) {
        if (fds[3 + 4 * i + k].revents) {
          ssize_t n = recv(r.to_camera[k], buf.data(), buf.size(), 0);
          if (n <= 0) continue;
          std::span<const uint8_t> d(buf.data(), static_cast<size_t>(n));
          // The socket pair already separates RTP from RTCP, so channel 0 merely satisfies the
          // even-channel test. Packets are counted for each media on its own.
          if (k == 0 && IsVideoRtp(0, d)) {
            const int at = ++r.video_packets;
            const bool due = at == script_.at_packet || (script_.repeat_every > 0 && at > script_.at_packet &&
                                                         (at - script_.at_packet) % script_.repeat_every == 0);
            // Of the faults tied to video packets only these two act over UDP. The garbage is a
            // datagram of its own, sent just before the real one.
            if (due && (script_.fault == Fault::kGarbageRtp || script_.fault == Fault::kGarbageRtcp)) {
              const int port = script_.fault == Fault::kGarbageRtp ? 0 : 1;
              std::vector<uint8_t> junk(script_.size);
              for (auto& b : junk) b = static_cast<uint8_t>(rng());
              SendUdp(r.to_recorder[port], r.recorder_ports[port], junk);
              ++faults_done_;
            }
          }
          SendUdp(r.to_recorder[k], r.recorder_ports[k], d);
        }
        if (fds[3 + 4 * i + 2 + k].revents) {
          ssize_t n = recv(r.to_recorder[k], buf.data(), buf.size(), 0);
          if (n > 0) SendUdp(r.to_camera[k], r.camera_ports[k], std::span(buf.data(), static_cast<size_t>(n)));
        }
      }
    }
    if (fds[0].revents) {
      last_client_read = std::chrono::steady_clock::now();
      ssize_t n = read(client, buf.data(), throttled ? 512 : buf.size());
      if (n <= 0) break;
      requests.Feed(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      // One read can hold several messages, or part of one, so the parser is drained until it
      // needs more. A break inside the switch leaves only the switch; `more` and `open` end the
      // loop.
      for (bool more = true; more && open;) {
        switch (requests.Next()) {
          case rtsp::StreamParser::Kind::kNeedMore:
            more = false;
            break;
          case rtsp::StreamParser::Kind::kRequest:
            if (!AsksForUdp(requests.request())) {
              open = WriteAll(camera, requests.raw());
            } else if (!script_.udp) {
              // Answered here, as a camera without UDP answers it: the
              // media then comes interleaved, through this proxy.
              open = send_text(client,
                               "RTSP/1.0 461 Unsupported Transport\r\nCSeq: " + CSeq(requests.request()) + "\r\n\r\n");
            } else {
              // The camera is told to send to our ports instead.
              auto relay = std::make_unique<UdpRelay>();
              rtsp::Request req = requests.request();
              std::string transport = *req.headers.Get("Transport");
              uint16_t ours[2] = {0, 0};
              relay->to_camera[0] = BindUdp(&ours[0]);
              relay->to_camera[1] = BindUdp(&ours[1]);
              // Also saves the recorder's own ports, to which its media is sent later. On failure
              // the relay goes out of scope here and closes what it bound.
              if (relay->to_camera[0] < 0 || relay->to_camera[1] < 0 ||
                  !SwapPorts(&transport, "client_port", ours, relay->recorder_ports)) {
                open = false;
                break;
              }
              // The camera's reply is matched to this relay by its CSeq.
              relay->cseq = CSeq(req);
              req.headers.Set("Transport", transport);
              relays.push_back(std::move(relay));
              open = send_text(camera, rtsp::Write(req));
            }
            break;
          case rtsp::StreamParser::Kind::kResponse: {
            const std::string* cseq = requests.response().headers.Get("CSeq");
            // These answer requests the camera never sent, so they stop here. Testing the length
            // first means std::stoi sees six characters at most.
            if (flood && cseq != nullptr && cseq->size() == 6 && std::stoi(*cseq) >= kFloodCSeq) break;
            open = WriteAll(camera, requests.raw());
            break;
          }
          case rtsp::StreamParser::Kind::kFrame:
            open = WriteFrame(camera, requests.frame_channel(), requests.frame());
            break;
          case rtsp::StreamParser::Kind::kInvalid:
            open = false;
            break;
        }
      }
    }
    if (fds[1].revents) {
      ssize_t n = read(camera, buf.data(), buf.size());
      if (n <= 0) break;
      parser.Feed(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      for (bool more = true; more && open;) {
        switch (parser.Next()) {
          case rtsp::StreamParser::Kind::kNeedMore:
            more = false;
            break;
          case rtsp::StreamParser::Kind::kResponse: {
            const rtsp::Response& res = parser.response();
            const std::string* cseq = res.headers.Get("CSeq");
            const std::string* transport = res.headers.Get("Transport");
            UdpRelay* relay = nullptr;
            for (auto& r : relays) {
              if (!r->answered && cseq && r->cseq == *cseq) relay = r.get();
            }
            // A reply without a Transport header, such as a refusal, goes on unchanged and leaves
            // the relay unanswered.
            if (relay && transport) {
              // Back to the recorder with its own ports and ours in place
              // of the camera's.
              relay->answered = true;
              std::string t = *transport;
              uint16_t ours[2] = {0, 0};
              relay->to_recorder[0] = BindUdp(&ours[0]);
              relay->to_recorder[1] = BindUdp(&ours[1]);
              // The reply may lack client_port, so the result is not checked; server_port is
              // required, as without it there is nowhere to relay the recorder's packets.
              SwapPorts(&t, "client_port", relay->recorder_ports, nullptr);
              if (relay->to_recorder[0] < 0 || relay->to_recorder[1] < 0 ||
                  !SwapPorts(&t, "server_port", ours, relay->camera_ports)) {
                open = false;
                break;
              }
              rtsp::Response changed = res;
              changed.headers.Set("Transport", t);
              std::string text = rtsp::Write(changed);
              // Goes through the injector like any other response, so that it counts towards
              // close_after_response.
              open = injector.Response(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
            } else {
              open = injector.Response(parser.raw());
            }
            break;
          }
          case rtsp::StreamParser::Kind::kRequest:
            open = injector.Request(parser.raw());
            break;
          case rtsp::StreamParser::Kind::kFrame:
            open = injector.Frame(parser.frame_channel(), parser.frame());
            break;
          case rtsp::StreamParser::Kind::kInvalid:
            // Our own camera does not send that; end rather than guess.
            open = false;
            break;
        }
      }
    }
  }
  // Reached however the loop ended. The UDP sockets are closed by the relays themselves when the
  // vector is destroyed.
  shutdown(client, SHUT_RDWR);
  shutdown(camera, SHUT_RDWR);
  close(client);
  close(camera);
}

}  // namespace faults
