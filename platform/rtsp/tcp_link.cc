// The client's connection to the camera: connecting, the reader that
// takes answers, the camera's requests and interleaved frames, the writer
// of the outgoing queue, and the silence check over TCP.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/rtsp/client_impl.h"
#include "platform/rtsp/stream_parser.h"

namespace rtsp {
namespace {

// The read low-water mark while frames flow over TCP (see
// ClientSettings::tcp_read_gather_time) is at most 16 KiB, and falls to one
// byte after a check period without bytes: a stream that slows down or
// stops is not held back for long.
constexpr size_t kMaxReadLowWater = 16 * 1024;
// The least read room over TCP while frames flow: what the kernel gathers
// before it wakes the reader. The stream parser's buffer settles at twice
// this (it grows to fit the room after the partial frame a read leaves at
// its end), so a TCP camera holds 32 KiB and a read takes 16 to 32 KiB;
// before and without frames the parser's smallest buffer does.
constexpr size_t kFrameReadRoom = kMaxReadLowWater;
constexpr size_t kMessageReadRoom = 4096;
// A read that fills its room has left more behind, which is read at once
// rather than after the thread's other cameras have had a read each: a
// camera's burst (an IDR picture) is taken whole in one turn, up to this
// many reads (256 to 512 KiB), so its access unit is not being assembled
// while the other cameras' are (the depacketizer's room for it is shared
// by the cameras of a thread).
constexpr int kMaxReadsPerTurn = 16;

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
  auth_ = std::move(carry_auth_);
  auth_carried_ = auth_.has_value();
  carry_auth_.reset();
  asio::co_spawn(strand_, ReadLoop(shared_from_this(), link), EndOnException());
  co_return base::Error();
}

asio::awaitable<void> Client::Impl::ReadLoop(Keep, std::shared_ptr<Link> link) {
  int reads = 0;  // of this turn, each of which filled its room
  bool more = false;
  while (true) {
    auto room = link->parser.Prepare(frames_allowed_ ? kFrameReadRoom : kMessageReadRoom);
    std::pair<asio::error_code, size_t> r{asio::error::would_block, 0};
    if (more) r = link->conn.TryReadSome(room);
    if (r.first == asio::error::would_block) {
      r = co_await link->conn.ReadSome(room);
      reads = 0;
    }
    const auto [ec, n] = r;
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
    more = frames_allowed_ && n == room.size() && ++reads < kMaxReadsPerTurn;
  }
}

void Client::Impl::Send(std::string data) {
  if (!link_) return;
  link_->out.push_back(std::move(data));
  if (!link_->writing) {
    link_->writing = true;
    asio::co_spawn(strand_, WriteLoop(shared_from_this(), link_), EndOnException());
  }
}

bool Client::Impl::SendDroppable(std::string data, std::string_view what) {
  // A camera that sends requests faster than it reads the answers would
  // otherwise grow the queue without end.
  if (link_ && link_->out.size() >= settings_.write_queue_size) {
    log_.Log("outgoing queue full",
             fmt::format("{} dropped: the outgoing queue holds {} entries", what, link_->out.size()));
    return false;
  }
  Send(std::move(data));
  return true;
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
  const double share = Seconds(settings_.tcp_read_gather_time) / Seconds(settings_.check_timeout_period);
  size_t mark = 1;
  if (share > 0)
    mark = std::clamp<size_t>(static_cast<size_t>(static_cast<double>(bytes) * share), 1, kMaxReadLowWater);
  // Small changes are not worth a system call; a fall to one byte always is.
  if (mark == read_low_water_ || (mark > 1 && mark * 8 > read_low_water_ * 7 && mark * 8 < read_low_water_ * 9)) {
    return;
  }
  read_low_water_ = mark;
  link_->conn.SetReadLowWater(static_cast<int>(mark));
}

}  // namespace rtsp
