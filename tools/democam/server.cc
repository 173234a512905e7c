/*
 * Serves a packetized clip over RTSP and can misbehave on request, as its options tell it. Listen
 * fills the clip and the queue bound before it spawns Accept, so sessions read both without a
 * lock. Accept makes one Session per connection; its Serve loop parses input and passes requests
 * to Handle, and PLAY spawns Stream, which paces packets by a steady clock. Media goes out as
 * datagrams or through the queue that WriteLoop drains, where answers go as well. Server::State,
 * shared by pointer, collects requests, traffic records and counters for the Server's accessors.
 */
#include "tools/democam/server.h"

#include <fmt/format.h>
#include <poll.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <random>

#include "platform/rtp/sender_report.h"
#include "platform/rtsp/auth.h"
#include "platform/rtsp/authenticate_header.h"
#include "platform/rtsp/session_header.h"
#include "platform/rtsp/stream_parser.h"
#include "platform/rtsp/transport_header.h"
#include "tools/democam/clip.h"
#include "tools/democam/write_queue.h"

namespace democam {
namespace {

// Makes an awaited operation return its error code as the first element of a tuple instead of
// throwing, so the loops below can look at ec and end in an orderly way.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
using SteadyClock = std::chrono::steady_clock;

// The two indices are also positions in tracks_, in udp_ and in the arrays of Stream, and
// ControlId swaps them with 1 - track, so they have to stay 0 and 1.
constexpr int kVideo = 0;
constexpr int kAudio = 1;
// Sdp writes the same number into its text as a literal, so the two have to change together.
constexpr uint8_t kVideoPT = 96;
// RFC 3551 section 6: the static payload types of G.711.
constexpr uint8_t kPcmuPT = 0;
constexpr uint8_t kPcmaPT = 8;

std::string Hex(uint32_t v) { return fmt::format("{:08X}", v); }

}  // namespace

// Owned jointly by the Server, the accept loop and the sessions, so a coroutine that is still
// pending never finds it gone. What callers read from other threads is either atomic or guarded by
// mu.
struct Server::State {
  explicit State(Options o)
      : options(std::move(o)),
        io_owner(std::make_unique<asio::io_context>()),
        io(*io_owner),
        acceptor_owner(std::make_unique<asio::ip::tcp::acceptor>(io)),
        acceptor(*acceptor_owner) {}

  Options options;
  Clip clip;
  size_t queue_bound = 0;  // of every connection's write queue, set by Listen
  // Pending coroutines hold the state; destroying the context (in
  // ~Server) drops them, so that nothing keeps the state alive for ever.
  std::unique_ptr<asio::io_context> io_owner;
  // A reference into io_owner, as acceptor is into acceptor_owner. Each owner has to be declared
  // before its reference, because members are initialized in that order, and neither reference may
  // be used once ~Server has reset the owners.
  asio::io_context& io;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_owner;
  asio::ip::tcp::acceptor& acceptor;
  uint16_t port = 0;
  // With more than one serving thread, every thread but the first runs a
  // context of its own, and connections are dealt to the contexts in turn.
  // A connection's coroutines then stay on one thread, so asio's per-thread
  // recycling of operation memory serves them without allocating (a shared
  // pool hands a strand from thread to thread, and the blocks with it).
  std::vector<std::unique_ptr<asio::io_context>> workers;  // under mu
  size_t next_context = 0;                                 // under mu

  // Guards the lists and the two plain connection counters below, and the workers above. cv is
  // notified after a request or datagram is stored or a connection has closed.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Seen> seen;
  std::vector<rtsp::Response> responses;
  int connections = 0;
  int closed = 0;
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> dropped_frames{0};
  std::atomic<uint64_t> dropped_bytes{0};
  std::atomic<int> dropping_connections{0};
  std::atomic<uint64_t> datagrams_buffer_full{0};
  std::atomic<uint64_t> datagrams_failed{0};
  std::atomic<int> redirects_done{0};
  // Raised once per session to vary the seed of its random numbers.
  std::atomic<uint32_t> seed{0};
  std::vector<Datagram> datagrams;
  std::vector<SentReport> sent_reports;
  std::vector<SentPacket> sent_packets;
  // Gates the datagrams, sent_reports and sent_packets lists, so that media normally goes out
  // without taking mu.
  std::atomic<bool> record_packets{false};

  std::string UrlFor(const std::string& path, bool creds) const {
    std::string user;
    if (creds && options.auth != Options::Auth::kNone) user = options.user + ":" + options.password + "@";
    // The address it listens on; a wildcard listener names the loopback.
    std::string host = options.listen_host;
    if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return fmt::format("rtsp://{}{}:{}{}", user, host, port, path);
  }

  void Record(Seen s) {
    {
      std::lock_guard lock(mu);
      seen.push_back(std::move(s));
    }
    // Notified after the lock is released, so that a woken waiter does not run straight into it.
    cv.notify_all();
  }
};

namespace {

// One RTSP connection from a client, with its session. Everything runs on
// the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Runs in the accept loop, before any coroutine of the session exists. opt_ refers into the
  // state that state_ keeps alive, and the timers are built on strand_, so the order of the
  // members matters.
  Session(std::shared_ptr<Server::State> state, asio::ip::tcp::socket socket, int id)
      : state_(std::move(state)),
        opt_(state_->options),
        socket_(std::move(socket)),
        strand_(socket_.get_executor()),
        media_out_(this),
        queue_(state_->queue_bound),
        id_(id),
        wake_(strand_),
        stream_timer_(strand_),
        idle_(strand_, SteadyClock::time_point::max()) {
    // Seeded from counters alone: the first session uses 0 * 7919 + 1 = 1 and the second 7919 + 2
    // = 7921. Connections accepted in the same order therefore get the same session ids, SSRCs and
    // starting sequence numbers in every run.
    std::mt19937 rng(state_->seed.fetch_add(1) * 7919u + static_cast<uint32_t>(id));
    session_id_ = Hex(rng()) + Hex(rng());
    for (size_t i = 0; i < tracks_.size(); ++i) {
      Track& t = tracks_[i];
      t.index = static_cast<int>(i);
      t.ssrc = rng();
      t.seq = static_cast<uint16_t>(rng());
      t.ts_base = rng();
    }
    unknown_ssrc_ = rng();
  }

  // keep holds the session from the moment the coroutine is made, before
  // it first runs (on another thread, when the connection is dealt to
  // another context).
  asio::awaitable<void> Serve(std::shared_ptr<Session> keep);

 private:
  // The sending state of one track. seq is the next sequence number and wraps at 65535, and
  // ts_base is the random start that is added to the clip's timestamps. channel has a meaning only
  // when udp is false.
  struct Track {
    int index = 0;
    bool set_up = false;
    bool udp = false;
    int channel = 0;  // RTP channel; RTCP on channel + 1
    uint32_t ssrc = 0;
    uint16_t seq = 0;
    uint32_t ts_base = 0;
  };

