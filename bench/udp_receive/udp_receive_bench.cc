// The RTSP client's UDP receive path over real loopback sockets: datagrams
// sent with sendmmsg from a sender on 127.0.0.1 to the client's RTP ports,
// taken by the receive loops (system calls, source check, rtp::Parse, SSRC
// check, reorder window, statistics) and handed to a packet handler that
// asks for the packet timestamp. The sessions are set up with democam in
// the same process, which answers SETUP over UDP and then sends nothing
// itself (its UDP is "blocked"); the clients take the sender's packets
// because they accept any source port of the camera's address. The clients
// run on one io_context with one thread.
//
//   cmake --build build --target udp_receive_bench
//   build/bench/udp_receive_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// BM_UdpReceive/payload:P/burst:B: one session; B datagrams in one
// sendmmsg, then the sender waits until the handler has them all before it
// sends the next B, so this is latency as much as throughput.
//   items_per_second   packets per second through the handler, wall clock
//   cpu_us_per_packet  CPU time of the client's thread per packet (user and
//                      system; the kernel's loopback delivery is charged to
//                      the sender)
//   allocs_per_packet  calls of operator new (bench/support counts them) per packet
//   lost               packets the kernel or the window dropped (should be 0)
//
// BM_PacedStreams/streams:N: N sessions, each sent a 4.7 Mbit/s stream the
// way a camera sends it: every 40 ms a frame of 17 datagrams of 1400 bytes
// of payload back to back (425 packets per second per stream), for 3 s.
//   cpu_ms_per_s_per_stream  CPU of the client's thread in ms per second,
//                            divided by N (what bench/compare reports for
//                            the whole recorder)
//   wakeups_per_s_per_stream voluntary context switches of the client's
//                            thread per second, divided by N
//   lost                     datagrams sent and never handed on
//   rcvbuf_errors            the host's Udp RcvbufErrors (/proc/net/snmp)
//                            during the run; other programs count too
//
// Figures: bench/README-udp_receive.md.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <thread>

#include "bench/support/allocations.h"
#include "platform/base/log.h"
#include "platform/rtsp/client.h"
#include "platform/rtsp/transport_header.h"
#include "platform/url/url.h"
#include "tools/democam/server.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSSRC = 0x4B565131;

// The client's thread: its io_context, and its CPU time and voluntary
// context switches as it counts them itself.
class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { Run(); }) {}
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

  struct Usage {
    double cpu_s = 0;
    double wakeups = 0;
  };
  Usage Sample() {
    return asio::co_spawn(
               io_,
               []() -> asio::awaitable<Usage> {
                 rusage ru{};
                 getrusage(RUSAGE_THREAD, &ru);
                 Usage u;
                 u.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
                 u.wakeups = static_cast<double>(ru.ru_nvcsw);
                 co_return u;
               }(),
               asio::use_future)
        .get();
  }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), "kv-client");  // for perf --comm
    io_.run();
  }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// One client playing democam's stream over UDP, counting what its handler
// gets.
struct Session {
  explicit Session(asio::io_context& io, const rtsp::ClientSettings& s) : client(io.get_executor(), s) {}
  rtsp::Client client;
  uint16_t port = 0;  // the client's RTP port
  std::atomic<uint64_t> handled{0};
  uint16_t seq = 0;
  uint32_t ts = 0;
};

rtsp::ClientSettings Settings() {
  rtsp::ClientSettings s;
  s.any_port_enable = true;
  s.read_timeout = std::chrono::hours(1);
  s.initial_udp_read_timeout = std::chrono::hours(1);
  s.receiver_report_period = std::chrono::hours(1);
  return s;
}

