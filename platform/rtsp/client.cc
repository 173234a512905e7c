#include "platform/rtsp/client.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "platform/base/log.h"
#include "platform/rtp/reception.h"
#include "platform/rtp/rtcp_packet.h"
#include "platform/rtp/sender_report.h"
#include "platform/rtp/timing.h"
#include "platform/rtsp/auth.h"
#include "platform/rtsp/conn.h"
#include "platform/rtsp/datagram_batch.h"
#include "platform/rtsp/header_util.h"
#include "platform/rtsp/session_header.h"
#include "platform/rtsp/stream_parser.h"
#include "platform/rtsp/transport_header.h"

namespace rtsp {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
using SteadyClock = std::chrono::steady_clock;

// A camera that keeps redirecting would otherwise hold the session in
// DESCRIBE for ever.
constexpr int kMaxRedirects = 10;

// Client ports: p even, from 10000 to 65534, p+1 for RTCP.
constexpr int kFirstClientPort = 10000;
constexpr int kClientPortPairs = 27768;
// Busy pairs are drawn again; this many failures mean the host has none.
constexpr int kMaxPortDraws = 1000;
// A receiver report with one block is 32 bytes.
constexpr size_t kReportSize = 32;

// UDP ports are emptied with recvmmsg, this many datagrams per call: a
// 4.7 Mbit/s camera sends a frame as 15 to 20 datagrams back to back, an
// IDR picture as a few times that. The RTCP port sees a sender report
// every few seconds. The slots together stay within kMaxBatchBytes when
// the packet size setting is large.
constexpr size_t kRtpBatch = 32;
constexpr size_t kRtcpBatch = 4;
constexpr size_t kMaxBatchBytes = 64 * 1024;
// Batches taken per readiness wake-up before the loop waits again, so that
// a port that never runs dry does not keep the other media and cameras of
// its thread waiting.
constexpr int kMaxBatchesPerWakeup = 4;
// A polled port takes everything that arrived in a gather period, up to
// this many batches (at 32 datagrams a batch, some 80 Mbit/s at 20 ms).
constexpr int kMaxBatchesPerPoll = 16;
// The most a polled datagram's arrival is taken back from the moment its
// port was read.
constexpr std::chrono::nanoseconds kMaxDatagramAge = std::chrono::seconds(1);

int64_t SystemNanoseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Read room over TCP while frames flow. The stream parser keeps a buffer of
// about twice this (it grows to fit the room after the partial frame a read
// leaves at its end), so a TCP camera holds 64 KiB; before and without
// frames the parser's smallest buffer does.
constexpr size_t kFrameReadRoom = 32 * 1024;
// The read low-water mark while frames flow over TCP (see
// ClientSettings::read_gather_time) is at most half the read room, and
// falls to one byte after a check period without bytes: a stream that
// slows down or stops is not held back for long.
constexpr size_t kMaxReadLowWater = kFrameReadRoom / 2;
constexpr size_t kMessageReadRoom = 4096;

enum class State { kInitial, kPrePlay, kPlay };

std::string_view StateName(State s) {
  switch (s) {
    case State::kInitial:
      return "initial";
    case State::kPrePlay:
      return "prePlay";
    case State::kPlay:
      return "play";
  }
  return "";
}

base::Error StateError(std::initializer_list<State> allowed, State current) {
  std::string list;
  for (State s : allowed) {
    if (!list.empty()) list += " ";
    list += StateName(s);
  }
  return base::Error::Format("must be in state [{}], while is in state {}", list, StateName(current));
}

base::Error BadStatus(const Response& res) {
  return base::Error::Format("bad status code: {} ({})", res.status_code, res.status_message);
}

// The packet being handed to the packet handler on this thread, so that a
// timestamp query from inside the handler gets that packet's arrival time.
thread_local const rtp::Packet* tl_packet = nullptr;
thread_local rtp::Time tl_arrival;

void KeepCredentials(const url::URL& from, url::URL* to) {
  to->user = from.user;
  to->password = from.password;
  to->has_user = from.has_user;
  to->has_password = from.has_password;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// The URL of a media's SETUP from the base URL and the media's control
// attribute (RFC 2326 appendix C.1.1).
url::ParseResult ControlURL(const url::URL& base, std::string_view control) {
  url::ParseResult out;
  if (control.empty()) {
    out.url = base;
    return out;
  }
  if (StartsWithFold(control, "rtsp://") || StartsWithFold(control, "rtsps://")) {
    out = url::Parse(control);
    if (out.err) {
      out.err = base::Error::Wrap("invalid control attribute", out.err);
      return out;
    }
    // Cameras behind address translation write their own inner address
    // here; the address the client reached them at is the one that works.
    out.url.host = base.host;
  } else {
    std::string s = base.RequestString();
    if (control.front() != '?' && control.front() != '/' && (s.empty() || s.back() != '/')) s += "/";
    s += control;
    out = url::Parse(s);
    if (out.err) {
      out.err = base::Error::Wrap("invalid control attribute", out.err);
      return out;
    }
  }
  KeepCredentials(base, &out.url);
  return out;
}

bool SameMedia(const sdp::Media& a, const sdp::Media& b) {
  if (a.type != b.type || a.control != b.control || a.formats.size() != b.formats.size()) return false;
  for (size_t i = 0; i < a.formats.size(); ++i) {
    if (a.formats[i].payload_type != b.formats[i].payload_type) return false;
  }
  return true;
}

// host[:port] of a URL -> host name without brackets and port.
std::pair<std::string, std::string> SplitHostPort(std::string_view host, std::string_view default_port) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    name = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':') {
      port = host.substr(close + 2);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (port.empty()) port = default_port;
  return {std::string(name), std::string(port)};
}

}  // namespace

class Client::Impl : public std::enable_shared_from_this<Impl> {
 public:
  using Keep = std::shared_ptr<Impl>;

  Impl(asio::any_io_executor ex, ClientSettings settings)
      : base_ex_(ex),
        strand_(MakeStrand(ex)),
        settings_(std::move(settings)),
        keepalive_period_(settings_.keepalive_period),
        response_timer_(strand_),
        done_timer_(strand_, SteadyClock::time_point::max()),
        write_idle_timer_(strand_, SteadyClock::time_point::max()),
        keepalive_timer_(strand_),
        check_timer_(strand_) {
    channel_owner_.fill(-1);
  }

  base::Error Start(std::string_view scheme, std::string_view host);
  asio::awaitable<DescribeResult> DoDescribe(Keep keep, url::URL u);
  asio::awaitable<base::Error> DoSetupAll(Keep keep, url::URL base, std::vector<sdp::Media> medias);
  asio::awaitable<PlayResult> DoPlay(Keep keep);
  asio::awaitable<base::Error> DoWait(Keep keep);
  asio::awaitable<void> DoClose(Keep keep);
  void End(base::Error err);
  PTSResult PacketPTS(const sdp::Media& media, const rtp::Packet& packet);