  void Send(std::string_view data);
  void Kick();
  void NoteDrop(bool queued, size_t bytes);
  asio::awaitable<void> WriteLoop(std::shared_ptr<Session> keep);
  void Handle(const rtsp::Request& req, std::string raw);
  void Answer(const rtsp::Request& req, rtsp::Response res);
  void AnswerStatus(const rtsp::Request& req, int status);
  bool Authorized(const rtsp::Request& req);
  std::string Sdp() const;
  // The number of a track in its control URL (trackID=N): its place in the
  // SDP.
  int ControlId(int track) const { return opt_.audio_first ? 1 - track : track; }
  uint8_t AudioPT() const { return opt_.audio_codec == Options::AudioCodec::kPCMA ? kPcmaPT : kPcmuPT; }
  void Describe(const rtsp::Request& req);
  void Setup(const rtsp::Request& req);
  void Play(const rtsp::Request& req);
  asio::awaitable<void> Stream(std::shared_ptr<Session> keep);
  asio::awaitable<void> CameraRequest(std::shared_ptr<Session> keep, Options::CameraRequest r);
  void SendPacket(const Track& t, uint8_t pt, bool marker, uint16_t seq, uint32_t ts, const uint8_t* payload,
                  size_t size);
  void SendSenderReport(const Track& t, uint32_t rtp_time, uint32_t packets, uint32_t octets);
  void NotePacket(const Track& t, uint16_t seq, bool dropped);
  base::Error OpenUdp(Track& t, const rtsp::PortPair& client_ports);
  asio::awaitable<void> UdpReadLoop(std::shared_ptr<Session> keep, int track, bool rtcp);

  // The camera's two ports of a track set up over UDP, and the client's.
  struct Udp {
    // Both sockets are null until OpenUdp succeeds, which MediaOut takes as nowhere to send.
    std::unique_ptr<asio::ip::udp::socket> rtp;
    std::unique_ptr<asio::ip::udp::socket> rtcp;
    asio::ip::udp::endpoint client_rtp;
    asio::ip::udp::endpoint client_rtcp;
  };

  std::shared_ptr<Server::State> state_;
  const Options& opt_;
  asio::ip::tcp::socket socket_;
  // Where the media of a session goes. Over TCP the packets are framed
  // onto the control connection's write queue, one write per batch of due
  // packets; over UDP each goes as one datagram to the client's port.
  class MediaOut {
   public:
    explicit MediaOut(Session* s) : s_(s) {}
    // False when the packet was dropped because the client is behind.
    bool Packet(const Track& track, bool rtcp, std::span<const uint8_t> header, std::span<const uint8_t> payload) {
      if (track.udp) {
        // Reported as sent, so the packet counters go on as if the network had lost it.
        if (s_->opt_.udp_blocked) return true;
        Udp& u = s_->udp_[static_cast<size_t>(track.index)];
        auto& socket = rtcp ? u.rtcp : u.rtp;
        if (!socket) return true;
        // Header and payload go out as one datagram without first being copied together.
        const std::array<asio::const_buffer, 2> parts = {asio::buffer(header.data(), header.size()),
                                                         asio::buffer(payload.data(), payload.size())};
        // Non-blocking: a full send buffer drops the packet, as a network
        // would, rather than stall the session; in a burst it waits a
        // little for room, as the camera's own stack would.
        asio::error_code ec;
        socket->send_to(parts, rtcp ? u.client_rtcp : u.client_rtp, 0, ec);
        if (ec == asio::error::would_block && (s_->opt_.burst_on_play || s_->opt_.idr_burst_bytes > 0)) {
          // Waits up to 100 ms for room and tries once more. The wait blocks the thread, and with
          // it the other sessions of the same context, which is why it is limited to the burst
          // options.
          pollfd p{socket->native_handle(), POLLOUT, 0};
          if (poll(&p, 1, 100) > 0) socket->send_to(parts, rtcp ? u.client_rtcp : u.client_rtp, 0, ec);
        }
        if (ec) {
          (ec == asio::error::would_block ? s_->state_->datagrams_buffer_full : s_->state_->datagrams_failed)
              .fetch_add(1, std::memory_order_relaxed);
        }
        // A failed datagram still returns true: it has its own counters, and false is kept for
        // frames the TCP queue turned away.
        return true;
      }
      if (s_->closed_) return true;
      bool queued = s_->queue_.PushFrame(static_cast<uint8_t>(track.channel + (rtcp ? 1 : 0)), header, payload);
      // Frames that were queued are reported as well while a run of drops is on, because NoteDrop
      // can notice only there that the run has ended. The 4 bytes are the interleaved header, so a
      // 1400-byte payload counts as 4 + 12 + 1400 = 1416.
      if (!queued || s_->dropping_) s_->NoteDrop(queued, 4 + header.size() + payload.size());
      return queued;
    }
    // Writes what the packets of this pass queued.
    void Flush() { s_->Kick(); }

   private:
    Session* s_;
  };