base::Error Play(democam::Server& cam, IoThread& io, Session& s) {
  auto [u, perr] = url::Parse(cam.Url());
  if (perr) return perr;
  base::Error err = s.client.Start(u.scheme, u.host);
  if (err) return err;
  const size_t before = cam.Requests().size();
  err = asio::co_spawn(
            io.io(),
            [&]() -> asio::awaitable<base::Error> {
              auto d = co_await s.client.Describe(u);
              if (d.err) co_return d.err;
              base::Error serr = co_await s.client.SetupAll(d.base_url, d.desc.medias);
              if (serr) co_return serr;
              s.client.OnPacketRTP([&s](const sdp::Media& m, const sdp::Format&, const rtp::Packet& p) {
                benchmark::DoNotOptimize(s.client.PacketPTS(m, p));
                s.handled.fetch_add(1, std::memory_order_release);
              });
              auto play = co_await s.client.Play();
              co_return play.err;
            }(),
            asio::use_future)
            .get();
  if (err) return err;
  auto seen = cam.Requests();
  for (size_t i = before; i < seen.size(); ++i) {
    const std::string* t = seen[i].request.headers.Get("Transport");
    if (t == nullptr) continue;
    auto [th, terr] = rtsp::ParseTransportHeader(*t);
    if (!terr && th.client_ports) s.port = static_cast<uint16_t>(th.client_ports->first);
  }
  if (s.port == 0) return base::Error::New("no client port");
  return {};
}

// Datagrams for sendmmsg: RTP packets with non-IDR slices as single NAL
// unit packets, marker on each.
class Sender {
 public:
  Sender(size_t max_batch, size_t payload)
      : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        datagrams_(max_batch, std::vector<uint8_t>(12 + payload, 0x5A)),
        msgs_(max_batch),
        iov_(max_batch) {}

  // n datagrams of s's stream to its port, in one or more sendmmsg calls.
  void Send(Session& s, size_t n) {
    asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), s.port);
    for (size_t i = 0; i < n; ++i) {
      auto& d = datagrams_[i];
      d[0] = 0x80;
      d[1] = 0x80 | 96;
      d[2] = static_cast<uint8_t>(s.seq >> 8);
      d[3] = static_cast<uint8_t>(s.seq);
      d[4] = static_cast<uint8_t>(s.ts >> 24);
      d[5] = static_cast<uint8_t>(s.ts >> 16);
      d[6] = static_cast<uint8_t>(s.ts >> 8);
      d[7] = static_cast<uint8_t>(s.ts);
      d[8] = kSSRC >> 24;
      d[9] = (kSSRC >> 16) & 0xFF;
      d[10] = (kSSRC >> 8) & 0xFF;
      d[11] = kSSRC & 0xFF;
      d[12] = 0x41;  // a non-IDR slice
      ++s.seq;
      s.ts += 3600;
      iov_[i] = {d.data(), d.size()};
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_name = to.data();
      msgs_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    while (done < n) {
      int k = sendmmsg(socket_.native_handle(), msgs_.data() + done, static_cast<unsigned>(n - done), 0);
      if (k <= 0) break;
      done += static_cast<size_t>(k);
    }
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::vector<std::vector<uint8_t>> datagrams_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
};

uint64_t RcvbufErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("Udp:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::stoull(value);
    }
  }
  return 0;
}

struct Fixture {
  democam::Server cam;
  IoThread io;
  std::vector<std::unique_ptr<Session>> sessions;

  static democam::Options Camera() {
    democam::Options o;
    o.udp_blocked = true;
    o.audio = false;
    return o;
  }
  Fixture() : cam(Camera()) {}
  ~Fixture() {
    for (auto& s : sessions) asio::co_spawn(io.io(), s->client.Close(), asio::use_future).get();
    sessions.clear();
    cam.Stop();
  }

  base::Error Start(size_t n) {
    cam.RecordTraffic(true);
    if (base::Error err = cam.Listen(); err) return err;
    cam.RunInBackground();
    for (size_t i = 0; i < n; ++i) {
      sessions.push_back(std::make_unique<Session>(io.io(), Settings()));
      if (base::Error err = Play(cam, io, *sessions.back()); err) return err;
    }
    return {};
  }
  uint64_t Handled() {
    uint64_t n = 0;
    for (auto& s : sessions) n += s->handled.load(std::memory_order_acquire);
    return n;
  }
};

