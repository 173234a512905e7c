// democam as a load source over TCP interleaved: N sessions served by one
// in-process democam::Server, each read by a bare client on a blocking
// handshake and then drained through one epoll thread that throws the
// bytes away. What democam costs per stream, whether its packet path
// allocates, and whether a client that stops reading makes its memory grow.
//
//   cmake --build build --target democam_bench
//   build/bench/democam_bench
//   DEMOCAM_BENCH_CLIPS=/tmp/clip47 build/bench/democam_bench   # bench/compare/make_clip.sh's clip
//
// BM_Streams/streams:N/threads:T: N sessions playing the clip (the
// bundled one, or DEMOCAM_BENCH_CLIPS), served by T threads, with sender
// reports every second; 2 s to warm up, then 3 s measured.
//   packets_per_s            RTP packets democam queued per second, all streams
//   allocs_per_packet        calls of operator new (bench/support counts them) per packet
//                            in the measured 3 s, the whole process
//   cpu_ms_per_s_per_stream  CPU of the process less the reader's thread, in
//                            ms per second, divided by N
//   dropped                  frames dropped for a client behind (should be 0)
//
// BM_Stalled/streams:N/max_queued:B: N sessions that stop reading after
// PLAY, a 4.7 Mbit/s stream of synthetic access units (every 40 ms one
// 23.5 kB IDR slice with SPS and PPS), democam's send buffers 64 kB
// (SO_SNDBUF; the kernel would take megabytes) and at most B bytes queued
// per client; 5 s.
//   rss_mb_per_stream        growth of the resident memory during the 5 s,
//                            per session (at most about B + the buffers'
//                            page rounding)
//   dropped_per_s_per_stream frames dropped per second per session
//
// Figures: bench/README-democam.md.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/allocations.h"
#include "tools/democam/server.h"