  // A strand over the io_context's own executor type fits in the small
  // buffer of asio::any_io_executor, so passing it around (every
  // completion on the read path does) allocates nothing; a strand over
  // any_io_executor would take a heap block each time.
  static asio::any_io_executor MakeStrand(const asio::any_io_executor& ex) {
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(ex);
  }
  asio::any_io_executor base_ex_;
  asio::any_io_executor strand_;
  PacketHandler handler_;
  std::mutex hook_mu_;
  RequestHook hook_;

 private:
  struct ResponseResult {
    Response res;
    base::Error err;
  };

  // One connection with its reader's parser and its outgoing queue.
  struct Link {
    explicit Link(asio::any_io_executor ex) : conn(ex) {}
    Conn conn;
    StreamParser parser;
    std::deque<std::string> out;
    bool writing = false;
  };

  struct FormatState {
    FormatState(size_t t, rtp::Transport transport, uint32_t clock, uint32_t report_ssrc)
        : timing(t), clock_rate(clock), sender_ssrc(report_ssrc), reception(transport, clock) {}
    size_t timing;  // index in time_base_
    uint32_t clock_rate;
    uint32_t sender_ssrc;  // of our receiver reports on this format
    rtp::Reception reception;
    std::array<uint8_t, kReportSize> report{};
  };

  // One set-up media. Over UDP its two ports, its receive loops and its
  // report timer run on a strand of its own, so that the packet handler of
  // one media never runs concurrently with itself while video and audio
  // are taken at the same time.
  struct MediaState {
    explicit MediaState(asio::any_io_executor ex)
        : strand(std::move(ex)), report_timer(strand), send_timer(strand), gather_timer(strand) {}
    sdp::Media media;
    url::URL setup_url;
    std::array<int16_t, 128> format_of_pt;  // index into formats, -1 when the media lists no such type
    std::vector<FormatState> formats;
    PortPair channels;  // TCP: interleaved RTP and RTCP channels

    asio::any_io_executor strand;
    bool udp = false;          // set up over UDP and not yet stopped
    bool udp_stopped = false;  // on the strand: the loops end
    PortPair client_ports;
    std::unique_ptr<asio::ip::udp::socket> rtp_socket;
    std::unique_ptr<asio::ip::udp::socket> rtcp_socket;
    asio::ip::udp::endpoint rtp_peer;   // the camera's RTP server port
    asio::ip::udp::endpoint rtcp_peer;  // and its RTCP server port
    asio::steady_timer report_timer;
    asio::steady_timer send_timer;
    asio::steady_timer gather_timer;  // the RTP loop's, when it polls
    // The RTP port's descriptor once it is polled (taken out of the event
    // loop, owned here); -1 while rtp_socket holds it.
    int rtp_fd = -1;
    ~MediaState() {
      if (rtp_fd >= 0) ::close(rtp_fd);
    }
    // max_packet_size + 1 bytes of room per datagram, to see what is larger.
    DatagramBatch rtp_batch;
    DatagramBatch rtcp_batch;
  };

  asio::awaitable<base::Error> Connect();
  void CloseLink();
  asio::awaitable<void> ReadLoop(Keep keep, std::shared_ptr<Link> link);
  asio::awaitable<void> WriteLoop(Keep keep, std::shared_ptr<Link> link);
  asio::awaitable<void> KeepaliveLoop(Keep keep);
  asio::awaitable<void> CheckLoop(Keep keep);
  // Sets the connection's read low-water mark from the bytes read since the
  // last check.
  void AdjustReadLowWater();
  asio::awaitable<void> Finish(Keep keep);

  Request MakeRequest(std::string_view method, const url::URL& u);
  void Send(std::string data);
  asio::awaitable<ResponseResult> Do(std::string method, url::URL u, Headers extra);
  asio::awaitable<ResponseResult> Exchange(std::string method, url::URL u, Headers extra);
  asio::awaitable<ResponseResult> RoundTrip(Request req);
  asio::awaitable<base::Error> SetupOne(const sdp::Media& media);
  asio::awaitable<base::Error> SetupTCP(MediaState& m);
  asio::awaitable<base::Error> SwitchToTCP(std::unique_ptr<MediaState> adding, bool play);
  base::Error TakeSession(const Response& res);
  void AddMedia(std::unique_ptr<MediaState> m, rtp::Transport transport);
  base::Error OpenPorts(MediaState& m);
  asio::awaitable<void> StopUDP(MediaState& m);
  asio::awaitable<void> CloseUDP(Keep keep, MediaState* m);
  void StartUDP();
  asio::awaitable<void> UdpReadLoop(Keep keep, MediaState* m, bool rtcp);
  asio::awaitable<void> ReportLoop(Keep keep, MediaState* m);
  asio::awaitable<void> UdpCheckLoop(Keep keep);

  void OnResponse(const Response& res);
  void OnCameraRequest(const Request& req);
  void OnFrame(uint8_t channel, std::span<const uint8_t> data);
  void HandleRTP(MediaState& m, std::span<const uint8_t> data, rtp::Time arrival);
  void HandleRTCP(MediaState& m, std::span<const uint8_t> data, rtp::Time arrival, bool udp);

  ClientSettings settings_;
  bool started_ = false;
  std::string scheme_;
  std::string host_;  // host[:port] to connect to

  State state_ = State::kInitial;
  std::shared_ptr<Link> link_;
  int cseq_ = 0;
  bool options_ok_ = false;  // an OPTIONS was answered 200 on this connection
  bool use_get_parameter_ = false;
  std::optional<Authorizer> auth_;
  std::string session_id_;
  url::URL camera_url_;  // the URL last described, for OPTIONS
  url::URL base_url_;
  bool setup_ok_ = false;
  bool frames_allowed_ = false;
  bool transport_chosen_ = false;
  bool use_udp_ = false;  // the transport of the next SETUP
  // Steady-clock ticks of the last datagram taken on any UDP port; 0 for
  // none since PLAY.
  std::atomic<int64_t> last_udp_{0};
  // Receiver reports being written; one that finds the queue full is
  // dropped.
  std::atomic<size_t> out_queued_{0};
  std::mt19937 rng_{std::random_device{}()};
  ClientSettings::Duration keepalive_period_;

  std::vector<std::unique_ptr<MediaState>> medias_;
  std::array<int16_t, 256> channel_owner_;  // media index x 2 + 1 for RTCP; -1 when unused
  rtp::TimeBase time_base_;
  SteadyClock::time_point last_frame_{};
  size_t frame_bytes_ = 0;     // read while frames were allowed, since the last check
  size_t read_low_water_ = 1;  // the connection's mark

  int pending_cseq_ = -1;
  bool pending_setup_ = false;
  bool setup_unchecked_ = false;
  std::optional<Response> pending_res_;

  bool ended_ = false;
  bool done_ = false;
  base::Error end_err_;

  asio::steady_timer response_timer_;
  asio::steady_timer done_timer_;
  asio::steady_timer write_idle_timer_;
  asio::steady_timer keepalive_timer_;
  asio::steady_timer check_timer_;
};