  asio::any_io_executor strand_;
  MediaOut media_out_;
  WriteQueue queue_;
  // A run of frames dropped for a client that is behind: its start and
  // what the queue had dropped before it.
  bool dropping_ = false;
  bool dropped_any_ = false;
  uint64_t run_frames_from_ = 0;
  int id_;
  std::string session_id_;
  std::array<Track, 2> tracks_;
  std::array<Udp, 2> udp_;
  uint32_t unknown_ssrc_ = 0;
  uint16_t unknown_seq_ = 0;
  // Set by PLAY and cleared by TEARDOWN; it ends the loop of Stream and keeps a repeated PLAY from
  // starting a second one.
  bool playing_ = false;
  bool closed_ = false;
  int camera_cseq_ = 0;
  // Counts the SETUPs that succeeded; the first one gets the channel offset and the extra frame.
  int setups_ = 0;
  bool close_pending_ = false;  // close once the queued answers are written
  bool writer_waiting_ = false;
  asio::steady_timer wake_;  // the writer waits on it for something to write
  asio::steady_timer stream_timer_;
  // Never expires by itself. A silenced Stream waits on it until Serve cancels it.
  asio::steady_timer idle_;
};

void Session::Send(std::string_view data) {
  if (closed_) return;
  queue_.PushMessage(data);
  Kick();
}

// A writer that is in the middle of a write needs no waking, since it asks the queue again when
// the write is done. The flag needs no lock because writer and callers share the strand.
void Session::Kick() {
  if (writer_waiting_) wake_.cancel();
}

// Counts the frames dropped for a client that is behind; the start and end
// of each run of them are logged, not every frame.
void Session::NoteDrop(bool queued, size_t bytes) {
  if (!queued) {
    state_->dropped_frames.fetch_add(1, std::memory_order_relaxed);
    state_->dropped_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  if (queue_.dropping() == dropping_) return;  // the run goes on
  dropping_ = queue_.dropping();
  if (dropping_) {
    // The frame that opened the run belongs to it, hence the - 1. If the queue's total is 11 at
    // the start and 40 at the end, the run is logged as 40 - 10 = 30 frames.
    run_frames_from_ = queue_.dropped_frames() - 1;
    // A connection counts once, however many runs it goes through.
    if (!dropped_any_) {
      dropped_any_ = true;
      state_->dropping_connections.fetch_add(1, std::memory_order_relaxed);
    }
    if (opt_.log) {
      opt_.log(fmt::format("connection {}: the client is behind with {} bytes queued; dropping media frames", id_,
                           queue_.queued()));
    }
  } else if (opt_.log) {
    opt_.log(fmt::format("connection {}: the client caught up after {} dropped frames ({} in all)", id_,
                         queue_.dropped_frames() - run_frames_from_, queue_.dropped_frames()));
  }
}

// The connection's one writer, for its whole life: it writes what is
// queued and waits to be woken when nothing is. Being one coroutine that
// lives as long as the connection (rather than one started per write) keeps
// the media path free of allocations.
asio::awaitable<void> Session::WriteLoop(std::shared_ptr<Session>) {
  while (!closed_) {
    std::span<const uint8_t> data = queue_.Take();
    if (data.empty()) {
      // Acted on only when the queue is empty, so the answer to the closing request is written
      // first. The shutdown ends the pending read in Serve, which then does the cleanup.
      if (close_pending_) {
        close_pending_ = false;
        asio::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      }
      // Nothing suspends between the empty Take and this wait, so on the strand no data can be
      // queued unseen in between. The timer never expires; Kick or the end of Serve cancels it.
      writer_waiting_ = true;
      wake_.expires_at(SteadyClock::time_point::max());
      co_await wake_.async_wait(kNoThrow);
      writer_waiting_ = false;
      continue;
    }
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kNoThrow);
    // The span from Take is in use until the write has finished, so the queue is told only now,
    // whether the write succeeded or not.
    queue_.Written();
    if (ec) closed_ = true;
  }
}

// Reads and dispatches until the client closes, a read fails or the input cannot be parsed, and
// then tears the session down. The other coroutines hold the session too, so it is freed only when
// the last of them has ended.
asio::awaitable<void> Session::Serve(std::shared_ptr<Session> keep) {
  asio::co_spawn(strand_, WriteLoop(keep), asio::detached);
  rtsp::StreamParser parser;
  while (!closed_) {
    auto room = parser.Prepare(4096);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()), kNoThrow);
    if (ec) break;
    parser.Commit(n);
    bool stop = false;
    // One read can bring several messages or part of one, so the parser is drained until it asks
    // for more bytes.
    while (!stop) {
      switch (parser.Next()) {
        case rtsp::StreamParser::Kind::kNeedMore:
          stop = true;
          break;
        case rtsp::StreamParser::Kind::kRequest:
          Handle(parser.request(),
                 std::string(reinterpret_cast<const char*>(parser.raw().data()), parser.raw().size()));
          break;
        case rtsp::StreamParser::Kind::kResponse: {
          // These answer the requests that CameraRequest sent.
          std::lock_guard lock(state_->mu);
          state_->responses.push_back(parser.response());
          break;
        }
        case rtsp::StreamParser::Kind::kFrame:
          break;  // the client's RTCP: not looked at
        case rtsp::StreamParser::Kind::kInvalid:
          // After malformed input there is no known place to resume, so the connection ends.
          stop = closed_ = true;
          break;
      }
    }
  }
  // Set before the timers are cancelled and the sockets closed, so that each coroutine woken by
  // this finds closed_ true and ends.
  closed_ = true;
  stream_timer_.cancel();
  idle_.cancel();
  wake_.cancel();
  asio::error_code ignored;
  socket_.close(ignored);
  for (auto& u : udp_) {
    if (u.rtp) u.rtp->close(ignored);
    if (u.rtcp) u.rtcp->close(ignored);
  }
  {
    std::lock_guard lock(state_->mu);
    // Counted last, so that when WaitForClosed returns true the sockets of the counted connections
    // are closed.
    ++state_->closed;
  }
  state_->cv.notify_all();
}

// Echoes the request's CSeq, by which the client matches the answer, and fills in the standard
// reason text when the caller set none.
void Session::Answer(const rtsp::Request& req, rtsp::Response res) {
  if (const std::string* cseq = req.headers.Get("CSeq"); cseq != nullptr) res.headers.Set("CSeq", *cseq);
  if (res.status_message.empty()) res.status_message = std::string(rtsp::StatusText(res.status_code));
  Send(rtsp::Write(res));
}

void Session::AnswerStatus(const rtsp::Request& req, int status) {
  rtsp::Response res;
  res.status_code = status;
  Answer(req, std::move(res));
}

// When it returns false, the 401 with its challenges is already queued and the caller must not
// answer again. OPTIONS passes without credentials.
bool Session::Authorized(const rtsp::Request& req) {
  using Auth = Options::Auth;
  if (opt_.auth == Auth::kNone || req.method == rtsp::kOptions) return true;
  const std::string* h = req.headers.Get("Authorization");
  bool ok = false;
  if (h != nullptr && opt_.auth == Auth::kBasic && h->rfind("Basic ", 0) == 0) {
    auto [plain, decoded] = rtsp::DecodeBase64(h->substr(6));
    ok = decoded && plain == opt_.user + ":" + opt_.password;
  } else if (h != nullptr && opt_.auth != Auth::kBasic && h->rfind("Digest ", 0) == 0) {
    // The Authorization parameters read like a challenge's.
    std::map<std::string, std::string> p;
    std::string_view rest = std::string_view(*h).substr(7);
    // Reads name=value pairs one at a time. From username="a,b", nc=00000001 it takes username as
    // a,b, since a comma inside quotes does not end the value, and then nc up to the next comma or
    // the end.
    while (!rest.empty()) {
      size_t eq = rest.find('=');
      if (eq == std::string_view::npos) break;
      std::string key(rest.substr(0, eq));
      while (!key.empty() && key.front() == ' ') key.erase(0, 1);
      rest.remove_prefix(eq + 1);
      std::string value;
      if (!rest.empty() && rest.front() == '"') {
        size_t i = 1;
        for (; i < rest.size() && rest[i] != '"'; ++i) {
          // A backslash makes the next character literal, so an escaped quote does not end the
          // value.
          if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
          value.push_back(rest[i]);
        }
        // Skips the closing quote. When that is missing, i + 1 lies past the end, and the min
        // keeps remove_prefix within the text.
        rest.remove_prefix(std::min(rest.size(), i + 1));
      } else {
        size_t comma = rest.find(',');
        value = std::string(rest.substr(0, comma));
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma);
      }
      p[key] = value;
      while (!rest.empty() && (rest.front() == ',' || rest.front() == ' ')) rest.remove_prefix(1);
    }
    auto alg = opt_.auth == Auth::kDigestSHA256 ? rtsp::DigestAlgorithm::kSHA256 : rtsp::DigestAlgorithm::kMD5;
    // Computed over the URI the client put into its header; the comparison below also requires
    // that URI to equal the request's URL.
    std::string expected =
        rtsp::DigestResponse(alg, opt_.user, opt_.realm, opt_.password, opt_.nonce, req.method, p["uri"]);
    ok = p["username"] == opt_.user && p["realm"] == opt_.realm && p["nonce"] == opt_.nonce && p["uri"] == req.url &&
         p["response"] == expected;
  }
  if (ok) return true;

  rtsp::Response res;
  res.status_code = 401;
  rtsp::AuthenticateHeader basic;
  basic.realm = opt_.realm;
  rtsp::AuthenticateHeader digest = basic;
  digest.scheme = rtsp::AuthenticateHeader::Scheme::kDigest;
  digest.nonce = opt_.nonce;
  digest.opaque = "0paque";
  if (opt_.auth == Auth::kBasic) {
    res.headers.Add("WWW-Authenticate", rtsp::WriteAuthenticateHeader(basic));
  } else {
    // A digest setup lists Basic as well, ahead of Digest, although the check above then takes
    // only Digest. A client has to pick from several challenges instead of using the first.
    res.headers.Add("WWW-Authenticate", rtsp::WriteAuthenticateHeader(basic));
    if (opt_.auth == Auth::kDigestSHA256) {
      digest.algorithm = "MD5";
      res.headers.Add("WWW-Authenticate", rtsp::WriteAuthenticateHeader(digest));
      digest.algorithm = "SHA-256";
    } else if (opt_.auth == Auth::kDigestMD5) {
      digest.algorithm = "MD5";
    }
    res.headers.Add("WWW-Authenticate", rtsp::WriteAuthenticateHeader(digest));
  }
  Answer(req, std::move(res));
  return false;
}

