// The RTSP client's UDP receive path over real loopback sockets: datagrams
// sent with sendmmsg from a sender on 127.0.0.1 to the client's RTP port,
// taken by its receive loop (recvfrom, source check, rtp::Parse, SSRC
// check, reorder window, statistics) and handed to a packet handler that
// asks for the packet timestamp. The session is set up with democam in
// the same process, which answers SETUP over UDP and then sends nothing
// itself (its UDP is "blocked"); the client takes the sender's packets
// because it accepts any source port of the camera's address.
//
//   cmake --build build --target udp_receive_bench
//   build/bench/udp_receive_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// items_per_second: packets per second through the handler, wall clock,
// with the client's receive loop on one thread of its own and the sender
// on another (system calls included on both sides). allocs_per_packet:
// calls of operator new (replaced here) per packet in the timed loop.
// lost: packets the kernel or the window dropped (should be 0).
//
// Figures (development machine, x86-64 AMD EPYC, 15 cores shared with
// other builds, median of a few runs; each batch of 64 waits for the
// handler before the next is sent, so this is latency as much as
// throughput):
//   payload:200   about 195 k packets/s, 0.00002 allocs/packet, lost 0
//   payload:1200  about 167 k packets/s, 0.00002 allocs/packet, lost 0
// (the odd allocation is not per packet: about one per 50 000 packets,
// from the timers around it). The receive loop makes one recvfrom per
// datagram; the per-packet work without system calls is in bench/receive,
// so the system calls and the thread hand-over dominate here.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "platform/rtsp/client.h"
#include "platform/rtsp/transport_header.h"
#include "platform/url/url.h"
#include "tools/democam/server.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// The replacements pair malloc with free; GCC cannot see that across the
// replaced operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSSRC = 0x4B565131;
constexpr size_t kBatch = 64;  // one sendmmsg; well within the receive buffer

void BM_UdpReceive(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  democam::Options o;
  o.udp_blocked = true;
  o.audio = false;
  democam::Server cam(o);
  cam.RecordTraffic(true);
  if (cam.Listen()) {
    state.SkipWithError("democam did not start");
    return;
  }
  cam.RunInBackground();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  rtsp::ClientSettings settings;
  settings.any_port_enable = true;
  settings.read_timeout = std::chrono::hours(1);
  settings.initial_udp_read_timeout = std::chrono::hours(1);
  rtsp::Client client(io.get_executor(), settings);
  std::atomic<uint64_t> handled{0};
  auto [u, perr] = url::Parse(cam.Url());
  base::Error err = client.Start(u.scheme, u.host);
  if (!err) {
    err = asio::co_spawn(
              io,
              [&]() -> asio::awaitable<base::Error> {
                auto d = co_await client.Describe(u);
                if (d.err) co_return d.err;
                base::Error serr = co_await client.SetupAll(d.base_url, d.desc.medias);
                if (serr) co_return serr;
                client.OnPacketRTP([&](const sdp::Media& m, const sdp::Format&, const rtp::Packet& p) {
                  benchmark::DoNotOptimize(client.PacketPTS(m, p));
                  handled.fetch_add(1, std::memory_order_release);
                });
                auto play = co_await client.Play();
                co_return play.err;
              }(),
              asio::use_future)
              .get();
  }
  uint16_t client_port = 0;
  for (const auto& s : cam.Requests()) {
    const std::string* t = s.request.headers.Get("Transport");
    if (t == nullptr) continue;
    auto [th, terr] = rtsp::ParseTransportHeader(*t);
    if (!terr && th.client_ports) client_port = static_cast<uint16_t>(th.client_ports->first);
  }
  if (err || client_port == 0) {
    state.SkipWithError(err ? err.Text().c_str() : "no client port");
  } else {
    asio::io_context send_io;
    asio::ip::udp::socket sender(send_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), client_port);
    // Non-IDR slices as single NAL unit packets, marker on each.
    std::vector<std::vector<uint8_t>> datagrams(kBatch, std::vector<uint8_t>(12 + payload, 0x5A));
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iov(kBatch);
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint64_t sent = 0;
    uint64_t lost = 0;
    auto send_batch = [&] {
      for (size_t i = 0; i < kBatch; ++i) {
        auto& d = datagrams[i];
        d[0] = 0x80;
        d[1] = 0x80 | 96;
        d[2] = static_cast<uint8_t>(seq >> 8);
        d[3] = static_cast<uint8_t>(seq);
        d[4] = static_cast<uint8_t>(ts >> 24);
        d[5] = static_cast<uint8_t>(ts >> 16);
        d[6] = static_cast<uint8_t>(ts >> 8);
        d[7] = static_cast<uint8_t>(ts);
        d[8] = kSSRC >> 24;
        d[9] = (kSSRC >> 16) & 0xFF;
        d[10] = (kSSRC >> 8) & 0xFF;
        d[11] = kSSRC & 0xFF;
        d[12] = 0x41;  // a non-IDR slice
        ++seq;
        ts += 3600;
        iov[i] = {d.data(), d.size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = to.data();
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      size_t done = 0;
      while (done < kBatch) {
        int n = sendmmsg(sender.native_handle(), msgs.data() + done, static_cast<unsigned>(kBatch - done), 0);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      sent += kBatch;
      // Until the handler has them all, or they are given up.
      auto deadline = std::chrono::steady_clock::now() + 200ms;
      while (handled.load(std::memory_order_acquire) + lost < sent) {
        if (std::chrono::steady_clock::now() > deadline) {
          lost = sent - handled.load();
          break;
        }
        std::this_thread::yield();
      }
    };
    // Warm-up: the window's slots, the coroutine frames and the log have
    // grown.
    for (int i = 0; i < 50; ++i) send_batch();
    const uint64_t handled0 = handled.load();
    const uint64_t lost0 = lost;
    const uint64_t allocs0 = g_allocations.load();
    for (auto _ : state) send_batch();
    const uint64_t allocs = g_allocations.load() - allocs0;
    const uint64_t n = handled.load() - handled0;
    state.SetItemsProcessed(static_cast<int64_t>(n));
    state.counters["allocs_per_packet"] = n == 0 ? 0.0 : static_cast<double>(allocs) / static_cast<double>(n);
    state.counters["lost"] = static_cast<double>(lost - lost0);
  }
  asio::co_spawn(io, client.Close(), asio::use_future).get();
  work.reset();
  io.stop();
  io_thread.join();
  cam.Stop();
}

BENCHMARK(BM_UdpReceive)->ArgName("payload")->Arg(200)->Arg(1200)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