base::Error Client::Impl::Start(std::string_view scheme, std::string_view host) {
  const auto& s = settings_;
  if (s.user_agent.find_first_of("\r\n") != std::string::npos) {
    return base::Error::New("invalid settings: user agent holds a line break");
  }
  if (s.read_timeout <= ClientSettings::Duration::zero() || s.write_timeout <= ClientSettings::Duration::zero() ||
      s.initial_udp_read_timeout <= ClientSettings::Duration::zero() ||
      s.keepalive_period <= ClientSettings::Duration::zero() ||
      s.receiver_report_period <= ClientSettings::Duration::zero() ||
      s.check_timeout_period <= ClientSettings::Duration::zero()) {
    return base::Error::New("invalid settings: periods and timeouts must be positive");
  }
  if (s.max_packet_size < rtp::Packet::kHeaderSize || s.max_packet_size > 65535 || s.write_queue_size == 0) {
    return base::Error::New("invalid settings: packet size or queue size out of range");
  }
  if (scheme != "rtsp" && scheme != "rtsps") return base::Error::Format("unsupported scheme '{}'", scheme);
  if (host.empty()) return base::Error::New("invalid host: empty");
  scheme_ = std::string(scheme);
  host_ = std::string(host);
  started_ = true;
  return {};
}

void Client::Impl::End(base::Error err) {
  if (ended_) return;
  ended_ = true;
  end_err_ = std::move(err);
  response_timer_.cancel();
  keepalive_timer_.cancel();
  check_timer_.cancel();
  // Posted, so that what the strand already has queued (such as the
  // answer of a SETUP that arrived just before) is taken first.
  asio::post(strand_,
             [self = shared_from_this()] { asio::co_spawn(self->strand_, self->Finish(self), asio::detached); });
}

asio::awaitable<void> Client::Impl::Finish(Keep) {
  if ((setup_ok_ || setup_unchecked_) && link_ && link_->conn.is_open()) {
    // TEARDOWN without waiting for its answer; only the write is awaited.
    Send(Write(MakeRequest(kTeardown, base_url_)));
    while (link_ && link_->writing) co_await write_idle_timer_.async_wait(kNoThrow);
  }
  CloseLink();
  // The ports are released, and no packet handler runs any more.
  for (auto& m : medias_) co_await StopUDP(*m);
  done_ = true;
  done_timer_.cancel();
}

void Client::Impl::CloseLink() {
  if (!link_) return;
  auto link = std::move(link_);
  link->conn.Close();
  pending_cseq_ = -1;
}

asio::awaitable<base::Error> Client::Impl::Connect() {
  auto [hostname, port] = SplitHostPort(host_, scheme_ == "rtsps" ? "322" : "554");
  auto link = std::make_shared<Link>(strand_);
  base::Error err = co_await link->conn.Connect(hostname, port, scheme_ == "rtsps", settings_.read_timeout);
  if (ended_) {
    link->conn.Close();
    co_return end_err_;
  }
  if (err) co_return err;
  CloseLink();
  link_ = link;
  read_low_water_ = 1;
  frame_bytes_ = 0;
  cseq_ = 0;
  options_ok_ = false;
  auth_.reset();
  asio::co_spawn(strand_, ReadLoop(shared_from_this(), link), asio::detached);
  co_return base::Error();
}

asio::awaitable<void> Client::Impl::ReadLoop(Keep, std::shared_ptr<Link> link) {
  while (true) {
    auto room = link->parser.Prepare(frames_allowed_ ? kFrameReadRoom : kMessageReadRoom);
    auto [ec, n] = co_await link->conn.ReadSome(room);
    if (link != link_ || ended_) co_return;
    if (ec) {
      End(ConnError(ec));
      co_return;
    }
    link->parser.Commit(n);
    if (frames_allowed_) frame_bytes_ += n;
    while (true) {
      auto kind = link->parser.Next();
      if (kind == StreamParser::Kind::kNeedMore) break;
      switch (kind) {
        case StreamParser::Kind::kFrame:
          OnFrame(link->parser.frame_channel(), link->parser.frame());
          break;
        case StreamParser::Kind::kResponse:
          OnResponse(link->parser.response());
          break;
        case StreamParser::Kind::kRequest:
          OnCameraRequest(link->parser.request());
          break;
        default:
          End(link->parser.error());
          break;
      }
      if (link != link_ || ended_) co_return;
    }
  }
}

void Client::Impl::Send(std::string data) {
  if (!link_) return;
  link_->out.push_back(std::move(data));
  if (!link_->writing) {
    link_->writing = true;
    asio::co_spawn(strand_, WriteLoop(shared_from_this(), link_), asio::detached);
  }
}

asio::awaitable<void> Client::Impl::WriteLoop(Keep, std::shared_ptr<Link> link) {
  while (!link->out.empty()) {
    std::string data = std::move(link->out.front());
    link->out.pop_front();
    base::Error err = co_await link->conn.Write(data, settings_.write_timeout);
    if (err) {
      link->out.clear();
      if (link == link_) End(err);
      break;
    }
  }
  link->writing = false;
  write_idle_timer_.cancel();
}

Request Client::Impl::MakeRequest(std::string_view method, const url::URL& u) {
  Request req;
  req.method = std::string(method);
  req.url = u.RequestString();
  req.headers.Set("CSeq", std::to_string(++cseq_));
  req.headers.Set("User-Agent", settings_.user_agent);
  if (!session_id_.empty()) req.headers.Set("Session", session_id_);
  if (auth_) req.headers.Set("Authorization", auth_->Header(method, req.url));
  return req;
}

asio::awaitable<Client::Impl::ResponseResult> Client::Impl::Do(std::string method, url::URL u, Headers extra) {
  if (ended_) co_return ResponseResult{{}, end_err_};
  if (!link_) {
    base::Error err = co_await Connect();
    if (err) co_return ResponseResult{{}, err};
  }
  if (method != kOptions && !options_ok_) {
    // OPTIONS with the camera URL first, until one is answered 200.
    auto [res, err] = co_await Exchange(std::string(kOptions), camera_url_, {});
    if (err) co_return ResponseResult{{}, err};
    if (res.status_code != 200 && res.status_code != 404) co_return ResponseResult{{}, BadStatus(res)};
  }
  co_return co_await Exchange(std::move(method), std::move(u), std::move(extra));
}

asio::awaitable<Client::Impl::ResponseResult> Client::Impl::Exchange(std::string method, url::URL u, Headers extra) {
  for (int attempt = 0;; ++attempt) {
    Request req = MakeRequest(method, u);
    for (const auto& [name, value] : extra.fields()) req.headers.Set(name, value);
    auto [res, err] = co_await RoundTrip(std::move(req));
    if (err) co_return ResponseResult{{}, err};
    if (res.status_code == 401 && u.has_user && !auth_ && attempt == 0) {
      auto values = res.headers.GetAll("WWW-Authenticate");
      auto [a, aerr] = Authorizer::Create(u.user, u.password, values);
      if (!aerr) {
        auth_ = std::move(a);
        continue;
      }
    }
    if (method == kOptions && res.status_code == 200) {
      options_ok_ = true;
      const std::string* pub = res.headers.Get("Public");
      use_get_parameter_ = pub != nullptr && ListHas(*pub, kGetParameter);
    }
    co_return ResponseResult{std::move(res), {}};
  }
}

