// The client's UDP ports: opening a pair for a media, the receive loops
// of its RTP and RTCP ports, closing them, and the check for silence.

#include <algorithm>
#include <utility>

#include "platform/base/log.h"
#include "platform/rtp/receiver_report.h"
#include "platform/rtsp/client_impl.h"
#include "platform/rtsp/poll_period.h"

namespace rtsp {
namespace {

// Client ports: p even, from 10000 to 65534, p+1 for RTCP.
constexpr int kFirstClientPort = 10000;
constexpr int kClientPortPairs = 27768;
// Busy pairs are drawn again; this many failures mean the host has none.
constexpr int kMaxPortDraws = 1000;

// UDP ports are emptied with recvmmsg, this many datagrams per call: a
// 4.7 Mbit/s camera sends a frame as 15 to 20 datagrams back to back, an
// IDR picture as a few times that. The slots together stay within
// kMaxBatchBytes when the packet size setting is large.
constexpr size_t kBatch = 32;
constexpr size_t kMaxBatchBytes = 64 * 1024;
// Batches taken per wake-up before the loop waits again, so that a port
// that never runs dry does not keep the other media and cameras of its
// thread waiting.
constexpr int kMaxBatchesPerWakeup = 4;
// The most a polled datagram's arrival is taken back from the moment its
// port was read.
constexpr std::chrono::nanoseconds kMaxDatagramAge = std::chrono::seconds(1);
// The most batches read from one port at the end of the process: more
// than its receive buffer holds (4 MiB at 2.3 KB a datagram are some 60
// batches of 32), and a bound for a camera that floods it.
constexpr int kMaxBatchesAtExit = 128;
// How long a polled port's rate is counted before its poll period is
// chosen again.
constexpr auto kRateWindow = std::chrono::seconds(1);

int64_t SystemNanoseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The batch that every port read on this thread is received into, with
// room for at least `room` bytes per datagram and arrival times (a port
// whose socket does not stamp gets none). One per thread is enough: a
// loop hands all of a batch on before it waits again, so reads of two
// ports never overlap on one thread, and a camera costs no batch of its
// own (those of its two media were 110 KB). Taken anew after every wait,
// as the loop may go on on another thread of its io_context.
DatagramBatch& ThreadBatch(size_t room) {
  thread_local DatagramBatch batch;
  if (batch.room() < room) batch = DatagramBatch(std::clamp<size_t>(kMaxBatchBytes / room, 1, kBatch), room, true);
  return batch;
}

// What the kernel lets a socket's queued datagrams take, in its own
// accounting (twice what was asked for); 0 when it cannot be read.
int ReceiveBufferCharge(int fd) {
  int bytes = 0;
  socklen_t len = sizeof(bytes);
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &len) != 0) return 0;
  return bytes;
}

}  // namespace

int GrantedUdpReceiveBuffer(int asked) {
  asio::io_context io;
  asio::ip::udp::socket probe(io);
  asio::error_code ec;
  probe.open(asio::ip::udp::v4(), ec);
  if (ec) return 0;
  probe.set_option(asio::socket_base::receive_buffer_size(asked), ec);
  asio::socket_base::receive_buffer_size granted;
  probe.get_option(granted, ec);
  if (ec) return 0;
  // On Linux the kernel reports twice what it allows (the doubling is for
  // its own accounting); Asio halves it back.
  return granted.value();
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
    // A polled RTP port has the kernel stamp each datagram's arrival.
    if (settings_.read_gather_time > SteadyClock::duration::zero()) {
      DatagramBatch::EnableArrivalTimes(m.rtp_socket->native_handle());
    }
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
    // Out of the event loop: this port is polled.
    if (settings_.read_gather_time > SteadyClock::duration::zero()) PollRtpPort(m);
    asio::co_spawn(m.strand, UdpReadLoop(shared_from_this(), &m, false), EndOnException());
    asio::co_spawn(m.strand, UdpReadLoop(shared_from_this(), &m, true), EndOnException());
    asio::co_spawn(m.strand, ReportLoop(shared_from_this(), &m), EndOnException());
  }
}