void BM_UdpReceive(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  const size_t burst = static_cast<size_t>(state.range(1));
  Fixture f;
  if (base::Error err = f.Start(1); err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  Session& s = *f.sessions[0];
  Sender sender(burst, payload);
  uint64_t sent = 0;
  uint64_t lost = 0;
  auto send_burst = [&] {
    sender.Send(s, burst);
    sent += burst;
    // Until the handler has them all, or they are given up.
    auto deadline = std::chrono::steady_clock::now() + 200ms;
    while (s.handled.load(std::memory_order_acquire) + lost < sent) {
      if (std::chrono::steady_clock::now() > deadline) {
        lost = sent - s.handled.load();
        break;
      }
      std::this_thread::yield();
    }
  };
  // Warm-up: the window's slots, the coroutine frames and the log have
  // grown.
  for (int i = 0; i < 3200 / static_cast<int>(burst) + 50; ++i) send_burst();
  const uint64_t handled0 = s.handled.load();
  const uint64_t lost0 = lost;
  const uint64_t allocs0 = benchsupport::Allocations();
  const auto usage0 = f.io.Sample();
  for (auto _ : state) send_burst();
  const auto usage = f.io.Sample();
  const uint64_t allocs = benchsupport::Allocations() - allocs0;
  const uint64_t n = s.handled.load() - handled0;
  const double per = n == 0 ? 0.0 : 1.0 / static_cast<double>(n);
  state.SetItemsProcessed(static_cast<int64_t>(n));
  // The samples themselves allocate (a coroutine frame and a future).
  state.counters["allocs_per_packet"] = static_cast<double>(allocs) * per;
  state.counters["cpu_us_per_packet"] = (usage.cpu_s - usage0.cpu_s) * 1e6 * per;
  state.counters["lost"] = static_cast<double>(lost - lost0);
}

BENCHMARK(BM_UdpReceive)
    ->ArgNames({"payload", "burst"})
    ->Args({200, 64})
    ->Args({1200, 64})
    ->Args({1200, 16})
    ->Args({1200, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_PacedStreams(benchmark::State& state) {
  const size_t streams = static_cast<size_t>(state.range(0));
  constexpr size_t kFrame = 17;  // 1400-byte payloads of a 4.7 Mbit/s frame at 25 fps
  constexpr auto kInterval = 40ms;
  constexpr int kWarmupFrames = 25;
  constexpr int kFrames = 75;                           // 3 s
  base::SetLogSinkForTesting([](std::string_view) {});  // "lost" lines, should there be any
  Fixture f;
  if (base::Error err = f.Start(streams); err) {
    state.SkipWithError(err.Text().c_str());
    base::SetLogSinkForTesting(nullptr);
    return;
  }
  Sender sender(kFrame, 1400);
  auto run = [&](int frames) {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
      for (auto& s : f.sessions) sender.Send(*s, kFrame);
      next += kInterval;
      std::this_thread::sleep_until(next);
    }
  };
  run(kWarmupFrames);
  for (auto _ : state) {
    const uint64_t handled0 = f.Handled();
    const uint64_t errors0 = RcvbufErrors();
    const auto usage0 = f.io.Sample();
    const auto start = std::chrono::steady_clock::now();
    run(kFrames);
    const auto usage = f.io.Sample();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t sent = streams * kFrame * kFrames;
    // What is still queued is taken, unless it was dropped: wait until the
    // handlers have everything or stop getting anything.
    for (uint64_t last = ~uint64_t{0}; f.Handled() - handled0 < sent && f.Handled() != last;) {
      last = f.Handled();
      std::this_thread::sleep_for(100ms);
    }
    const uint64_t handled = f.Handled() - handled0;
    const double n = static_cast<double>(streams);
    state.counters["cpu_ms_per_s_per_stream"] = (usage.cpu_s - usage0.cpu_s) * 1e3 / seconds / n;
    state.counters["wakeups_per_s_per_stream"] = (usage.wakeups - usage0.wakeups) / seconds / n;
    // The window holds back nothing of an in-order stream.
    state.counters["lost"] = sent > handled ? static_cast<double>(sent - handled) : 0.0;
    state.counters["rcvbuf_errors"] = static_cast<double>(RcvbufErrors() - errors0);
    state.SetIterationTime(seconds);
  }
  base::SetLogSinkForTesting(nullptr);
}

BENCHMARK(BM_PacedStreams)
    ->ArgName("streams")
    ->Arg(1)
    ->Arg(100)
    ->Arg(200)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