asio::awaitable<Client::Impl::ResponseResult> Client::Impl::RoundTrip(Request req) {
  if (ended_) co_return ResponseResult{{}, end_err_};
  if (!link_) co_return ResponseResult{{}, base::Error::New("not connected")};
  const int cseq = std::stoi(*req.headers.Get("CSeq"));  // set by MakeRequest
  pending_cseq_ = cseq;
  pending_setup_ = req.method == kSetup;
  pending_res_.reset();
  Send(Write(req));
  response_timer_.expires_after(settings_.read_timeout);
  while (!pending_res_ && !ended_) {
    auto [ec] = co_await response_timer_.async_wait(kNoThrow);
    if (!ec && !pending_res_ && !ended_) {
      End(base::Error::New("request timed out"));
      break;
    }
    if (pending_cseq_ != cseq && !pending_res_) break;  // the connection went away
  }
  if (pending_res_) {
    Response res = std::move(*pending_res_);
    pending_res_.reset();
    co_return ResponseResult{std::move(res), {}};
  }
  if (ended_) co_return ResponseResult{{}, end_err_};
  co_return ResponseResult{{}, base::Error::New("connection closed")};
}

void Client::Impl::OnResponse(const Response& res) {
  if (pending_cseq_ < 0) return;
  if (const std::string* cseq = res.headers.Get("CSeq"); cseq != nullptr) {
    int v = -1;
    auto [ptr, ec] = std::from_chars(cseq->data(), cseq->data() + cseq->size(), v);
    if (ec != std::errc() || ptr != cseq->data() + cseq->size() || v != pending_cseq_) return;
  }
  pending_res_ = res;
  pending_cseq_ = -1;
  // A SETUP answered 200 whose answer the set-up has not looked at yet:
  // should the client end before it does, the camera still gets its
  // TEARDOWN.
  if (pending_setup_ && res.status_code == 200) setup_unchecked_ = true;
  response_timer_.cancel();
}

void Client::Impl::OnCameraRequest(const Request& req) {
  RequestHook hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = hook_;
  }
  if (hook) hook(req);
  if (req.method == kOptions) {
    Response res;
    res.status_code = 200;
    res.status_message = "OK";
    if (const std::string* cseq = req.headers.Get("CSeq"); cseq != nullptr) res.headers.Set("CSeq", *cseq);
    res.headers.Set("User-Agent", settings_.user_agent);
    Send(Write(res));
    return;
  }
  End(base::Error::Format("unhandled method: {}", req.method));
}

void Client::Impl::OnFrame(uint8_t channel, std::span<const uint8_t> data) {
  if (!frames_allowed_) {
    End(base::Error::New("received unexpected interleaved frame"));
    return;
  }
  int owner = channel_owner_[channel];
  if (owner < 0) return;  // a channel no media set up: nothing to hand it to
  auto arrival = SteadyClock::now();
  last_frame_ = arrival;
  MediaState& m = *medias_[static_cast<size_t>(owner >> 1)];
  if (owner & 1) {
    HandleRTCP(m, data, arrival, false);
  } else {
    HandleRTP(m, data, arrival);
  }
}

void Client::Impl::HandleRTP(MediaState& m, std::span<const uint8_t> data, rtp::Time arrival) {
  auto [pkt, err] = rtp::Parse(data);
  if (err) {
    base::Log(err.Text());
    return;
  }
  int fi = m.format_of_pt[pkt.payload_type & 0x7F];
  if (fi < 0) {
    base::Logf("received RTP packet with unknown payload type: {}", pkt.payload_type);
    return;
  }
  const sdp::Format& format = m.media.formats[static_cast<size_t>(fi)];
  auto r = m.formats[static_cast<size_t>(fi)].reception.Push(pkt, arrival, [&](const rtp::Packet& p, rtp::Time t) {
    tl_packet = &p;
    tl_arrival = t;
    if (handler_) handler_(m.media, format, p);
    tl_packet = nullptr;
  });
  if (r.wrong_ssrc) base::Logf("received packet with wrong SSRC {}, expected {}", pkt.ssrc, r.expected_ssrc);
  if (r.lost > 0) base::Log(rtp::LostText(r.lost));
}

void Client::Impl::HandleRTCP(MediaState& m, std::span<const uint8_t> data, rtp::Time arrival, bool udp) {
  // Datagrams of that size were dropped on reception already.
  if (!udp && data.size() > settings_.max_packet_size) {
    base::Logf("RTCP packet size ({}) is greater than maximum allowed ({})", data.size(), settings_.max_packet_size);
    return;
  }
  rtp::RtcpReader reader(data);
  if (base::Error err = reader.Check(); err) {
    base::Log(err.Text());
    return;
  }
  while (const rtp::RtcpPacket* p = reader.Next()) {
    if (p->type != static_cast<uint8_t>(rtp::RtcpType::kSenderReport)) continue;
    auto [sr, err] = rtp::ParseSenderReport(*p);
    if (err) {
      base::Log(err.Text());
      continue;
    }
    for (auto& f : m.formats) f.reception.OnSenderReport(sr, arrival);
  }
}

asio::awaitable<DescribeResult> Client::Impl::DoDescribe(Keep, url::URL u) {
  DescribeResult out;
  if (ended_) {
    out.err = end_err_;
    co_return out;
  }
  if (!started_) {
    out.err = base::Error::New("client is not started");
    co_return out;
  }
  const url::URL camera = u;
  for (int redirects = 0;; ++redirects) {
    camera_url_ = u;
    Headers extra;
    extra.Set("Accept", "application/sdp");
    auto [res, err] = co_await Do(std::string(kDescribe), u, std::move(extra));
    if (err) {
      out.err = err;
      co_return out;
    }
    const std::string* location = res.headers.Get("Location");
    if (res.status_code >= 301 && res.status_code <= 305 && location != nullptr) {
      if (redirects == kMaxRedirects) {
        out.err = base::Error::New("too many redirects");
        co_return out;
      }
      auto [next, perr] = url::Parse(*location);
      if (perr) {
        out.err = base::Error::Wrap("invalid Location header", perr);
        co_return out;
      }
      KeepCredentials(camera, &next);
      CloseLink();
      scheme_ = next.scheme;
      host_ = next.host;
      u = std::move(next);
      continue;
    }
    if (res.status_code != 200) {
      out.err = BadStatus(res);
      co_return out;
    }
    const std::string* ct = res.headers.Get("Content-Type");
    if (ct == nullptr) {
      out.err = base::Error::New("Content-Type header is missing");
      co_return out;
    }
    if (!EqualFold(TrimBlanks(std::string_view(*ct).substr(0, ct->find(';'))), "application/sdp")) {
      out.err = base::Error::Format("unsupported Content-Type header '{}'", *ct);
      co_return out;
    }
    auto [desc, serr] = sdp::Parse(res.body);
    if (serr) {
      out.err = base::Error::Wrap("invalid SDP", serr);
      co_return out;
    }

    // The base URL (RFC 2326 appendix C.1.1): the session-level control,
    // else Content-Base, else the URL described.
    std::optional<url::URL> base;
    if (!desc.control.empty() && desc.control != "*") {
      if (auto [b, berr] = url::Parse(desc.control); !berr) base = std::move(b);
    }
    if (!base) {
      if (const std::string* cb = res.headers.Get("Content-Base"); cb != nullptr && !cb->empty()) {
        std::string text = cb->front() == '/' ? u.scheme + "://" + u.host + *cb : *cb;
        if (auto [b, berr] = url::Parse(text); !berr) base = std::move(b);
      }
    }
    if (!base) base = u;
    KeepCredentials(camera, &*base);
    out.desc = std::move(desc);
    out.base_url = std::move(*base);
    out.response = std::move(res);
    co_return out;
  }
}