// The request is recorded before anything else, so ignored and refused ones show up in Requests
// too. Then the configured faults apply in order: ignore, fixed status, and only after these the
// authorization.
void Session::Handle(const rtsp::Request& req, std::string raw) {
  state_->Record(Seen{id_, req, std::move(raw)});
  // Set before the answer is queued; WriteLoop shuts the socket down once that answer is written.
  if (req.method == opt_.close_after) close_pending_ = true;
  if (opt_.ignore.count(req.method) > 0) return;
  if (auto it = opt_.status.find(req.method); it != opt_.status.end()) {
    AnswerStatus(req, it->second);
    return;
  }
  if (!Authorized(req)) return;
  const std::string& m = req.method;
  if (m == rtsp::kOptions) {
    rtsp::Response res;
    res.status_code = 200;
    res.headers.Set("Public", opt_.public_get_parameter ? "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER"
                                                        : "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN");
    Answer(req, std::move(res));
  } else if (m == rtsp::kDescribe) {
    Describe(req);
  } else if (m == rtsp::kSetup) {
    Setup(req);
  } else if (m == rtsp::kPlay) {
    Play(req);
  } else if (m == rtsp::kGetParameter) {
    rtsp::Response res;
    res.status_code = 200;
    res.headers.Set("Session", session_id_);
    Answer(req, std::move(res));
  } else if (m == rtsp::kTeardown) {
    // Stops the media but leaves the connection open. The cancelled timer wakes Stream, which
    // finds playing_ false and ends.
    playing_ = false;
    stream_timer_.cancel();
    AnswerStatus(req, 200);
  } else {
    AnswerStatus(req, 501);
  }
}

std::string Session::Sdp() const {
  if (opt_.bad_sdp) return "this is not a session description\r\n";
  std::string s =
      "v=0\r\n"
      "o=- 1 1 IN IP4 127.0.0.1\r\n"
      "s=democam\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "t=0 0\r\n";
  // In this mode Describe sends a Content-Base that does not lead to the stream, so the right base
  // is found only in this line.
  if (opt_.content_base == Options::ContentBase::kSdpControl) {
    s += "a=control:" + state_->UrlFor(opt_.path + "/", false) + "\r\n";
  } else if (opt_.content_base == Options::ContentBase::kSdpStar) {
    s += "a=control:*\r\n";
  }
  if (opt_.no_media) return s;
  auto control = [&](int track) {
    // With audio_first the audio gets trackID=0 and the video trackID=1, matching their places in
    // the description; Setup maps the number back.
    std::string c = "trackID=" + std::to_string(ControlId(track));
    if (opt_.absolute_media_control) return "rtsp://192.0.2.1:8554" + opt_.path + "/" + c;
    return c;
  };
  std::string video, audio;
  if (opt_.video) {
    const Clip& clip = state_->clip;
    std::string sps(clip.sps.begin(), clip.sps.end()), pps(clip.pps.begin(), clip.pps.end());
    video =
        "m=video 0 RTP/AVP 96\r\n"
        "a=rtpmap:96 H264/90000\r\n" +
        fmt::format("a=fmtp:96 packetization-mode=1;profile-level-id={:02X}{:02X}{:02X};sprop-parameter-sets={},{}\r\n",
                    clip.sps[1], clip.sps[2], clip.sps[3], rtsp::Base64(sps), rtsp::Base64(pps)) +
        "a=control:" + control(kVideo) + "\r\n";
  }
  if (opt_.audio) {
    const bool alaw = opt_.audio_codec == Options::AudioCodec::kPCMA;
    audio = fmt::format("m=audio 0 RTP/AVP {0}\r\na=rtpmap:{0} {1}/8000\r\na=control:{2}\r\n", AudioPT(),
                        alaw ? "PCMA" : "PCMU", control(kAudio));
  }
  return opt_.audio_first ? s + audio + video : s + video + audio;
}

void Session::Describe(const rtsp::Request& req) {
  std::string path = req.url;
  if (size_t scheme = path.find("://"); scheme != std::string::npos) {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "" : path.substr(slash);
  }
  int done = state_->redirects_done.load();
  // The count is shared by all connections, and sessions on different threads can get here
  // together; the exchange lets only one of them take a given redirect number.
  if (done < opt_.redirects && state_->redirects_done.compare_exchange_strong(done, done + 1)) {
    rtsp::Response res;
    res.status_code = opt_.redirect_status;
    res.headers.Set("Location", opt_.redirect_to.empty()
                                    ? state_->UrlFor(opt_.path + "/moved" + std::to_string(done + 1), false)
                                    : opt_.redirect_to);
    Answer(req, std::move(res));
    return;
  }
  // Only the start has to match, so a trailing slash passes, as does the /movedN path that a
  // followed redirect asks for.
  if (path.rfind(opt_.path, 0) != 0) {
    AnswerStatus(req, 404);
    return;
  }
  rtsp::Response res;
  res.status_code = 200;
  if (!opt_.content_type.empty()) res.headers.Set("Content-Type", opt_.content_type);
  switch (opt_.content_base) {
    case Options::ContentBase::kAbsolute:
    case Options::ContentBase::kSdpStar:
      res.headers.Set("Content-Base", state_->UrlFor(opt_.path + "/", false));
      break;
    case Options::ContentBase::kRelative:
      res.headers.Set("Content-Base", opt_.path + "/");
      break;
    case Options::ContentBase::kSdpControl:
      res.headers.Set("Content-Base", state_->UrlFor("/not-the-base/", false));
      break;
    case Options::ContentBase::kNone:
      break;
  }
  res.body = Sdp();
  Answer(req, std::move(res));
}