namespace {

using namespace std::chrono_literals;

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ResidentMB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

void RaiseFileLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// Reads up to the end of the next answer's header block.
bool ReadAnswer(int fd, std::string* answer) {
  answer->clear();
  char c;
  while (answer->size() < 4096) {
    if (read(fd, &c, 1) != 1) return false;
    answer->push_back(c);
    if (answer->ends_with("\r\n\r\n")) return true;
  }
  return false;
}

bool WriteAll(int fd, const std::string& s) { return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }

// Connects, sets up the tracks of the SDP over TCP and plays; the socket
// (blocking), or -1.
int Play(const democam::Server& cam, int tracks, int rcvbuf) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(cam.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  std::string answer, session;
  for (int t = 0; t < tracks; ++t) {
    std::string req = "SETUP " + cam.Url() + "/trackID=" + std::to_string(t) +
                      " RTSP/1.0\r\nCSeq: " + std::to_string(t + 1) +
                      "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * t) + "-" +
                      std::to_string(2 * t + 1) + "\r\n";
    if (!session.empty()) req += "Session: " + session + "\r\n";
    std::smatch m;
    if (!WriteAll(fd, req + "\r\n") || !ReadAnswer(fd, &answer) ||
        !std::regex_search(answer, m, std::regex("Session: ([0-9A-F]+)"))) {
      close(fd);
      return -1;
    }
    session = m[1].str();
  }
  if (!WriteAll(fd, "PLAY " + cam.Url() + " RTSP/1.0\r\nCSeq: 9\r\nSession: " + session + "\r\n\r\n") ||
      !ReadAnswer(fd, &answer) || answer.rfind("RTSP/1.0 200", 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Drains every socket through epoll on a thread of its own, counting its
// own CPU time.
class Drain {
 public:
  explicit Drain(const std::vector<int>& fds) : epoll_(epoll_create1(0)) {
    for (int fd : fds) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Drain() {
    stop_ = true;
    thread_.join();
    close(epoll_);
  }
  double cpu_s() const { return cpu_s_.load(); }

 private:
  void Run() {
    std::vector<epoll_event> events(256);
    static thread_local char buf[1 << 16];
    while (!stop_) {
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) {
        while (read(events[static_cast<size_t>(i)].data.fd, buf, sizeof buf) > 0) {
        }
      }
      cpu_s_ = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    }
  }
  int epoll_;
  std::atomic<bool> stop_{false};
  std::atomic<double> cpu_s_{0};
  std::thread thread_;
};

void BM_Streams(benchmark::State& state) {
  RaiseFileLimit();
  const int n = static_cast<int>(state.range(0));
  democam::Options o;
  if (const char* dir = std::getenv("DEMOCAM_BENCH_CLIPS")) o.clip_dir = dir;
  democam::Server cam(o);
  if (auto err = cam.Listen(); err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  cam.RunInBackground(static_cast<int>(state.range(1)));
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = Play(cam, 2, 0);
    if (fd < 0) {
      state.SkipWithError("a session did not start");
      break;
    }
    fds.push_back(fd);
  }
  for (auto _ : state) {
    if (static_cast<int>(fds.size()) != n) break;
    Drain drain(fds);
    std::this_thread::sleep_for(2s);
    const uint64_t packets0 = cam.packets_sent(), allocs0 = benchsupport::Allocations();
    const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID), drain0 = drain.cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - (drain.cpu_s() - drain0);
    const auto packets = static_cast<double>(cam.packets_sent() - packets0);
    const auto allocs = static_cast<double>(benchsupport::Allocations() - allocs0);
    state.SetIterationTime(secs);
    state.counters["packets_per_s"] = packets / secs;
    state.counters["allocs_per_packet"] = packets > 0 ? allocs / packets : 0;
    state.counters["cpu_ms_per_s_per_stream"] = cpu * 1e3 / secs / n;
    state.counters["dropped"] = static_cast<double>(cam.drops().frames);
  }
  for (int fd : fds) close(fd);
  cam.Stop();
}

BENCHMARK(BM_Streams)
    ->ArgNames({"streams", "threads"})
    ->Args({1, 1})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({1000, 4})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A 4.7 Mbit/s stream of access units that do not decode (SPS, PPS and a
// 23.5 kB IDR slice every 40 ms): the bytes of a real one at that rate.
std::string WriteSyntheticClip() {
  auto dir = std::filesystem::temp_directory_path() / ("democam-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string es, index;
  for (int i = 0; i < 25; ++i) {
    size_t offset = es.size();
    es += std::string("\0\0\0\1\x67\x4D\x40\x1E", 8);
    es += std::string("\0\0\0\1\x68\xEE\x3C\x80", 8);
    es += std::string("\0\0\0\1\x65", 5) + std::string(23500, static_cast<char>(0x11 + i));
    index += std::to_string(offset) + " " + std::to_string(es.size() - offset) + " " + std::to_string(i * 3600) + " " +
             std::to_string(i * 3600) + "\n";
  }
  std::ofstream(dir / "clip.h264", std::ios::binary) << es;
  std::ofstream(dir / "clip.index") << index;
  std::ofstream(dir / "clip.ulaw", std::ios::binary) << std::string(8000, '\xFF');
  return dir.string();
}

void BM_Stalled(benchmark::State& state) {
  RaiseFileLimit();
  const int n = static_cast<int>(state.range(0));
  democam::Options o;
  const std::string clips = WriteSyntheticClip();
  o.clip_dir = clips;
  o.max_queued_bytes = static_cast<size_t>(state.range(1));
  o.send_buffer = 64 * 1024;
  democam::Server cam(o);
  if (auto err = cam.Listen(); err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  cam.RunInBackground(2);
  std::vector<int> fds;
  for (auto _ : state) {
    const double rss0 = ResidentMB();
    for (int i = 0; i < n; ++i) {
      int fd = Play(cam, 2, 16 * 1024);
      if (fd < 0) {
        state.SkipWithError("a session did not start");
        break;
      }
      fds.push_back(fd);
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    state.counters["rss_mb_per_stream"] = (ResidentMB() - rss0) / n;
    state.counters["dropped_per_s_per_stream"] = static_cast<double>(cam.drops().frames) / secs / n;
  }
  for (int fd : fds) close(fd);
  cam.Stop();
  std::filesystem::remove_all(clips);
}

BENCHMARK(BM_Stalled)
    ->ArgNames({"streams", "max_queued"})
    ->Args({100, 1 << 20})
    ->Args({100, 2 << 20})
    ->Args({1000, 1 << 20})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