asio::awaitable<base::Error> Client::Impl::DoSetupAll(Keep, url::URL base, std::vector<sdp::Media> medias) {
  if (ended_) co_return end_err_;
  if (!started_) co_return base::Error::New("client is not started");
  if (state_ != State::kInitial && state_ != State::kPrePlay) {
    co_return StateError({State::kInitial, State::kPrePlay}, state_);
  }
  base_url_ = base;
  if (!transport_chosen_) {
    // RTSPS keeps the media inside the TLS connection.
    transport_chosen_ = true;
    use_udp_ = settings_.transport == TransportMode::kUDP ||
               (settings_.transport == TransportMode::kAuto && scheme_ == "rtsp");
  }
  for (const auto& media : medias) {
    base::Error err = co_await SetupOne(media);
    if (err) co_return err;
  }
  co_return base::Error();
}

asio::awaitable<base::Error> Client::Impl::SetupOne(const sdp::Media& media) {
  auto [u, uerr] = ControlURL(base_url_, media.control);
  if (uerr) co_return uerr;
  auto m = std::make_unique<MediaState>(MakeStrand(base_ex_));
  m->media = media;
  m->setup_url = u;
  if (!use_udp_) {
    base::Error err = co_await SetupTCP(*m);
    if (err) co_return err;
    AddMedia(std::move(m), rtp::Transport::kTCP);
    co_return base::Error();
  }

  // UDP (RFC 2326 section 12.39): both ports listen before the camera
  // hears of them.
  base::Error perr = OpenPorts(*m);
  if (perr) co_return perr;
  TransportHeader th;
  th.protocol = TransportHeader::Protocol::kUDP;
  th.delivery = TransportHeader::Delivery::kUnicast;
  th.client_ports = m->client_ports;
  Headers extra;
  extra.Set("Transport", WriteTransportHeader(th));
  auto [res, err] = co_await Do(std::string(kSetup), u, std::move(extra));
  setup_unchecked_ = false;
  if (err) {
    co_await StopUDP(*m);
    co_return err;
  }
  const bool may_fall_back = settings_.transport == TransportMode::kAuto;
  if (res.status_code == 461 && may_fall_back) {
    // 461 Unsupported Transport: the same connection takes the TCP SETUP.
    base::Log("switching to TCP because server requested it");
    co_await StopUDP(*m);
    use_udp_ = false;
    base::Error terr = co_await SetupTCP(*m);
    if (terr) co_return terr;
    AddMedia(std::move(m), rtp::Transport::kTCP);
    co_return base::Error();
  }
  if (res.status_code != 200) {
    co_await StopUDP(*m);
    co_return BadStatus(res);
  }
  const std::string* tv = res.headers.Get("Transport");
  if (tv == nullptr) {
    co_await StopUDP(*m);
    co_return base::Error::New("Transport header is missing");
  }
  auto [answer, terr] = ParseTransportHeader(*tv);
  if (!terr) terr = TakeSession(res);
  if (terr) {
    co_await StopUDP(*m);
    co_return terr;
  }
  // The session counts as set up from here: should anything fail, the
  // camera gets its TEARDOWN.
  setup_ok_ = true;
  if (answer.protocol == TransportHeader::Protocol::kTCP && may_fall_back) {
    // A camera that answers a UDP offer with TCP streams over TCP only; it
    // gets a fresh session over a fresh connection.
    base::Log("switching to TCP because server requested it");
    co_await StopUDP(*m);
    co_return co_await SwitchToTCP(std::move(m), false);
  }
  if (answer.protocol != TransportHeader::Protocol::kUDP) {
    co_await StopUDP(*m);
    co_return base::Error::New("transport header does not use UDP");
  }
  if (answer.delivery == TransportHeader::Delivery::kMulticast) {
    co_await StopUDP(*m);
    co_return base::Error::New("transport header contains an invalid delivery value");
  }
  const bool ports_given = answer.server_ports && answer.server_ports->first > 1 && answer.server_ports->second > 1 &&
                           answer.server_ports->first <= 65535 && answer.server_ports->second <= 65535;
  if (!ports_given && !settings_.any_port_enable) {
    co_await StopUDP(*m);
    co_return base::Error::New("server ports have not been provided");
  }
  // The camera's address: the source it names when that is an address of
  // the same family as the connection's peer, else the peer.
  asio::ip::address camera = link_ ? link_->conn.remote_address() : asio::ip::address();
  if (!answer.source.empty()) {
    asio::error_code ec;
    auto source = asio::ip::make_address(answer.source, ec);
    if (!ec && source.is_v6() == camera.is_v6()) camera = source;
  }
  const uint16_t rtp_port = ports_given ? static_cast<uint16_t>(answer.server_ports->first) : 0;
  const uint16_t rtcp_port = ports_given ? static_cast<uint16_t>(answer.server_ports->second) : 0;
  m->rtp_peer = asio::ip::udp::endpoint(camera, rtp_port);
  m->rtcp_peer = asio::ip::udp::endpoint(camera, rtcp_port);
  AddMedia(std::move(m), rtp::Transport::kUDP);
  co_return base::Error();
}

base::Error Client::Impl::OpenPorts(MediaState& m) {
  const bool v6 = link_ && link_->conn.remote_address().is_v6();
  const auto any = v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any());
  std::uniform_int_distribution<int> pair(0, kClientPortPairs - 1);
  for (int draw = 0; draw < kMaxPortDraws; ++draw) {
    const int p = kFirstClientPort + 2 * pair(rng_);
    auto rtp_socket = std::make_unique<asio::ip::udp::socket>(m.strand);
    auto rtcp_socket = std::make_unique<asio::ip::udp::socket>(m.strand);
    asio::error_code ec;
    rtp_socket->open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (!ec) rtp_socket->bind(asio::ip::udp::endpoint(any, static_cast<uint16_t>(p)), ec);
    if (!ec) rtcp_socket->open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (!ec) rtcp_socket->bind(asio::ip::udp::endpoint(any, static_cast<uint16_t>(p + 1)), ec);
    if (ec) continue;  // busy: another pair
    // The kernel may hold less than asked (net.core.rmem_max); not an error.
    asio::error_code ignored;
    rtp_socket->set_option(asio::socket_base::receive_buffer_size(settings_.udp_read_buffer_size), ignored);
    rtcp_socket->set_option(asio::socket_base::receive_buffer_size(settings_.udp_read_buffer_size), ignored);
    m.rtp_socket = std::move(rtp_socket);
    m.rtcp_socket = std::move(rtcp_socket);
    // One byte more than the largest datagram taken, to see what is larger.
    const size_t room = settings_.max_packet_size + 1;
    const size_t fit = std::max<size_t>(1, kMaxBatchBytes / room);
    // A polled RTP port has the kernel stamp each datagram's arrival.
    const bool polled = settings_.read_gather_time > SteadyClock::duration::zero() &&
                        DatagramBatch::EnableArrivalTimes(m.rtp_socket->native_handle());
    m.rtp_batch = DatagramBatch(std::min(kRtpBatch, fit), room, polled);
    m.rtcp_batch = DatagramBatch(std::min(kRtcpBatch, fit), room);
    m.client_ports = PortPair{p, p + 1};
    m.udp = true;
    m.udp_stopped = false;
    return {};
  }
  return base::Error::New("no free pair of UDP ports");
}