void Session::Setup(const rtsp::Request& req) {
  // The 8 is the length of trackID=. A URL without it gives -1 and so a 404.
  size_t at = req.url.rfind("trackID=");
  int id = at == std::string::npos ? -1 : std::atoi(req.url.c_str() + at + 8);
  if (id != 0 && id != 1) {
    AnswerStatus(req, 404);
    return;
  }
  int track = ControlId(id);  // the mapping is its own inverse
  if ((track == kVideo && !opt_.video) || (track == kAudio && !opt_.audio)) {
    AnswerStatus(req, 404);
    return;
  }
  const std::string* tv = req.headers.Get("Transport");
  if (tv == nullptr) {
    AnswerStatus(req, 400);
    return;
  }
  auto [offers, err] = rtsp::ParseTransportHeaders(*tv);
  const rtsp::TransportHeader* tcp = nullptr;
  const rtsp::TransportHeader* udp = nullptr;
  // Keeps the last usable offer of each kind. When both are there TCP is taken, as the UDP branch
  // below requires tcp to be null.
  for (const auto& t : offers) {
    if (t.protocol == rtsp::TransportHeader::Protocol::kTCP && t.interleaved) tcp = &t;
    if (t.protocol == rtsp::TransportHeader::Protocol::kUDP && t.client_ports) udp = &t;
  }
  if (err || (tcp == nullptr && udp == nullptr) || (tcp == nullptr && opt_.tcp_only)) {
    AnswerStatus(req, 461);
    return;
  }
  Track& t = tracks_[static_cast<size_t>(track)];
  rtsp::TransportHeader answer;
  answer.delivery = rtsp::TransportHeader::Delivery::kUnicast;
  answer.ssrc = t.ssrc;
  if (tcp == nullptr && !opt_.tcp_answer_to_udp) {
    base::Error uerr = OpenUdp(t, *udp->client_ports);
    if (uerr) {
      AnswerStatus(req, 500);
      return;
    }
    t.set_up = true;
    t.udp = true;
    const Udp& u = udp_[static_cast<size_t>(track)];
    answer.protocol = rtsp::TransportHeader::Protocol::kUDP;
    answer.client_ports = udp->client_ports;
    answer.server_ports = rtsp::PortPair{u.rtp->local_endpoint().port(), u.rtcp->local_endpoint().port()};
    ++setups_;
  } else {
    t.set_up = true;
    t.udp = false;
    // A UDP offer answered with TCP: the channels of the track's place.
    int asked = tcp != nullptr ? tcp->interleaved->first : 2 * id;
    // The increment happens for each track, the offset only for the first: with an offset of 4, a
    // request for channels 0-1 is answered with 4-5, and the media is really sent there.
    t.channel = asked + (setups_++ == 0 ? opt_.channel_offset : 0);
    answer.protocol = rtsp::TransportHeader::Protocol::kTCP;
    answer.interleaved = rtsp::PortPair{t.channel, t.channel + 1};
  }
  rtsp::Response res;
  res.status_code = 200;
  // Three cases: unset writes the real transport, an empty string leaves the header out, and other
  // text is sent as it is. Whichever applies, the media follows the transport chosen above.
  if (!opt_.setup_transport) {
    res.headers.Set("Transport", rtsp::WriteTransportHeader(answer));
  } else if (!opt_.setup_transport->empty()) {
    res.headers.Set("Transport", *opt_.setup_transport);
  }
  res.headers.Set("Session", rtsp::WriteSessionHeader({session_id_, opt_.session_timeout}));
  Answer(req, std::move(res));
  if (opt_.frame_after_setup && setups_ == 1) {
    std::string frame = "$";
    frame += static_cast<char>(t.channel);
    // The length is given because the literal contains zero bytes, at which a plain C string would
    // end. It covers the 2-byte frame length and the 12 bytes of the packet.
    frame += std::string("\x00\x0c\x80\x60\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01", 14);
    Send(std::move(frame));
  }
}

base::Error Session::OpenUdp(Track& t, const rtsp::PortPair& client_ports) {
  Udp& u = udp_[static_cast<size_t>(t.index)];
  if (u.rtp) return {};  // set up again: the same ports
  asio::error_code ec;
  // The media leaves from the address the client connected to and goes to the address it connected
  // from; the client chooses only the ports.
  auto local = socket_.local_endpoint(ec).address();
  auto peer = socket_.remote_endpoint(ec).address();
  if (ec) return base::Error::New(ec.message());
  if (client_ports.first < 1 || client_ports.first > 65535 || client_ports.second < 1 || client_ports.second > 65535) {
    return base::Error::New("client ports out of range");
  }
  u.rtp = std::make_unique<asio::ip::udp::socket>(strand_);
  u.rtcp = std::make_unique<asio::ip::udp::socket>(strand_);
  for (auto* s : {u.rtp.get(), u.rtcp.get()}) {
    s->open(local.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    // Port 0 lets the system pick a free port, which Setup then reads back for its answer.
    if (!ec) s->bind(asio::ip::udp::endpoint(local, 0), ec);
    // Without this a full send buffer would block send_to and the thread with it, and MediaOut
    // would never see would_block.
    if (!ec) s->non_blocking(true, ec);
    if (ec) {
      // Both are dropped together, so a failure leaves no half-open pair and a later SETUP starts
      // from the beginning.
      u.rtp.reset();
      u.rtcp.reset();
      return base::Error::New(ec.message());
    }
  }
  u.client_rtp = asio::ip::udp::endpoint(peer, static_cast<uint16_t>(client_ports.first));
  u.client_rtcp = asio::ip::udp::endpoint(peer, static_cast<uint16_t>(client_ports.second));
  // Each loop holds the session and ends when Serve closes its socket.
  asio::co_spawn(strand_, UdpReadLoop(shared_from_this(), t.index, false), asio::detached);
  asio::co_spawn(strand_, UdpReadLoop(shared_from_this(), t.index, true), asio::detached);
  return {};
}

// Records what the client sends to the camera's ports: its first packets
// after PLAY and its receiver reports.
asio::awaitable<void> Session::UdpReadLoop(std::shared_ptr<Session>, int track, bool rtcp) {
  Udp& u = udp_[static_cast<size_t>(track)];
  // The reference stays valid: once the loops have started, the sockets are closed but not reset
  // while the session lives.
  asio::ip::udp::socket& socket = rtcp ? *u.rtcp : *u.rtp;
  std::array<uint8_t, 2048> buf;
  asio::ip::udp::endpoint from;
  while (!closed_) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, kNoThrow);
    if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    // Datagrams are read even when nothing is recorded, so that they do not pile up in the socket.
    if (!state_->record_packets.load(std::memory_order_relaxed)) continue;
    Datagram d;
    d.connection = id_;
    d.track = track;
    d.rtcp = rtcp;
    d.from_port = from.port();
    d.data.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    d.at = SteadyClock::now();
    {
      std::lock_guard lock(state_->mu);
      state_->datagrams.push_back(std::move(d));
    }
    state_->cv.notify_all();
  }
}

void Session::Play(const rtsp::Request& req) {
  if (!tracks_[0].set_up && !tracks_[1].set_up) {
    AnswerStatus(req, 455);
    return;
  }
  rtsp::Response res;
  res.status_code = 200;
  res.headers.Set("Session", session_id_);
  res.headers.Set("Range", "npt=0.000-");
  // Only the PLAY that starts the stream gets the header, because the values describe the clip's
  // first packet and seq moves on once media is sent.
  if (opt_.rtp_info && !playing_) {
    // The first packet of each track: the next sequence number, and the
    // timestamp of the clip's first payload.
    std::string info;
    const Clip& clip = state_->clip;
    for (const Track& t : tracks_) {
      if (!t.set_up) continue;
      const PacketizedTrack& media = t.index == kVideo ? clip.video : clip.audio;
      uint32_t first = media.payloads.empty() ? 0 : media.payloads[0].timestamp;
      info += fmt::format("{}url={};seq={};rtptime={}", info.empty() ? "" : ",",
                          state_->UrlFor(opt_.path + "/trackID=" + std::to_string(ControlId(t.index)), false),
                          static_cast<uint16_t>(t.seq + opt_.rtp_info_seq_offset), t.ts_base + first);
    }
    res.headers.Set("RTP-Info", info);
  }
  // Queued before the stream is spawned, so over TCP the answer comes ahead of the first media
  // frame.
  Answer(req, std::move(res));
  // A PLAY during playback is answered but starts nothing; a second Stream would advance the same
  // sequence numbers.
  if (playing_) return;
  playing_ = true;
  asio::co_spawn(strand_, Stream(shared_from_this()), asio::detached);
  for (const auto& r : opt_.camera_requests)
    asio::co_spawn(strand_, CameraRequest(shared_from_this(), r), asio::detached);
}

