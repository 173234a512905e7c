// kestrelvault-writer: records every camera of the camera list under -dir.
//
// The process never ends by itself: it records until the first fatal
// failure of any camera, or until a signal from outside. Any camera's fatal
// failure ends the whole process (status 2, or 1 for a refused PLAY), so it
// runs under a supervisor that starts it again.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/procRTSP/cut_uri.h"
#include "internal/procRTSP/proc_rtsp.h"
#include "platform/base/clock.h"
#include "platform/base/duration.h"
#include "platform/base/fatal.h"
#include "platform/base/flags.h"
#include "platform/base/log.h"
#include "platform/diag/crash.h"
#include "platform/diag/listener.h"
#include "platform/files/writers.h"
#include "platform/metrics/metrics.h"
#include "platform/rtsp/client.h"
#include "platform/url/url.h"
#include "platform/watchdog/watchdog.h"

namespace {

// SIGINT and SIGTERM are taken by a thread of their own: the open segments
// of every camera are written out first, then the process ends with the
// status the signal would have given.
void BlockStopSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, set, nullptr);
}

void WatchStopSignals(sigset_t set) {
  std::thread([set] {
    pthread_setname_np(pthread_self(), "signals");
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (base::ClaimExit()) base::RunExitHooks();
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
  }).detach();
}

// Every camera id must name a directory of its own: two URLs with the
// same id would record into one directory under the same segment names.
base::Error CheckCameraIDs(const std::string& dir, const config::CamerasYAML& cameras) {
  std::vector<config::CameraID> ids;
  for (const auto& [name, uri] : cameras) ids.push_back({name, procRTSP::CutURI(uri)});
  return config::CheckCameraIDs(dir, ids);
}