asio::awaitable<void> Client::Impl::StopUDP(MediaState& m) {
  if (!m.udp) co_return;
  m.udp = false;
  // On the media's strand: once this has run, none of its loops is inside
  // the packet handler, and none will enter it again.
  co_await asio::co_spawn(m.strand, CloseUDP(shared_from_this(), &m), asio::use_awaitable);
}

asio::awaitable<void> Client::Impl::CloseUDP(Keep, MediaState* m) {
  m->udp_stopped = true;
  asio::error_code ignored;
  // The sockets stay allocated until the client goes: the loops' pending
  // reads complete on them.
  if (m->rtp_socket) m->rtp_socket->close(ignored);
  if (m->rtp_fd >= 0) ::close(std::exchange(m->rtp_fd, -1));
  if (m->rtcp_socket) m->rtcp_socket->close(ignored);
  m->report_timer.cancel();
  m->send_timer.cancel();
  m->gather_timer.cancel();
  co_return;
}

base::Error Client::Impl::TakeSession(const Response& res) {
  const std::string* sv = res.headers.Get("Session");
  if (sv == nullptr) return {};
  auto [session, serr] = ParseSessionHeader(*sv);
  if (serr) return serr;
  session_id_ = session.id;
  if (session.timeout > 0) {
    keepalive_period_ =
        std::chrono::duration_cast<ClientSettings::Duration>(std::chrono::milliseconds(int64_t{session.timeout} * 800));
  }
  return {};
}

asio::awaitable<base::Error> Client::Impl::SetupTCP(MediaState& m) {
  // Interleaved TCP (RFC 2326 section 10.12): the lowest even channel pair
  // no set-up media uses.
  int k = 0;
  while (k < 254 && (channel_owner_[static_cast<size_t>(k)] >= 0 || channel_owner_[static_cast<size_t>(k) + 1] >= 0)) {
    k += 2;
  }
  if (channel_owner_[static_cast<size_t>(k)] >= 0) co_return base::Error::New("no free interleaved channels");
  TransportHeader th;
  th.protocol = TransportHeader::Protocol::kTCP;
  th.delivery = TransportHeader::Delivery::kUnicast;
  th.interleaved = PortPair{k, k + 1};
  Headers extra;
  extra.Set("Transport", WriteTransportHeader(th));

  auto [res, err] = co_await Do(std::string(kSetup), m.setup_url, std::move(extra));
  setup_unchecked_ = false;
  if (err) co_return err;
  if (res.status_code != 200) co_return BadStatus(res);

  const std::string* tv = res.headers.Get("Transport");
  if (tv == nullptr) co_return base::Error::New("Transport header is missing");
  auto [answer, terr] = ParseTransportHeader(*tv);
  if (terr) co_return terr;
  if (answer.protocol != TransportHeader::Protocol::kTCP) {
    co_return base::Error::New("transport header does not use TCP");
  }
  if (!answer.interleaved) co_return base::Error::New("transport header does not contain the interleaved field");
  int j = answer.interleaved->first;
  if (j < 0 || j + 1 > 255 || channel_owner_[static_cast<size_t>(j)] >= 0 ||
      channel_owner_[static_cast<size_t>(j) + 1] >= 0) {
    co_return base::Error::Format("interleaved channels {}-{} are already in use", j, j + 1);
  }
  base::Error serr = TakeSession(res);
  if (serr) co_return serr;
  m.channels = PortPair{j, j + 1};
  // The owner is the media's index: its place in medias_, or the next one
  // for a media being added.
  size_t index = medias_.size();
  for (size_t i = 0; i < medias_.size(); ++i) {
    if (medias_[i].get() == &m) index = i;
  }
  channel_owner_[static_cast<size_t>(j)] = static_cast<int16_t>(index * 2);
  channel_owner_[static_cast<size_t>(j) + 1] = static_cast<int16_t>(index * 2 + 1);
  setup_ok_ = true;
  co_return base::Error();
}

void Client::Impl::AddMedia(std::unique_ptr<MediaState> m, rtp::Transport transport) {
  m->format_of_pt.fill(-1);
  m->formats.reserve(m->media.formats.size());
  for (const auto& f : m->media.formats) {
    size_t timing = time_base_.AddFormat(f.clock_rate, f.h264 ? rtp::TimingStart::kH264 : rtp::TimingStart::kAnyPacket);
    if (m->format_of_pt[f.payload_type & 0x7F] < 0) {
      m->format_of_pt[f.payload_type & 0x7F] = static_cast<int16_t>(m->formats.size());
    }
    m->formats.emplace_back(timing, transport, f.clock_rate, static_cast<uint32_t>(rng_()));
  }
  medias_.push_back(std::move(m));
  setup_ok_ = true;
  state_ = State::kPrePlay;
}

asio::awaitable<base::Error> Client::Impl::SwitchToTCP(std::unique_ptr<MediaState> adding, bool play) {
  // TEARDOWN of the UDP session without waiting for its answer; only the
  // write is awaited.
  if (link_ && link_->conn.is_open() && setup_ok_) {
    Send(Write(MakeRequest(kTeardown, base_url_)));
    while (link_ && link_->writing) co_await write_idle_timer_.async_wait(kNoThrow);
  }
  for (auto& m : medias_) co_await StopUDP(*m);
  if (ended_) co_return end_err_;
  CloseLink();
  session_id_.clear();
  setup_ok_ = false;
  use_udp_ = false;
  frames_allowed_ = false;
  channel_owner_.fill(-1);
  last_udp_ = 0;
  // The time base starts again with the TCP stream. Nothing was timed on
  // the old one: the switch comes before any packet (the camera answered
  // TCP during set-up, or not one datagram arrived after PLAY), so there
  // is no timeline to carry on, and the new stream's RTP timestamps have a
  // new random origin.
  time_base_.Reset();

  // A new connection: OPTIONS and DESCRIBE as at the start, then the same
  // media over TCP. The description's answer is not taken again: the
  // packet handler holds on to the media it was given.
  Headers accept;
  accept.Set("Accept", "application/sdp");
  auto [res, err] = co_await Do(std::string(kDescribe), camera_url_, std::move(accept));
  if (err) co_return err;
  if (res.status_code != 200) co_return BadStatus(res);
  for (auto& m : medias_) {
    base::Error serr = co_await SetupTCP(*m);
    if (serr) co_return serr;
    // A new stream over a new transport: sequence numbers, SSRCs and
    // losses start again.
    for (auto& f : m->formats) f.reception = rtp::Reception(rtp::Transport::kTCP, f.clock_rate);
  }
  if (adding) {
    base::Error serr = co_await SetupTCP(*adding);
    if (serr) co_return serr;
    AddMedia(std::move(adding), rtp::Transport::kTCP);
  }
  if (!play) co_return base::Error();

  frames_allowed_ = true;
  Headers range;
  range.Set("Range", "npt=0-");
  auto [pres, perr] = co_await Do(std::string(kPlay), base_url_, std::move(range));
  if (perr) co_return perr;
  if (pres.status_code != 200) co_return BadStatus(pres);
  last_frame_ = SteadyClock::now();
  co_return base::Error();
}