asio::awaitable<void> Session::CameraRequest(std::shared_ptr<Session>, Options::CameraRequest r) {
  // The timer belongs to this coroutine and nothing cancels it, so the session stays alive until
  // it fires, even when the client has long gone. That is why closed_ is tested afterwards.
  asio::steady_timer timer(strand_, r.after);
  co_await timer.async_wait(kNoThrow);
  if (closed_) co_return;
  rtsp::Request req;
  req.method = r.method;
  req.url = state_->UrlFor(opt_.path, false);
  // The camera numbers its own requests, independently of the client's CSeq.
  req.headers.Set("CSeq", std::to_string(++camera_cseq_));
  req.headers.Set("Session", session_id_);
  Send(rtsp::Write(req));
}

void Session::SendPacket(const Track& t, uint8_t pt, bool marker, uint16_t seq, uint32_t ts, const uint8_t* payload,
                         size_t size) {
  // The fixed RTP header: version 2 without padding, extension or contributing sources, then the
  // marker bit above the 7-bit payload type, and the other fields in network byte order.
  const uint8_t head[12] = {0x80,
                            static_cast<uint8_t>((marker ? 0x80 : 0) | pt),
                            static_cast<uint8_t>(seq >> 8),
                            static_cast<uint8_t>(seq),
                            static_cast<uint8_t>(ts >> 24),
                            static_cast<uint8_t>(ts >> 16),
                            static_cast<uint8_t>(ts >> 8),
                            static_cast<uint8_t>(ts),
                            static_cast<uint8_t>(t.ssrc >> 24),
                            static_cast<uint8_t>(t.ssrc >> 16),
                            static_cast<uint8_t>(t.ssrc >> 8),
                            static_cast<uint8_t>(t.ssrc)};
  if (media_out_.Packet(t, false, head, {payload, size})) state_->packets.fetch_add(1, std::memory_order_relaxed);
}