// The diagnostics listener's port: 6060, or KESTRELVAULT_DIAGNOSTICS_PORT
// when it is set, so that several recorders on one machine (one per group
// of cameras) each have one of their own. A value that is no port number is
// logged and leaves the recorder without diagnostics, as a port that is
// taken does: recording never waits on them.
int DiagnosticsPort() {
  const char* value = std::getenv("KESTRELVAULT_DIAGNOSTICS_PORT");
  if (value == nullptr || *value == '\0') return 6060;
  const char* end = value + std::strlen(value);
  int port = 0;
  auto [stop, ec] = std::from_chars(value, end, port);
  if (ec == std::errc() && stop == end && port >= 1 && port <= 65535) return port;
  base::Logf("KESTRELVAULT_DIAGNOSTICS_PORT=\"{}\" is not a port number (1 to 65535): no diagnostics listener\n",
             value);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  diag::InstallCrashReport();
  base::InstallTestClockFromEnvironment();
  sigset_t stop_signals;
  BlockStopSignals(&stop_signals);
  WatchStopSignals(stop_signals);

  std::vector<std::string> cmdline(argv, argv + argc);
  // Serves from the start, also while the camera list is read or when it
  // cannot be; a failure to listen is logged and recording goes on.
  std::unique_ptr<diag::Listener> listener;
  if (int port = DiagnosticsPort()) listener = diag::StartListener(port, cmdline);
  // A listener that could not listen has logged why and ended its thread.
  if (listener && listener->Port() == 0) listener.reset();

  std::string dir;
  base::FlagSet flags(argc > 0 ? argv[0] : "kestrelvault-writer");
  flags.String("dir", &dir, "directory");
  auto parsed = flags.Parse(std::vector<std::string>(cmdline.begin() + std::min(argc, 1), cmdline.end()), std::cerr);
  if (parsed.outcome != base::FlagSet::Outcome::kOk) {
    std::cerr.flush();
    _exit(parsed.ExitStatus());
  }

  auto [cameras, err] = config::ParseCamerasYAML(dir);
  if (err) base::Fatal(err);
  if (auto id_err = CheckCameraIDs(dir, cameras)) base::Fatal(id_err);
  metrics::SetCamerasConfigured(cameras.size());

  // A camera's burst that the receive buffer cannot hold is video lost on
  // our side; one line for the process, as every UDP port asks the same.
  const int udp_buffer = rtsp::ClientSettings{}.udp_read_buffer_size;
  if (const int granted = rtsp::GrantedUdpReceiveBuffer(udp_buffer); granted < udp_buffer) {
    base::Logf(
        "UDP receive buffer: {} bytes asked for each port, {} granted; a camera's burst over UDP may be lost "
        "(raise net.core.rmem_max to {})",
        udp_buffer, granted, udp_buffer);
  }

  // One io_context per thread, the cameras dealt out over them in turn: a
  // camera's packets, timers and writes are then handled by one thread
  // without handing work between threads, which costs more per packet than
  // the packet itself. A thread per kCamerasPerThread cameras, at most one
  // per core: a thread that serves many sockets finds several of them ready
  // at each wake-up, so fewer threads cost less per packet, and one thread
  // keeps up with a few hundred cameras of several Mbit/s (1000 cameras of
  // 1 Mbit/s over TCP: 0.94 ms/s per stream on 8 threads, 1.35 on 15).
  constexpr size_t kCamerasPerThread = 128;
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::clamp<size_t>((cameras.size() + kCamerasPerThread - 1) / kCamerasPerThread, 1, cores);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (size_t i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    work.push_back(asio::make_work_guard(*contexts.back()));
  }

  // The playlist generators run on two threads of their own, each with its
  // own io_context as the cameras' threads have, the generators dealt out
  // over them: what a generator allocates is then freed on the thread that
  // allocated it, and the allocator's per-thread caches stay level.
  constexpr int kPlaylistThreads = 2;
  std::vector<std::unique_ptr<asio::io_context>> playlist_contexts;
  std::vector<asio::any_io_executor> playlist_executors;
  for (int i = 0; i < kPlaylistThreads; ++i) {
    playlist_contexts.push_back(std::make_unique<asio::io_context>(1));
    work.push_back(asio::make_work_guard(*playlist_contexts.back()));
    playlist_executors.push_back(playlist_contexts.back()->get_executor());
  }
  procRTSP::SetPlaylistExecutors(std::move(playlist_executors));

  // The segment files' open, write and close calls are made by writer
  // threads, never by the threads above: a call that the disk holds up
  // then stops no other camera, and one that has not returned after 30 s
  // ends the process. On the way out, the segments that the cameras handed
  // over are written out for a few seconds at most.
  // Never destroyed: the process ends through _exit.
  auto* writers = new files::Writers();
  procRTSP::SetSegmentWriters(writers);
  base::AddExitHook(base::ExitStep::kSegmentFiles,
                    [writers] { (void)writers->Drain(std::chrono::steady_clock::now() + std::chrono::seconds(3)); });
  std::vector<std::thread> pool;
  for (auto& context : playlist_contexts) {
    pool.emplace_back([io = context.get()] {
      pthread_setname_np(pthread_self(), "playlists");
      io->run();
    });
  }

  size_t next = 0;
  for (const auto& [name, uri] : cameras) {
    base::Logf("start recording on camera: {}\n", url::RedactText(uri));
    asio::io_context& io = *contexts[next++ % contexts.size()];
    // The id of a URL that does not parse may hold its password, and one
    // cut from a query its credentials.
    std::string camera = url::RedactQuery(url::RedactText(procRTSP::CutURI(uri)));
    asio::co_spawn(io, procRTSP::ProcRTSP(dir, 1, uri),
                   [camera = std::move(camera)](std::exception_ptr e, base::Error session_err) {
                     if (e) base::CameraFatal(camera, base::ExceptionError(e));
                     base::CameraFatal(camera, session_err);
                   });
  }

  // Under systemd's watchdog, pings only while every camera and playlist
  // thread turns its loop and no writer thread's call has stalled.
  for (size_t i = 0; i < contexts.size(); ++i)
    watchdog::WatchLoop(*contexts[i], i == 0 ? "main" : "io-" + std::to_string(i));
  for (size_t i = 0; i < playlist_contexts.size(); ++i) {
    watchdog::WatchLoop(*playlist_contexts[i], "playlists-" + std::to_string(i));
  }
  watchdog::AddCheck([writers]() -> std::string {
    const auto longest = writers->LongestCall();
    if (longest < writers->options().stall_after) return "";
    return "a writer thread's file call has run for " +
           base::DurationString(std::chrono::duration_cast<std::chrono::seconds>(longest));
  });
  watchdog::StartHeartbeat();
  watchdog::NotifyReady();

  for (size_t i = 1; i < threads; ++i) {
    pool.emplace_back([i, io = contexts[i].get()] {
      pthread_setname_np(pthread_self(), ("io-" + std::to_string(i)).c_str());
      io->run();
    });
  }
  contexts[0]->run();
  for (auto& t : pool) t.join();
  return 0;
}