asio::awaitable<PlayResult> Client::Impl::DoPlay(Keep keep) {
  PlayResult out;
  if (ended_) {
    out.err = end_err_;
    co_return out;
  }
  if (state_ != State::kPrePlay) {
    out.err = StateError({State::kPrePlay}, state_);
    co_return out;
  }
  // Frames may follow the answer in the same read, before this coroutine
  // resumes: they are expected from the moment PLAY goes out.
  frames_allowed_ = !use_udp_;
  Headers extra;
  extra.Set("Range", "npt=0-");
  auto [res, err] = co_await Do(std::string(kPlay), base_url_, std::move(extra));
  if (err) {
    out.err = err;
    co_return out;
  }
  if (res.status_code != 200) {
    frames_allowed_ = false;
    out.err = BadStatus(res);
    co_return out;
  }
  state_ = State::kPlay;
  last_frame_ = SteadyClock::now();
  asio::co_spawn(strand_, KeepaliveLoop(keep), asio::detached);
  if (use_udp_) {
    StartUDP();
    asio::co_spawn(strand_, UdpCheckLoop(keep), asio::detached);
  } else {
    asio::co_spawn(strand_, CheckLoop(keep), asio::detached);
  }
  out.response = std::move(res);
  co_return out;
}

void Client::Impl::StartUDP() {
  last_udp_ = 0;
  for (auto& mp : medias_) {
    MediaState& m = *mp;
    if (!m.udp) continue;
    // One empty RTP packet and one empty receiver report open the way back
    // through NATs and firewalls, and tell the camera where we listen. The
    // loops have not started: the sockets are free to use from here.
    static constexpr std::array<uint8_t, rtp::Packet::kHeaderSize> kEmptyRTP = {0x80};
    std::array<uint8_t, rtp::ReceiverReport::kHeaderSize> rr{};
    size_t n = rtp::BuildReceiverReport(0, nullptr, rr);
    asio::error_code ignored;
    if (m.rtp_peer.port() != 0) m.rtp_socket->send_to(asio::buffer(kEmptyRTP), m.rtp_peer, 0, ignored);
    if (m.rtcp_peer.port() != 0) m.rtcp_socket->send_to(asio::buffer(rr.data(), n), m.rtcp_peer, 0, ignored);
    if (settings_.read_gather_time > SteadyClock::duration::zero()) {
      // Out of the event loop: this port is polled.
      asio::error_code rec;
      int fd = m.rtp_socket->release(rec);
      if (!rec) m.rtp_fd = fd;
    }
    asio::co_spawn(m.strand, UdpReadLoop(shared_from_this(), &m, false), asio::detached);
    asio::co_spawn(m.strand, UdpReadLoop(shared_from_this(), &m, true), asio::detached);
    asio::co_spawn(m.strand, ReportLoop(shared_from_this(), &m), asio::detached);
  }
}

asio::awaitable<void> Client::Impl::UdpReadLoop(Keep, MediaState* m, bool rtcp) {
  asio::ip::udp::socket& socket = rtcp ? *m->rtcp_socket : *m->rtp_socket;
  DatagramBatch& batch = rtcp ? m->rtcp_batch : m->rtp_batch;
  const asio::ip::udp::endpoint& peer = rtcp ? m->rtcp_peer : m->rtp_peer;
  // The RTP port is polled once every gather period, on a grid of the
  // steady clock that every camera shares, so that one wake-up of a thread
  // takes the datagrams of all its cameras: its descriptor is out of the
  // event loop (rtp_fd), which would otherwise wake for every datagram.
  // Without a gather period, and for RTCP, the loop waits for the socket.
  const bool polled = !rtcp && m->rtp_fd >= 0;
  const auto gather = settings_.read_gather_time;
  while (true) {
    if (polled) {
      const auto now = SteadyClock::now().time_since_epoch();
      m->gather_timer.expires_at(SteadyClock::time_point((now / gather + 1) * gather));
      co_await m->gather_timer.async_wait(kNoThrow);
      if (m->udp_stopped) co_return;
    } else {
      auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, kNoThrow);
      if (m->udp_stopped) co_return;
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Any other failure of the wait is the socket's pending error, which
      // the next receive reports and clears.
    }
    const int fd = polled ? m->rtp_fd : socket.native_handle();
    for (int round = 0; round < (polled ? kMaxBatchesPerPoll : kMaxBatchesPerWakeup); ++round) {
      auto [n, rerr] = batch.Receive(fd);
      if (rerr == asio::error::would_block) break;
      if (rerr == asio::error::bad_descriptor) co_return;
      if (rerr) continue;  // such as an ICMP error from an earlier send
      // All of the batch was waiting at this moment; a polled port's
      // datagrams carry the kernel's time of arrival, which goes back from
      // it by their age (on the system clock, so bounded, should that
      // clock be set meanwhile).
      const auto read_at = SteadyClock::now();
      const int64_t read_at_ns = polled ? SystemNanoseconds() : 0;
      bool taken = false;
      for (size_t i = 0; i < n; ++i) {
        // Only the camera, and from the port it named for this one: anybody
        // else could inject packets into the recording.
        const asio::ip::udp::endpoint& from = batch.from(i);
        if (from.address() != peer.address()) continue;
        if (!settings_.any_port_enable && from.port() != peer.port()) continue;
        if (!taken) {
          taken = true;
          last_udp_.store(read_at.time_since_epoch().count(), std::memory_order_relaxed);
        }
        rtp::Time arrival = read_at;
        if (const int64_t kernel_ns = batch.arrival_ns(i); kernel_ns > 0) {
          arrival -= std::chrono::nanoseconds(std::clamp<int64_t>(read_at_ns - kernel_ns, 0, kMaxDatagramAge.count()));
        }
        if (batch.truncated(i) || batch.size(i) > settings_.max_packet_size) {
          base::Log(rtcp ? "RTCP packet is too big to be read with UDP" : "RTP packet is too big to be read with UDP");
          continue;
        }
        if (rtcp) {
          HandleRTCP(*m, batch.data(i), arrival, true);
        } else {
          HandleRTP(*m, batch.data(i), arrival);
        }
      }
      // A short batch is not taken as an empty port: the camera's next
      // datagrams of a frame are often on their way, and one more call
      // that finds them costs less than a wake-up.
      if (m->udp_stopped) co_return;
    }
  }
}