// Records the sequence number even of a packet that is left out on purpose, so that the gaps a
// receiver sees can be checked against the list.
void Session::NotePacket(const Track& t, uint16_t seq, bool dropped) {
  if (!state_->record_packets.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(state_->mu);
  state_->sent_packets.push_back({id_, t.index, t.ssrc, seq, dropped});
}

void Session::SendSenderReport(const Track& t, uint32_t rtp_time, uint32_t packets, uint32_t octets) {
  // NTP time: seconds since 1900 and a binary fraction (RFC 3550 section 4).
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // The constant is the number of seconds from 1900 to 1970: 70 years with 17 leap days, or 25567
  // * 86400.
  uint64_t sec = static_cast<uint64_t>(ns / 1000000000) + 2208988800u;
  // Scales nanoseconds to units of 2^-32 s: 500000000 gives 0x80000000. The value before the shift
  // is below 2^30, so the product fits in 64 bits.
  uint64_t frac = (static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000u;
  rtp::SenderReport sr;
  sr.ssrc = t.ssrc;
  sr.ntp_time = sec << 32 | frac;
  sr.rtp_time = rtp_time;
  sr.packet_count = packets;
  sr.octet_count = octets;
  std::array<uint8_t, rtp::SenderReport::kSize> buf;
  size_t n = sr.BuildInto(buf);
  media_out_.Packet(t, true, {buf.data(), n}, {});
  // A report that udp_blocked kept back is not listed as sent.
  if (!(t.udp && opt_.udp_blocked) && state_->record_packets.load(std::memory_order_relaxed)) {
    std::lock_guard lock(state_->mu);
    state_->sent_reports.push_back({id_, t.index, t.ssrc, sr.CompactNtp(), SteadyClock::now()});
  }
}

// Replays the packetized clip in real time: all packets that are due go
// out in one write, then the loop sleeps until the next one is due.
asio::awaitable<void> Session::Stream(std::shared_ptr<Session>) {
  const Clip& clip = state_->clip;
  const bool alaw = opt_.audio_codec == Options::AudioCodec::kPCMA;
  const std::array<const PacketizedTrack*, 2> media = {&clip.video, alaw ? &clip.alaw : &clip.audio};
  // next is the index of the payload each track sends next and loops the number of times it has
  // been through the clip. The tracks wrap independently, each by its own length.
  std::array<size_t, 2> next = {0, 0};
  std::array<uint64_t, 2> loops = {0, 0};
  uint64_t video_count = 0;
  // In a burst on PLAY the stream's clock starts a group of pictures
  // ahead: all of it is due in the first pass.
  const int64_t lead_us = opt_.burst_on_play ? clip.first_gop_us : 0;
  // With a lead of 1960000 us, frames 0 to 49 are due in the first pass, and frame 50, due at
  // 2000000 us, follows 40 ms after PLAY.
  const auto start = SteadyClock::now() - std::chrono::microseconds(lead_us);
  bool ssrc_changed = false;
  // A video packet held back to go out after the next one.
  struct Held {
    bool has = false;
    bool marker = false;
    uint16_t seq = 0;
    uint32_t ts = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
  } held;
  std::array<uint32_t, 2> sent_packets = {0, 0};
  std::array<uint32_t, 2> sent_octets = {0, 0};
  // Starts at the base, so a report that goes out before the first packet of its track still
  // carries a timestamp of that stream.
  std::array<uint32_t, 2> last_ts = {tracks_[0].ts_base, tracks_[1].ts_base};
  std::array<int64_t, 2> next_report = {0, 0};
  const int64_t report_us = std::chrono::duration_cast<std::chrono::microseconds>(opt_.sender_report_period).count();

  // Done once per PLAY and only on the first track that is set up, before any packet of the clip.
  if (opt_.oversize_rtcp > 0 || opt_.oversize_rtp > 0) {
    for (const Track& t : tracks_) {
      if (!t.set_up) continue;
      if (t.udp) {
        // As datagrams of that size, from the camera's own ports.
        for (int rtcp = 0; rtcp < 2; ++rtcp) {
          int size = rtcp ? opt_.oversize_rtcp : opt_.oversize_rtp;
          if (size <= 0) continue;
          std::vector<uint8_t> big(static_cast<size_t>(size), 0);
          big[0] = 0x80;
          big[1] = rtcp ? 201 : kVideoPT;
          media_out_.Packet(t, rtcp != 0, big, {});
        }
        break;
      }
      if (opt_.oversize_rtcp <= 0) break;
      std::string frame = "$";
      frame += static_cast<char>(t.channel + 1);
      frame += static_cast<char>(opt_.oversize_rtcp >> 8);
      frame += static_cast<char>(opt_.oversize_rtcp & 0xFF);
      std::string rtcp(static_cast<size_t>(opt_.oversize_rtcp), '\0');
      rtcp[0] = static_cast<char>(0x80);
      rtcp[1] = static_cast<char>(201);
      Send(frame + rtcp);
      break;
    }
  }

  while (playing_ && !closed_) {
    auto now = SteadyClock::now();
    int64_t elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
    // The options that count from PLAY must not include the head start of a burst.
    const int64_t since_play = elapsed - lead_us;
    if (opt_.silence_after &&
        since_play >= std::chrono::duration_cast<std::chrono::microseconds>(*opt_.silence_after).count()) {
      // Silent, but the connection stays open.
      co_await idle_.async_wait(kNoThrow);
      co_return;
    }
    if (!ssrc_changed && opt_.ssrc_change_after &&
        since_play >= std::chrono::duration_cast<std::chrono::microseconds>(*opt_.ssrc_change_after).count()) {
      ssrc_changed = true;
      // Only the SSRC changes; sequence numbers and timestamps run on without a break.
      for (auto& t : tracks_) t.ssrc ^= 0x5A5A5A5A;
    }
    int64_t next_due = INT64_MAX;
    for (int k = 0; k < 2; ++k) {
      Track& t = tracks_[static_cast<size_t>(k)];
      const PacketizedTrack& pt = *media[static_cast<size_t>(k)];
      if (!t.set_up || pt.payloads.empty()) continue;
      while (true) {
        const RtpPayload& p = pt.payloads[next[static_cast<size_t>(k)]];
        // In a clip of 10000000 us, the payload with send_us 120000 is due at 10120000 us in the
        // second round.
        int64_t due = static_cast<int64_t>(loops[static_cast<size_t>(k)]) * pt.loop_us + p.send_us;
        if (due > elapsed) {
          next_due = std::min(next_due, due);
          break;
        }
        // The product may exceed 32 bits; cutting it is harmless because RTP timestamps wrap at
        // 2^32 as well.
        uint32_t ts = t.ts_base + static_cast<uint32_t>(loops[static_cast<size_t>(k)] * pt.loop_ticks) + p.timestamp;
        // A number is used up even when the packet is left out below, so the receiver sees a gap
        // as after a real loss.
        uint16_t seq = t.seq++;
        bool drop = false;
        if (k == kVideo) {
          ++video_count;
          // The count starts at 1: drop_every = 10 leaves out packets 10, 20 and so on, and
          // drop_first = 3 packets 1 to 3.
          drop = (opt_.drop_every > 0 && video_count % static_cast<uint64_t>(opt_.drop_every) == 0) ||
                 video_count <= static_cast<uint64_t>(std::max(opt_.drop_first, 0));
          if (opt_.unknown_payload_type > 0 && video_count % 10 == 0) {
            // A copy of the track with its own SSRC and sequence counter, so the extra packet
            // leaves the video's numbering untouched. It goes out even when the video packet
            // itself is dropped.
            Track odd = t;
            odd.ssrc = unknown_ssrc_;
            SendPacket(odd, static_cast<uint8_t>(opt_.unknown_payload_type), false, unknown_seq_++, ts,
                       pt.data.data() + p.offset, p.size);
          }
        }
        const uint8_t* data = pt.data.data() + p.offset;
        last_ts[static_cast<size_t>(k)] = ts;
        // The totals in the sender reports leave out dropped packets. Duplicates and the unknown
        // type are not added either.
        if (!drop) {
          ++sent_packets[static_cast<size_t>(k)];
          sent_octets[static_cast<size_t>(k)] += static_cast<uint32_t>(p.size);
        }
        NotePacket(t, seq, drop);
        if (drop) {
          // left out
        } else if (k == kVideo && opt_.reorder_every > 0 && !held.has &&
                   video_count % static_cast<uint64_t>(opt_.reorder_every) == 0) {
          // Goes out behind the next video packet that is not dropped: reorder_every = 5 sends 4,
          // 6, 5, 7. With 1 the packets swap in pairs, 2, 1, 4, 3, since no second packet is held
          // meanwhile.
          held = {true, p.marker, seq, ts, data, p.size};
        } else {
          SendPacket(t, k == kVideo ? kVideoPT : AudioPT(), p.marker, seq, ts, data, p.size);
          if (k == kVideo && opt_.duplicate_every > 0 &&
              video_count % static_cast<uint64_t>(opt_.duplicate_every) == 0) {
            SendPacket(t, kVideoPT, p.marker, seq, ts, data, p.size);
          }
          if (k == kVideo && held.has) {
            SendPacket(t, kVideoPT, held.marker, held.seq, held.ts, held.data, held.size);
            held.has = false;
          }
        }
        if (++next[static_cast<size_t>(k)] == pt.payloads.size()) {
          next[static_cast<size_t>(k)] = 0;
          ++loops[static_cast<size_t>(k)];
        }
      }
    }
    if (report_us > 0) {
      for (int k = 0; k < 2; ++k) {
        const Track& t = tracks_[static_cast<size_t>(k)];
        if (!t.set_up || elapsed < next_report[static_cast<size_t>(k)]) continue;
        // Counted from this pass rather than from the previous due time, so a late pass is not
        // followed by reports in quick succession to catch up.
        next_report[static_cast<size_t>(k)] = elapsed + report_us;
        SendSenderReport(t, last_ts[static_cast<size_t>(k)], sent_packets[static_cast<size_t>(k)],
                         sent_octets[static_cast<size_t>(k)]);
      }
      next_due = std::min(next_due, std::min(next_report[0], next_report[1]));
    }
    // The packets above were only queued; one wake-up here lets the writer take them together.
    media_out_.Flush();
    if (next_due == INT64_MAX) co_return;
    if (opt_.silence_after) {
      // Adds a wake-up at the moment of silence. lead_us is included because due times count from
      // start, which lies that far before PLAY.
      next_due = std::min(next_due,
                          lead_us + std::chrono::duration_cast<std::chrono::microseconds>(*opt_.silence_after).count());
    }
    // An absolute time on the stream's clock, so the time spent sending does not add up to a
    // drift.
    stream_timer_.expires_at(start + std::chrono::microseconds(next_due));
    co_await stream_timer_.async_wait(kNoThrow);
  }
}

asio::awaitable<void> Accept(std::shared_ptr<Server::State> state) {
  while (true) {
    asio::io_context* io = &state->io;
    {
      std::lock_guard lock(state->mu);
      if (!state->workers.empty()) {
        // With two workers k runs 0, 1, 2, 0 and so on, where 0 stands for the main context. The
        // choice is made before a client arrives, because the new socket is created on a strand of
        // that context.
        size_t k = state->next_context++ % (state->workers.size() + 1);
        if (k > 0) io = state->workers[k - 1].get();
      }
    }
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::make_strand(*io), kNoThrow);
    if (ec) {
      // Only a cancelled or closed acceptor ends the loop; after another error, such as a client
      // that left early, it accepts again.
      if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
      continue;
    }
    int id;
    {
      std::lock_guard lock(state->mu);
      id = ++state->connections;
    }
    // Failing to set either option is not fatal, so the connection goes on without it.
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (state->options.send_buffer > 0) {
      socket.set_option(asio::socket_base::send_buffer_size(state->options.send_buffer), ignored);
    }
    auto ex = socket.get_executor();
    auto session = std::make_shared<Session>(state, std::move(socket), id);
    // Starts on the session's own strand, which may belong to another thread; from here on this
    // loop no longer touches the session.
    asio::co_spawn(ex, session->Serve(session), asio::detached);
  }
}

}  // namespace

