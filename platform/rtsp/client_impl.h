#pragma once

// The inside of rtsp::Client, shared by the files that make it up:
// client.cc (the control state machine and the public operations),
// tcp_link.cc (the connection, its reader and writer), udp_ports.cc (the
// UDP ports and their receive loops) and rtcp_reports.cc (RTCP in and out).

#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <random>

#include "platform/base/fatal.h"
#include "platform/base/log_limiter.h"
#include "platform/rtp/reception.h"
#include "platform/rtp/timing.h"
#include "platform/rtsp/auth.h"
#include "platform/rtsp/client.h"
#include "platform/rtsp/conn.h"
#include "platform/rtsp/datagram_batch.h"
#include "platform/rtsp/stream_parser.h"
#include "platform/rtsp/transport_header.h"

namespace rtsp {

class Client::Impl : public std::enable_shared_from_this<Impl> {
 public:
  using Keep = std::shared_ptr<Impl>;
  using SteadyClock = std::chrono::steady_clock;
  enum class State { kInitial, kPrePlay, kPlay };

  static constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
  // A receiver report with one block is 32 bytes.
  static constexpr size_t kReportSize = 32;

  Impl(asio::any_io_executor ex, ClientSettings settings)
      : base_ex_(ex),
        strand_(MakeStrand(ex)),
        settings_(std::move(settings)),
        metrics_(settings_.metrics != nullptr ? *settings_.metrics : metrics::Unregistered()),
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
  // Hands each UDP media's receptions the first sequence number that the
  // PLAY answer's RTP-Info names for it.
  void ExpectFirstPackets(std::string_view rtp_info);
  asio::awaitable<base::Error> DoWait(Keep keep);
  asio::awaitable<void> DoClose(Keep keep);
  void End(base::Error err);
  // The completion of the client's loops: an exception escaping one (from
  // the packet handler it calls, say) ends the client with it as the
  // error, so the session ends as for any other failure instead of the
  // loop stopping without a word.
  auto EndOnException() {
    return [self = shared_from_this()](std::exception_ptr e) {
      if (!e) return;
      asio::post(self->strand_, [self, err = base::ExceptionError(e)] { self->End(err); });
    };
  }
  PTSResult PacketPTS(const sdp::Media& media, const rtp::Packet& packet);
  // udp_ports.cc
  std::future<void> ReadArrived(Keep keep);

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
    // The RTP port's descriptor while it is polled (out of the event loop,
    // owned here); -1 while rtp_socket holds it.
    int rtp_fd = -1;
    ~MediaState() {
      if (rtp_fd >= 0) ::close(rtp_fd);
    }
  };

  // client.cc: requests and answers, set-up, play, the switch to TCP.
  asio::awaitable<void> Finish(Keep keep);
  asio::awaitable<void> KeepaliveLoop(Keep keep);
  Request MakeRequest(std::string_view method, const url::URL& u);
  asio::awaitable<ResponseResult> Do(std::string method, url::URL u, Headers extra);
  asio::awaitable<ResponseResult> Exchange(std::string method, url::URL u, Headers extra);
  asio::awaitable<ResponseResult> RoundTrip(Request req);
  asio::awaitable<base::Error> SetupOne(const sdp::Media& media);
  asio::awaitable<base::Error> SetupTCP(MediaState& m);
  asio::awaitable<base::Error> SwitchToTCP(std::unique_ptr<MediaState> adding, bool play);
  base::Error TakeSession(const Response& res);
  void AddMedia(std::unique_ptr<MediaState> m, rtp::Transport transport);
  void OnResponse(const Response& res);
  void OnCameraRequest(const Request& req);
  void HandleRTP(MediaState& m, std::span<const uint8_t> data, rtp::Time arrival);

  // tcp_link.cc: the connection.
  asio::awaitable<base::Error> Connect();
  void CloseLink();
  void Send(std::string data);
  // Send for what may be left out when the camera does not read: replies
  // to its own requests, keep-alives. Dropped, with a line, while the
  // outgoing queue holds write_queue_size entries.
  // Returns whether it went into the queue.
  bool SendDroppable(std::string data, std::string_view what);
  asio::awaitable<void> ReadLoop(Keep keep, std::shared_ptr<Link> link);
  asio::awaitable<void> WriteLoop(Keep keep, std::shared_ptr<Link> link);
  void OnFrame(uint8_t channel, std::span<const uint8_t> data);
  asio::awaitable<void> CheckLoop(Keep keep);
  // Sets the connection's read low-water mark from the bytes read since the
  // last check.
  void AdjustReadLowWater();

  // udp_ports.cc: the UDP ports of each media.
  base::Error OpenPorts(MediaState& m);
  asio::awaitable<void> StopUDP(MediaState& m);
  asio::awaitable<void> CloseUDP(Keep keep, MediaState* m);
  void StartUDP();
  asio::awaitable<void> UdpReadLoop(Keep keep, MediaState* m, bool rtcp);
  // Reads the port fd into batch and hands on what it held, up to
  // max_batches batches; with short_batch_ends a batch that does not fill
  // is taken as the port emptied. ended: the port is closed or the media
  // stopped.
  struct PortRead {
    size_t taken = 0;
    bool emptied = false;
    bool ended = false;
  };
  PortRead ReadPort(MediaState& m, bool rtcp, int fd, DatagramBatch& batch, int max_batches, bool short_batch_ends);
  // Hands on the n datagrams that the port's last read put in batch.
  void TakeDatagrams(MediaState& m, bool rtcp, const DatagramBatch& batch, size_t n);
  // Moves the RTP port's descriptor into the event loop (rtp_socket) or out
  // of it (rtp_fd); false when it stays where it is.
  bool WatchRtpPort(MediaState& m);
  bool PollRtpPort(MediaState& m);
  asio::awaitable<void> UdpCheckLoop(Keep keep);

  // rtcp_reports.cc: sender reports in, receiver reports out.
  void HandleRTCP(MediaState& m, std::span<const uint8_t> data, rtp::Time arrival, bool udp);
  asio::awaitable<void> ReportLoop(Keep keep, MediaState* m);

  ClientSettings settings_;
  metrics::CameraMetrics& metrics_;
  bool started_ = false;
  std::string scheme_;
  std::string host_;  // host[:port] to connect to

  State state_ = State::kInitial;
  std::shared_ptr<Link> link_;
  int cseq_ = 0;
  bool options_ok_ = false;  // an OPTIONS was answered 200 on this connection
  bool use_get_parameter_ = false;
  std::optional<Authorizer> auth_;
  // The authorization agreed on the connection before, taken over by the
  // next one (the switch to TCP: the same server); auth_carried_ while no
  // answer on the new connection has taken it.
  std::optional<Authorizer> carry_auth_;
  bool auth_carried_ = false;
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
  // The camera's lines that a packet can cause, one a second per kind.
  base::LogLimiter log_;
  ClientSettings::Duration keepalive_period_;

  std::vector<std::unique_ptr<MediaState>> medias_;
  std::array<int16_t, 256> channel_owner_;  // media index x 2 + 1 for RTCP; -1 when unused
  rtp::TimeBase time_base_;
  SteadyClock::time_point last_frame_{};
  size_t frame_bytes_ = 0;     // read while frames were allowed, since the last check
  size_t read_low_water_ = 1;  // the connection's mark

  int pending_cseq_ = -1;
  // The keep-alive whose answer is not awaited but counted when it comes.
  int keepalive_cseq_ = -1;
  std::string keepalive_method_;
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

}  // namespace rtsp