asio::awaitable<void> Client::Impl::UdpReadLoop(Keep, MediaState* m, bool rtcp) {
  asio::ip::udp::socket& socket = rtcp ? *m->rtcp_socket : *m->rtp_socket;
  // One byte more than the largest datagram taken, to see what is larger.
  const size_t room = settings_.max_packet_size + 1;
  // The RTP port is polled once every gather period, on a grid of the
  // steady clock that every camera shares, so that one wake-up of a thread
  // takes the datagrams of all its cameras: its descriptor is out of the
  // event loop (rtp_fd), which would otherwise wake for every datagram.
  // A poll that does not empty the port has met a burst (the group of
  // pictures a camera sends on PLAY, a large IDR picture): the port goes
  // back into the event loop and is read as fast as the datagrams come,
  // its thread's other busy ports in turn, until a wake-up finds less than
  // a batch; then it is polled again. How often it is polled follows what
  // it received over the last second (PollPeriod): a port of few datagrams
  // is polled less often than every gather period. Without a gather
  // period, and for RTCP, the loop always waits for the socket.
  bool polled = !rtcp && m->rtp_fd >= 0;
  const auto gather = settings_.read_gather_time;
  const bool adapts = !rtcp && gather > SteadyClock::duration::zero();
  const int buffer_charge = polled ? ReceiveBufferCharge(m->rtp_fd) : 0;
  auto period = gather;
  size_t counted = 0;
  auto counting_since = SteadyClock::now();
  while (true) {
    if (polled) {
      const auto now = SteadyClock::now().time_since_epoch();
      m->gather_timer.expires_at(SteadyClock::time_point((now / period + 1) * period));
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
    DatagramBatch& batch = ThreadBatch(room);
    // A short batch took all the port held. A polled port is left at that:
    // what is on its way waits for the next poll, and asking again would
    // mostly find nothing (two calls per poll instead of one). On readiness
    // it is asked once more, as the camera's next datagrams of a frame are
    // often on their way and a call that finds them costs less than a
    // wake-up.
    const auto [taken, emptied, ended] = ReadPort(*m, rtcp, fd, batch, kMaxBatchesPerWakeup, polled);
    if (ended) co_return;
    if (!adapts) continue;
    counted += taken;
    if (const auto now = SteadyClock::now(); now - counting_since >= kRateWindow) {
      const double rate = static_cast<double>(counted) / std::chrono::duration<double>(now - counting_since).count();
      period = PollPeriod(rate, batch.count(), buffer_charge, gather);
      counted = 0;
      counting_since = now;
    }
    if (polled && !emptied) {
      polled = !WatchRtpPort(*m);
    } else if (!polled && emptied && taken < batch.count()) {
      polled = PollRtpPort(*m);
    }
  }
}

Client::Impl::PortRead Client::Impl::ReadPort(MediaState& m, bool rtcp, int fd, DatagramBatch& batch,
                                              int max_batches, bool short_batch_ends) {
  PortRead r;
  for (int round = 0; round < max_batches; ++round) {
    auto [n, err] = batch.Receive(fd);
    if (err == asio::error::would_block) {
      r.emptied = true;
      return r;
    }
    if (err == asio::error::bad_descriptor) {
      r.ended = true;
      return r;
    }
    if (err) continue;  // such as an ICMP error from an earlier send
    TakeDatagrams(m, rtcp, batch, n);
    r.taken += n;
    if (m.udp_stopped) {
      r.ended = true;
      return r;
    }
    if (short_batch_ends && n < batch.count()) {
      r.emptied = true;
      return r;
    }
  }
  return r;
}

void Client::Impl::TakeDatagrams(MediaState& m, bool rtcp, const DatagramBatch& batch, size_t n) {
  const asio::ip::udp::endpoint& peer = rtcp ? m.rtcp_peer : m.rtp_peer;
  // All of the batch was waiting at this moment; datagrams stamped by the
  // kernel carry their time of arrival, which goes back from it by their
  // age (on the system clock, so bounded, should that clock be set
  // meanwhile).
  const auto read_at = SteadyClock::now();
  const int64_t read_at_ns = rtcp ? 0 : SystemNanoseconds();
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
      log_.Log(rtcp ? "RTCP too big" : "RTP too big",
               rtcp ? "RTCP packet is too big to be read with UDP" : "RTP packet is too big to be read with UDP");
      continue;
    }
    if (rtcp) {
      HandleRTCP(m, batch.data(i), arrival, true);
    } else {
      HandleRTP(m, batch.data(i), arrival);
    }
  }
}

bool Client::Impl::WatchRtpPort(MediaState& m) {
  asio::error_code ec;
  m.rtp_socket->assign(m.rtp_peer.protocol(), m.rtp_fd, ec);
  if (ec) return false;  // stays polled
  m.rtp_fd = -1;
  return true;
}

bool Client::Impl::PollRtpPort(MediaState& m) {
  asio::error_code ec;
  const int fd = m.rtp_socket->release(ec);
  if (ec) return false;  // stays in the event loop
  m.rtp_fd = fd;
  return true;
}

std::future<void> Client::Impl::ReadArrived(Keep keep) {
  // Kept once the last copy goes: when every media's read has run.
  struct Done {
    std::promise<void> promise;
    ~Done() { promise.set_value(); }
  };
  auto done = std::make_shared<Done>();
  std::future<void> future = done->promise.get_future();
  // Which media are over UDP is known on the control strand; each port is
  // read on its media's strand, between two reads of its loop.
  asio::post(strand_, [this, keep, done] {
    for (auto& mp : medias_) {
      if (!mp->udp) continue;
      asio::post(mp->strand, [this, keep, done, m = mp.get()] {
        if (m->udp_stopped) return;
        const int fd = m->rtp_fd >= 0 ? m->rtp_fd : m->rtp_socket->native_handle();
        ReadPort(*m, false, fd, ThreadBatch(settings_.max_packet_size + 1), kMaxBatchesAtExit, false);
      });
    }
  });
  return future;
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
    asio::co_spawn(strand_, CheckLoop(keep), EndOnException());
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

}  // namespace rtsp