Server::Server(Options options) : state_(std::make_shared<State>(std::move(options))) {}

Server::~Server() {
  Stop();
  asio::error_code ignored;
  // Stop posts a close but also stops the context, so that handler may never have run. With the
  // threads joined, the acceptor can be closed directly here.
  state_->acceptor.close(ignored);
  state_->acceptor_owner.reset();
  // The accept waiting on the main context holds a socket of a worker
  // context: the main context goes first, while the workers still exist.
  state_->io_owner.reset();
  state_->workers.clear();
}

base::Error Server::Listen() {
  std::string dir = state_->options.clip_dir.empty() ? DefaultClipDir() : state_->options.clip_dir;
  const Options& o = state_->options;
  // Tested before LoadClip, which would otherwise build padding of that size for every IDR
  // picture.
  if (o.idr_burst_bytes > Options::kMaxIdrBurstBytes) {
    return base::Error::Format("an IDR burst of {} bytes is over {}", o.idr_burst_bytes, Options::kMaxIdrBurstBytes);
  }
  auto [clip, err] = LoadClip(dir, o.idr_burst_bytes);
  if (err) return err;
  state_->clip = std::move(clip);
  state_->queue_bound = o.max_queued_bytes;
  if (o.burst_on_play || o.idr_burst_bytes > 0) {
    // The largest burst as interleaved frames: the first group of
    // pictures with its audio, or the largest access unit.
    size_t gop = 0, au = 0, largest_au = 0;
    bool au_done = true;
    for (const RtpPayload& p : state_->clip.video.payloads) {
      // The 16 bytes are the 4-byte interleaved header and the 12-byte RTP header. The comparison
      // includes equality because first_gop_us is the send time of the group's last access unit.
      if (p.send_us <= state_->clip.first_gop_us) gop += 16 + p.size;
      // The sum starts anew after each marker, which ends an access unit: payloads of 1400 and 600
      // bytes make 1416 + 616 = 2032.
      au = (au_done ? 0 : au) + 16 + p.size;
      au_done = p.marker;
      largest_au = std::max(largest_au, au);
    }
    for (const RtpPayload& p : state_->clip.audio.payloads) {
      if (p.send_us <= state_->clip.first_gop_us) gop += 16 + p.size;
    }
    size_t burst = std::max(o.burst_on_play ? gop : 0, largest_au);
    // Room for two bursts, so that one fits while another is still waiting to be written. A larger
    // configured bound is kept.
    state_->queue_bound = std::max(state_->queue_bound, 2 * burst);
  }
  asio::error_code ec;
  auto address = asio::ip::make_address(state_->options.listen_host, ec);
  if (ec) return base::Error::Format("invalid listen address {}: {}", state_->options.listen_host, ec.message());
  asio::ip::tcp::endpoint endpoint(address, state_->options.port);
  auto& a = state_->acceptor;
  a.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first failure at the
  // end. Address reuse lets a restarted server bind a port whose old connections are still winding
  // down.
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return base::Error::Format("listen on {}:{}: {}", state_->options.listen_host, state_->options.port, ec.message());
  // Read back from the socket, since a requested port of 0 is replaced by one the system picked;
  // the URLs are built from it too.
  port_ = state_->port = a.local_endpoint().port();
  asio::co_spawn(state_->io, Accept(state_), asio::detached);
  return {};
}

void Server::Run() {
  // Keeps run() from returning when the context is out of work for a moment; Stop is what ends it.
  auto guard = asio::make_work_guard(state_->io);
  state_->io.run();
}

void Server::RunInBackground(int threads) {
  if (threads < 1) return;
  std::vector<asio::io_context*> extra;
  {
    // The workers are all created before the first thread starts the accept loop, so the dealing
    // sees the full number from the first connection on.
    std::lock_guard lock(state_->mu);
    for (int i = 1; i < threads; ++i) {
      state_->workers.push_back(std::make_unique<asio::io_context>(1));
      extra.push_back(state_->workers.back().get());
    }
  }
  threads_.emplace_back([this] { Run(); });
  for (asio::io_context* io : extra) {
    // The raw pointer is good for the thread's whole life: the contexts are destroyed in ~Server,
    // after Stop has joined the threads.
    threads_.emplace_back([io] {
      auto guard = asio::make_work_guard(*io);
      io->run();
    });
  }
}

// Can be called again, as the destructor does after an explicit call: threads_ is empty by then.
// It must not be called on a serving thread, which would try to join itself.
void Server::Stop() {
  asio::post(state_->io, [s = state_] {
    asio::error_code ignored;
    s->acceptor.close(ignored);
  });
  state_->io.stop();
  {
    std::lock_guard lock(state_->mu);
    for (auto& w : state_->workers) w->stop();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
}

std::string Server::Url(bool with_credentials) const { return state_->UrlFor(state_->options.path, with_credentials); }

std::string Server::UrlFor(const std::string& path, bool with_credentials) const {
  return state_->UrlFor(path, with_credentials);
}

std::vector<Seen> Server::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

std::vector<rtsp::Response> Server::Responses() const {
  std::lock_guard lock(state_->mu);
  return state_->responses;
}

bool Server::WaitFor(const std::function<bool(const std::vector<Seen>&)>& pred,
                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // pred runs with mu held, so it has to use the list it is given; calling Requests or another
  // locking accessor from it would block for ever. On a timeout the result is what pred says at
  // that moment.
  return state_->cv.wait_for(lock, timeout, [&] { return pred(state_->seen); });
}

bool Server::WaitForClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Also true before the first client is accepted, when both counts are 0, so a caller first has
  // to know that a connection was made.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->closed == state_->connections; });
}

int Server::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

int Server::closed_connections() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

uint64_t Server::packets_sent() const { return state_->packets.load(); }

Server::Drops Server::drops() const {
  // Each counter is read by itself, so while sessions are running the numbers may come from
  // slightly different moments.
  return {state_->dropped_frames.load(), state_->dropped_bytes.load(), state_->dropping_connections.load(),
          state_->datagrams_buffer_full.load(), state_->datagrams_failed.load()};
}

std::vector<Datagram> Server::Datagrams() const {
  std::lock_guard lock(state_->mu);
  return state_->datagrams;
}

std::vector<SentReport> Server::SenderReports() const {
  std::lock_guard lock(state_->mu);
  return state_->sent_reports;
}

std::vector<SentPacket> Server::Packets() const {
  std::lock_guard lock(state_->mu);
  return state_->sent_packets;
}

// Switches the records behind Datagrams, SenderReports and Packets; requests and responses are
// kept in either case. Turning it off leaves what was already recorded.
void Server::RecordTraffic(bool on) { state_->record_packets = on; }

}  // namespace democam
