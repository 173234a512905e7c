// RTCP of the client: the camera's sender reports taken in, and the
// receiver reports sent back to it over UDP.

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "platform/base/log.h"
#include "platform/rtp/rtcp_packet.h"
#include "platform/rtp/sender_report.h"
#include "platform/rtsp/client_impl.h"

namespace rtsp {

void Client::Impl::HandleRTCP(MediaState& m, std::span<const uint8_t> data, rtp::Time arrival, bool udp) {
  // Datagrams of that size were dropped on reception already.
  if (!udp && data.size() > settings_.max_packet_size) {
    log_.Log("RTCP too big", fmt::format("RTCP packet size ({}) is greater than maximum allowed ({})", data.size(),
                                         settings_.max_packet_size));
    return;
  }
  rtp::RtcpReader reader(data);
  if (base::Error err = reader.Check(); err) {
    log_.Log("RTCP packet", err.Text());
    return;
  }
  while (const rtp::RtcpPacket* p = reader.Next()) {
    if (p->type != static_cast<uint8_t>(rtp::RtcpType::kSenderReport)) continue;
    auto [sr, err] = rtp::ParseSenderReport(*p);
    if (err) {
      log_.Log("RTCP packet", err.Text());
      continue;
    }
    for (auto& f : m.formats) f.reception.OnSenderReport(sr, arrival);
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

}  // namespace rtsp
