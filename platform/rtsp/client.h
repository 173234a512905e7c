#pragma once

// The RTSP 1.0 client of one camera (RFC 2326), with RTP/RTCP (RFC 3550)
// over UDP unicast or TCP interleaved. One Asio strand carries the control
// task (requests, keep-alives, the silence checks, the camera's own
// requests, the switch from UDP to TCP) and the connection reader, which
// over TCP hands every RTP packet of a set-up media to the packet handler.
// Over UDP each media has a strand of its own for its two ports' receive
// loops and its receiver reports, so video and audio are handled at the
// same time and the handler of one media never runs concurrently with
// itself.
//
//   rtsp::Client c(io.get_executor(), rtsp::ClientSettings{});
//   c.Start(u.scheme, u.host);
//   auto d = co_await c.Describe(u);              // OPTIONS, DESCRIBE
//   co_await c.SetupAll(d.base_url, d.desc.medias);
//   c.OnPacketRTP([&](const sdp::Media& m, const sdp::Format& f, const rtp::Packet& p) { ... });
//   co_await c.Play();                            // PLAY; packets flow
//   c.OnRequest([](const rtsp::Request& r) { ... });
//   base::Error why = co_await c.Wait();          // the error that ended it
//   co_await c.Close();
//
// Every awaitable operation returns the client's ending error at once when
// the client has ended. The awaitables may be awaited from any executor.
// The client must not be destroyed while one of them is being awaited;
// destroying it ends it (TEARDOWN when a SETUP succeeded).

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/metrics/metrics.h"
#include "platform/rtp/packet.h"
#include "platform/rtsp/message.h"
#include "platform/sdp/sdp.h"
#include "platform/url/url.h"

namespace rtsp {

// How media are set up. kAuto: UDP first with TCP as fallback, TCP from
// the start for rtsps.
enum class TransportMode { kAuto, kUDP, kTCP };

struct ClientSettings {
  using Duration = std::chrono::steady_clock::duration;

  // The User-Agent of every request and of the answers to the camera's
  // OPTIONS requests.
  std::string user_agent = "KVQ";
  // Connecting, each awaited response, and silence while playing.
  Duration read_timeout = std::chrono::seconds(10);
  // Each write to the connection or to a UDP port.
  Duration write_timeout = std::chrono::seconds(10);
  // After PLAY over UDP, the time within which a first packet must arrive.
  Duration initial_udp_read_timeout = std::chrono::seconds(3);
  TransportMode transport = TransportMode::kAuto;
  bool any_port_enable = false;
  bool request_back_channels = false;
  // 0.8 x the camera's Session timeout replaces it when the camera gives one.
  Duration keepalive_period = std::chrono::seconds(30);
  Duration receiver_report_period = std::chrono::seconds(5);
  Duration check_timeout_period = std::chrono::seconds(1);
  // How long of the stream may gather before the client takes it: a
  // wake-up per packet costs more than the packet. Over UDP the RTP ports
  // are read once every such period; over TCP the kernel wakes the reader
  // once about tcp_read_gather_time of the stream (by its rate over the
  // last check period) has arrived, at most 16 KiB (at 1 Mbit/s 50 ms are
  // 6 KiB). A UDP port's 4 MiB hold far more than 50 ms of any camera (at
  // 20 Mbit/s 125 KB), and one that a read does not empty is read on
  // readiness until its burst is over; 50 ms rather than 20 cost a third
  // less CPU at one camera and a sixth less at 100. A UDP port of few
  // datagrams is read at up to 4 such periods (PollPeriod). Zero: every
  // arrival wakes the client.
  Duration read_gather_time = std::chrono::milliseconds(50);
  Duration tcp_read_gather_time = std::chrono::milliseconds(50);
  size_t max_packet_size = 1472;
  size_t write_queue_size = 8;
  // The receive buffer of each UDP port (SO_RCVBUF). Cameras send up to
  // 2 MB at once: the group of pictures they hold, on PLAY, so that a
  // viewer starts at once; a 4K camera's IDR picture. The kernel doubles
  // what is asked for its own accounting and charges each datagram more
  // than its bytes (about 2.3 KB for 1.4 KB on loopback, up to 4.6 KB with
  // drivers that give each frame a page of its own), so 4 MiB holds such a
  // burst whichever way the driver counts. The kernel grants at most
  // net.core.rmem_max; see GrantedUdpReceiveBuffer.
  int udp_read_buffer_size = 4 * 1024 * 1024;
  // Where the client counts the camera's RTP packets and losses, its
  // transport and its requests with their answers; none: not counted.
  metrics::CameraMetrics* metrics = nullptr;
  // Shown every RTCP receiver report the client sends, with its media, on
  // that media's receiving task (diagnostics and tests).
  std::function<void(const sdp::Media&, std::span<const uint8_t>)> on_receiver_report;
};

struct DescribeResult {
  sdp::SessionDescription desc;
  url::URL base_url;  // with the camera URL's user name and password
  Response response;
  base::Error err;
};

struct PlayResult {
  Response response;
  base::Error err;
};

struct PTSResult {
  int64_t pts = 0;  // in the format's clock, on the session's time base
  bool ok = false;  // false: no timestamp yet
};

// The receive buffer that the system grants a UDP port asking for `asked`
// bytes, as the client asks (net.core.rmem_max caps it); 0 when no socket
// can be made. For one line at start when it is less than asked.
int GrantedUdpReceiveBuffer(int asked);

class Client {
 public:
  // Called for every RTP packet of a set-up media whose payload type is one
  // of the media's formats, in arrival order; never concurrently for one
  // media. The media and format references are the client's own and stay
  // valid while the client lives.
  using PacketHandler = std::function<void(const sdp::Media&, const sdp::Format&, const rtp::Packet&)>;
  // Shown every request the camera sends, before the client answers it.
  using RequestHook = std::function<void(const Request&)>;

  Client(asio::any_io_executor ex, ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Checks the settings and remembers where to connect (host and port as
  // written in the URL, port 554 or 322 for rtsps when absent). No network
  // traffic yet: the first request connects.
  base::Error Start(std::string_view scheme, std::string_view host);

  // OPTIONS (when still due) and DESCRIBE, following redirects.
  asio::awaitable<DescribeResult> Describe(const url::URL& u);
  // One SETUP per media in order, stopping at the first failure.
  asio::awaitable<base::Error> SetupAll(const url::URL& base, const std::vector<sdp::Media>& medias);
  // Set after SetupAll and before Play.
  void OnPacketRTP(PacketHandler handler);
  asio::awaitable<PlayResult> Play();
  // Safe to call from any thread while the client runs.
  void OnRequest(RequestHook hook);
  // Waits until the client has ended and cleaned up; its ending error.
  asio::awaitable<base::Error> Wait();
  // Ends the client if it still runs (TEARDOWN when a SETUP succeeded) and
  // waits for its end.
  asio::awaitable<void> Close();

  // Reads what the UDP ports hold and hands it to the packet handler, each
  // media on its own strand, without waiting for it: for the end of the
  // process, so that what had arrived when it was asked to stop is
  // recorded (a polled port is read only every few tens of milliseconds).
  // The future is ready once every port has been read. Safe to call from
  // any thread.
  std::future<void> ReadArrived();

  // The presentation timestamp of a packet of media (one of the set-up
  // media, or an equal copy of one), in its format's clock. Safe to call
  // from the packet handler of any media at the same time.
  PTSResult PacketPTS(const sdp::Media& media, const rtp::Packet& packet);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace rtsp
