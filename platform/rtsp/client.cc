#include "platform/rtsp/client.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "platform/base/log.h"
#include "platform/rtsp/client_impl.h"
#include "platform/rtsp/header_util.h"
#include "platform/rtsp/rtp_info_header.h"
#include "platform/rtsp/session_header.h"

namespace rtsp {
namespace {

using State = Client::Impl::State;

// A camera that keeps redirecting would otherwise hold the session in
// DESCRIBE for ever.
constexpr int kMaxRedirects = 10;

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

// host and port, the port the scheme's default when none is written.
std::string Server(const url::URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "rtsps" ? "322" : "554";
  std::string name = u.Hostname();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name + " " + port;
}

bool SameServer(const url::URL& a, const url::URL& b) { return Server(a) == Server(b); }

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

}  // namespace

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
    metrics_.RequestAnswered(method, err ? 0 : res.status_code);
    if (err) co_return ResponseResult{{}, err};
    // An authorization taken over from the connection before that the
    // camera no longer takes (a nonce bound to the connection) is built
    // afresh once, as on a first 401.
    const bool carried = std::exchange(auth_carried_, false);
    if (res.status_code == 401 && u.has_user && (!auth_ || carried) && attempt == 0) {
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
  int v = -1;
  bool have_cseq = false;
  if (const std::string* cseq = res.headers.Get("CSeq"); cseq != nullptr) {
    auto [ptr, ec] = std::from_chars(cseq->data(), cseq->data() + cseq->size(), v);
    have_cseq = ec == std::errc() && ptr == cseq->data() + cseq->size();
  }
  if (have_cseq && v == keepalive_cseq_) {
    metrics_.RequestAnswered(keepalive_method_, res.status_code);
    keepalive_cseq_ = -1;
    return;
  }
  if (pending_cseq_ < 0) return;
  if (res.headers.Get("CSeq") != nullptr && (!have_cseq || v != pending_cseq_)) return;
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
    SendDroppable(Write(res), "answer to the camera's OPTIONS");
    return;
  }
  End(base::Error::Format("unhandled method: {}", req.method));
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
      // The credentials go only where they were given for: another host or
      // port gets none, and what went over TLS does not go on in clear.
      if (u.scheme == "rtsps" && next.scheme != "rtsps") {
        out.err = base::Error::Format("redirect from rtsps to {} refused: {}", next.scheme, next.Redacted());
        co_return out;
      }
      // A Location with credentials of its own keeps those.
      if (SameServer(camera, next)) KeepCredentials(camera, &next);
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
  metrics_.SetTransport(transport == rtp::Transport::kUDP ? metrics::Transport::kUDP : metrics::Transport::kTCP);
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
  // The same server: the first request on the new connection carries the
  // authorization agreed, instead of taking a 401 first.
  carry_auth_ = auth_;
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

void Client::Impl::ExpectFirstPackets(std::string_view rtp_info) {
  const auto streams = ParseRtpInfoHeader(rtp_info);
  for (auto& m : medias_) {
    const RtpInfoEntry* e = FindRtpInfoStream(streams, m->setup_url.RequestString());
    // One stream and one media: the camera can mean no other.
    if (e == nullptr && streams.size() == 1 && medias_.size() == 1) e = &streams[0];
    if (e == nullptr || !e->seq) continue;
    for (auto& f : m->formats) f.reception.ExpectFirst(*e->seq);
  }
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
  asio::co_spawn(strand_, KeepaliveLoop(keep), EndOnException());
  if (use_udp_) {
    // Before the receive loops start: where the camera says each stream
    // starts, so that a first packet that another overtook is waited for.
    if (const std::string* info = res.headers.Get("RTP-Info")) ExpectFirstPackets(*info);
    StartUDP();
    asio::co_spawn(strand_, UdpCheckLoop(keep), EndOnException());
  } else {
    asio::co_spawn(strand_, CheckLoop(keep), EndOnException());
  }
  out.response = std::move(res);
  co_return out;
}

asio::awaitable<void> Client::Impl::KeepaliveLoop(Keep) {
  while (!ended_) {
    keepalive_timer_.expires_after(keepalive_period_);
    co_await keepalive_timer_.async_wait(kNoThrow);
    if (ended_) co_return;
    // The answer is not awaited: a camera that is busy streaming may take
    // its time, and silence is watched separately.
    // One keep-alive still unanswered when the next goes is counted as
    // one that got no answer.
    if (keepalive_cseq_ >= 0) metrics_.RequestAnswered(keepalive_method_, 0);
    keepalive_method_ = use_get_parameter_ ? kGetParameter : kOptions;
    const bool sent = SendDroppable(Write(MakeRequest(keepalive_method_, base_url_)), "keep-alive");
    keepalive_cseq_ = sent ? cseq_ : -1;
  }
}

asio::awaitable<base::Error> Client::Impl::DoWait(Keep) {
  while (!done_) co_await done_timer_.async_wait(kNoThrow);
  co_return end_err_;
}

asio::awaitable<void> Client::Impl::DoClose(Keep) {
  End(base::Error::New("terminated"));
  while (!done_) co_await done_timer_.async_wait(kNoThrow);
}

void Client::Impl::HandleRTP(MediaState& m, std::span<const uint8_t> data, rtp::Time arrival) {
  auto [pkt, err] = rtp::Parse(data);
  if (err) {
    log_.Log("RTP packet", err.Text());
    return;
  }
  int fi = m.format_of_pt[pkt.payload_type & 0x7F];
  if (fi < 0) {
    log_.Log("unknown payload type",
             fmt::format("received RTP packet with unknown payload type: {}", pkt.payload_type));
    return;
  }
  const sdp::Format& format = m.media.formats[static_cast<size_t>(fi)];
  metrics_.PacketReceived();
  auto r = m.formats[static_cast<size_t>(fi)].reception.Push(pkt, arrival, [&](const rtp::Packet& p, rtp::Time t) {
    tl_packet = &p;
    tl_arrival = t;
    if (handler_) handler_(m.media, format, p);
    tl_packet = nullptr;
  });
  if (r.wrong_ssrc) {
    log_.Log("wrong SSRC", fmt::format("received packet with wrong SSRC {}, expected {}", pkt.ssrc, r.expected_ssrc));
  }
  if (r.lost > 0) {
    metrics_.PacketsLost(r.lost);
    log_.Log("lost", rtp::LostText(r.lost));
  }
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

std::future<void> Client::ReadArrived() { return impl_->ReadArrived(impl_); }

PTSResult Client::PacketPTS(const sdp::Media& media, const rtp::Packet& packet) {
  return impl_->PacketPTS(media, packet);
}

}  // namespace rtsp