asio::awaitable<void> Client::Impl::ReportLoop(Keep, MediaState* m) {
  using namespace asio::experimental::awaitable_operators;
  while (!m->udp_stopped) {
    m->report_timer.expires_after(settings_.receiver_report_period);
    co_await m->report_timer.async_wait(kNoThrow);
    if (m->udp_stopped) co_return;
    if (m->rtcp_peer.port() == 0) continue;  // no RTCP port to report to
    for (auto& f : m->formats) {
      if (!f.reception.has_packets()) continue;
      if (out_queued_.fetch_add(1) >= settings_.write_queue_size) {
        --out_queued_;  // the queue is full: this report is dropped
        continue;
      }
      size_t n = f.reception.BuildReport(f.sender_ssrc, SteadyClock::now(), f.report);
      if (n > 0 && settings_.on_receiver_report) settings_.on_receiver_report(m->media, {f.report.data(), n});
      if (n > 0) {
        m->send_timer.expires_after(settings_.write_timeout);
        co_await (m->rtcp_socket->async_send_to(asio::buffer(f.report.data(), n), m->rtcp_peer, kNoThrow) ||
                  m->send_timer.async_wait(kNoThrow));
      }
      --out_queued_;
      if (m->udp_stopped) co_return;
    }
  }
}

asio::awaitable<void> Client::Impl::UdpCheckLoop(Keep keep) {
  check_timer_.expires_after(settings_.initial_udp_read_timeout);
  co_await check_timer_.async_wait(kNoThrow);
  if (ended_) co_return;
  if (last_udp_.load(std::memory_order_relaxed) == 0) {
    base::Log("no UDP packets received, switching to TCP");
    base::Error err = co_await SwitchToTCP(nullptr, true);
    if (err) {
      End(err);
      co_return;
    }
    if (ended_) co_return;
    asio::co_spawn(strand_, CheckLoop(keep), asio::detached);
    co_return;
  }
  while (!ended_) {
    check_timer_.expires_after(settings_.check_timeout_period);
    co_await check_timer_.async_wait(kNoThrow);
    if (ended_) co_return;
    SteadyClock::time_point last{SteadyClock::duration(last_udp_.load(std::memory_order_relaxed))};
    if (SteadyClock::now() - last >= settings_.read_timeout) {
      End(base::Error::New("UDP timeout"));
      co_return;
    }
  }
}

asio::awaitable<void> Client::Impl::KeepaliveLoop(Keep) {
  while (!ended_) {
    keepalive_timer_.expires_after(keepalive_period_);
    co_await keepalive_timer_.async_wait(kNoThrow);
    if (ended_) co_return;
    // The answer is not awaited: a camera that is busy streaming may take
    // its time, and silence is watched separately.
    Send(Write(MakeRequest(use_get_parameter_ ? kGetParameter : kOptions, base_url_)));
  }
}

asio::awaitable<void> Client::Impl::CheckLoop(Keep) {
  while (!ended_) {
    check_timer_.expires_after(settings_.check_timeout_period);
    co_await check_timer_.async_wait(kNoThrow);
    if (ended_) co_return;
    if (SteadyClock::now() - last_frame_ >= settings_.read_timeout) {
      End(base::Error::New("TCP timeout"));
      co_return;
    }
    AdjustReadLowWater();
  }
}

void Client::Impl::AdjustReadLowWater() {
  const size_t bytes = std::exchange(frame_bytes_, 0);
  if (!link_) return;
  using Seconds = std::chrono::duration<double>;
  const double share = Seconds(settings_.read_gather_time) / Seconds(settings_.check_timeout_period);
  size_t mark = 1;
  if (share > 0) mark = std::clamp<size_t>(static_cast<size_t>(static_cast<double>(bytes) * share), 1, kMaxReadLowWater);
  // Small changes are not worth a system call; a fall to one byte always is.
  if (mark == read_low_water_ || (mark > 1 && mark * 8 > read_low_water_ * 7 && mark * 8 < read_low_water_ * 9)) {
    return;
  }
  read_low_water_ = mark;
  link_->conn.SetReadLowWater(static_cast<int>(mark));
}

asio::awaitable<base::Error> Client::Impl::DoWait(Keep) {
  while (!done_) co_await done_timer_.async_wait(kNoThrow);
  co_return end_err_;
}

asio::awaitable<void> Client::Impl::DoClose(Keep) {
  End(base::Error::New("terminated"));
  while (!done_) co_await done_timer_.async_wait(kNoThrow);
}

PTSResult Client::Impl::PacketPTS(const sdp::Media& media, const rtp::Packet& packet) {
  const MediaState* found = nullptr;
  for (const auto& m : medias_) {
    if (&m->media == &media) found = m.get();
  }
  if (found == nullptr) {
    for (const auto& m : medias_) {
      if (SameMedia(m->media, media)) {
        found = m.get();
        break;
      }
    }
  }
  if (found == nullptr) return {};
  int fi = found->format_of_pt[packet.payload_type & 0x7F];
  if (fi < 0) return {};
  rtp::Time arrival = tl_packet == &packet ? tl_arrival : SteadyClock::now();
  auto ts = time_base_.Timestamp(found->formats[static_cast<size_t>(fi)].timing, packet, arrival);
  if (!ts) return {};
  return {*ts, true};
}

Client::Client(asio::any_io_executor ex, ClientSettings settings)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(settings))) {}

Client::~Client() {
  asio::post(impl_->strand_, [impl = impl_] { impl->End(base::Error::New("terminated")); });
}

base::Error Client::Start(std::string_view scheme, std::string_view host) { return impl_->Start(scheme, host); }

asio::awaitable<DescribeResult> Client::Describe(const url::URL& u) {
  co_return co_await asio::co_spawn(impl_->strand_, impl_->DoDescribe(impl_, u), asio::use_awaitable);
}

asio::awaitable<base::Error> Client::SetupAll(const url::URL& base, const std::vector<sdp::Media>& medias) {
  co_return co_await asio::co_spawn(impl_->strand_, impl_->DoSetupAll(impl_, base, medias), asio::use_awaitable);
}

void Client::OnPacketRTP(PacketHandler handler) { impl_->handler_ = std::move(handler); }

asio::awaitable<PlayResult> Client::Play() {
  co_return co_await asio::co_spawn(impl_->strand_, impl_->DoPlay(impl_), asio::use_awaitable);
}

void Client::OnRequest(RequestHook hook) {
  std::lock_guard lock(impl_->hook_mu_);
  impl_->hook_ = std::move(hook);
}

asio::awaitable<base::Error> Client::Wait() {
  co_return co_await asio::co_spawn(impl_->strand_, impl_->DoWait(impl_), asio::use_awaitable);
}

asio::awaitable<void> Client::Close() {
  co_await asio::co_spawn(impl_->strand_, impl_->DoClose(impl_), asio::use_awaitable);
}

PTSResult Client::PacketPTS(const sdp::Media& media, const rtp::Packet& packet) {
  return impl_->PacketPTS(media, packet);
}

}  // namespace rtsp
