// What diagnostics cost the recording: recording-like work with and without
// a CPU profile or a trace running, and the price of each hook on the hot
// path. How to run and the figures measured: bench/README-diag.md.

#include <benchmark/benchmark.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/allocations.h"
#include "platform/diag/lock_stats.h"
#include "platform/diag/tasks.h"
#include "platform/diag/trace.h"
#include "platform/metrics/metrics.h"

namespace {

// One camera's share of the work of a 4 Mbit/s, 25 fps stream: 20 kB
// access units arriving as 1400-byte RTP payloads, put together into the
// access unit, then cut into 188-byte TS packets under the camera's lock
// and gathered into a 4096-byte buffer. It stands in for the real packet
// road (socket -> access unit -> TS buffer, two copies per byte).
constexpr size_t kAccessUnit = 20000;
constexpr size_t kPayload = 1400;
constexpr size_t kTsPayload = 184;

enum Mode { kPlain, kHooks, kCpuProfile, kTrace };

struct Camera {
  std::mutex mu;
  diag::LockSite* site;
  uint32_t track;
  std::array<uint8_t, kPayload> packet{};
  std::vector<uint8_t> au = std::vector<uint8_t>(kAccessUnit);
  std::array<uint8_t, 4096> buffer{};
  size_t fill = 0;
  uint8_t cc = 0;
  uint64_t sink = 0;
};

void Flush(Camera& cam) {
  // Stands for the write(2) of a full buffer: touch it so it is not elided.
  cam.sink += cam.buffer[0] + cam.buffer[cam.fill - 1];
  cam.fill = 0;
}

void WriteTs(Camera& cam, const uint8_t* data, size_t size) {
  for (size_t off = 0; off < size; off += kTsPayload) {
    if (cam.fill + 188 > cam.buffer.size()) Flush(cam);
    uint8_t* ts = cam.buffer.data() + cam.fill;
    ts[0] = 0x47;
    ts[1] = off == 0 ? 0x41 : 0x01;
    ts[2] = 0x00;
    ts[3] = static_cast<uint8_t>(0x10 | (cam.cc++ & 0x0f));
    size_t n = std::min(kTsPayload, size - off);
    std::memcpy(ts + 4, data + off, n);
    if (n < kTsPayload) std::memset(ts + 4 + n, 0xff, kTsPayload - n);
    cam.fill += 188;
  }
}

template <bool kHooked>
void RecordAccessUnit(Camera& cam, int64_t pts) {
  size_t have = 0;
  while (have < kAccessUnit) {
    size_t n = std::min(kPayload, kAccessUnit - have);
    cam.packet[0] = static_cast<uint8_t>(pts + static_cast<int64_t>(have));
    if constexpr (kHooked) diag::Trace::Instant(cam.track, diag::kTracePacket, {"media", 0}, {"bytes", int64_t(n)});
    std::memcpy(cam.au.data() + have, cam.packet.data(), n);
    have += n;
  }
  if constexpr (kHooked) {
    diag::TimedLock lock(cam.mu, *cam.site);
    WriteTs(cam, cam.au.data(), cam.au.size());
    diag::Trace::Instant(cam.track, diag::kTraceAccessUnit, {"pts", pts}, {"bytes", int64_t(kAccessUnit)});
  } else {
    std::lock_guard lock(cam.mu);
    WriteTs(cam, cam.au.data(), cam.au.size());
  }
}

std::string g_profile_path;

void StartDiagnostics(const benchmark::State& state) {
  switch (state.range(0)) {
    case kCpuProfile:
      g_profile_path = "/tmp/kestrelvault-bench-" + std::to_string(getpid()) + ".prof";
      ProfilerStart(g_profile_path.c_str());
      break;
    case kTrace:
      diag::Trace::Begin();
      break;
  }
}

void StopDiagnostics(const benchmark::State& state) {
  switch (state.range(0)) {
    case kCpuProfile:
      ProfilerStop();
      unlink(g_profile_path.c_str());
      break;
    case kTrace:
      diag::Trace::End();
      break;
  }
}

// Access units of one camera per thread; each thread is its own camera.
void BM_Recording(benchmark::State& state) {
  Camera cam;
  std::string id = "cam" + std::to_string(state.thread_index());
  cam.site = &diag::LockStats::Site(id, "muxer");
  cam.track = diag::Trace::Track(id);
  int64_t pts = 0;
  for (auto _ : state) {
    if (state.range(0) == kPlain) {
      RecordAccessUnit<false>(cam, pts);
    } else {
      RecordAccessUnit<true>(cam, pts);
    }
    pts += 3600;
  }
  benchmark::DoNotOptimize(cam.sink);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAccessUnit));
  state.SetLabel(std::array{"plain", "hooks, nothing running", "CPU profile running", "trace running"}[state.range(0)]);
}
BENCHMARK(BM_Recording)
    ->DenseRange(kPlain, kCpuProfile)
    ->Setup(StartDiagnostics)
    ->Teardown(StopDiagnostics)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
// A trace stops collecting when its buffer is full; 16 events per access
// unit, so the run is cut to what the buffer holds for four cameras.
BENCHMARK(BM_Recording)
    ->Arg(kTrace)
    ->Setup(StartDiagnostics)
    ->Teardown(StopDiagnostics)
    ->Iterations(diag::Trace::kDefaultCapacity / 16 / 4 - 100)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

// The hooks one by one.
void BM_TraceInstantOff(benchmark::State& state) {
  uint32_t track = diag::Trace::Track("cam-hook");
  for (auto _ : state) diag::Trace::Instant(track, diag::kTracePacket, {"media", 0});
}
BENCHMARK(BM_TraceInstantOff);

void BM_TraceInstantOn(benchmark::State& state) {
  uint32_t track = diag::Trace::Track("cam-hook" + std::to_string(state.thread_index()));
  for (auto _ : state) diag::Trace::Instant(track, diag::kTracePacket, {"media", 0});
}
BENCHMARK(BM_TraceInstantOn)
    ->Arg(kTrace)
    ->Setup(StartDiagnostics)
    ->Teardown(StopDiagnostics)
    ->Iterations(diag::Trace::kDefaultCapacity / 4 - 100)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

void BM_LockGuard(benchmark::State& state) {
  std::mutex mu;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LockGuard);

void BM_TimedLockUncontended(benchmark::State& state) {
  std::mutex mu;
  diag::LockSite& site = diag::LockStats::Site("cam-hook", "muxer");
  for (auto _ : state) {
    diag::TimedLock lock(mu, site);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TimedLockUncontended);

void BM_TaskSetState(benchmark::State& state) {
  diag::Task task = diag::Tasks::Register("cam-hook", "rtsp reader");
  int i = 0;
  for (auto _ : state) task.SetState((i++ & 1) ? "reading" : "waiting");
}
BENCHMARK(BM_TaskSetState);

// The metrics' hooks on the packet path and in the muxer: a camera's
// video and audio receiving threads count into one block at once.
void BM_MetricsPacketReceived(benchmark::State& state) {
  metrics::CameraMetrics& cam = metrics::ForCamera("cam-hook");
  uint64_t before = benchsupport::Allocations();
  for (auto _ : state) cam.PacketReceived();
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(benchsupport::Allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MetricsPacketReceived)->Threads(1)->Threads(2)->UseRealTime();

void BM_MetricsAccessUnitWritten(benchmark::State& state) {
  metrics::CameraMetrics& cam = metrics::ForCamera("cam-hook");
  for (auto _ : state) cam.AccessUnitWritten(20304);
}
BENCHMARK(BM_MetricsAccessUnitWritten);

// A scrape of /metrics: the whole text for this many cameras.
void BM_MetricsExposition(benchmark::State& state) {
  for (int64_t i = 0; i < state.range(0); ++i) {
    metrics::CameraMetrics& cam = metrics::ForCamera("cam-scrape-" + std::to_string(i));
    cam.PacketReceived();
    for (const char* method : {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "GET_PARAMETER"})
      cam.RequestAnswered(method, 200);
  }
  size_t bytes = 0;
  for (auto _ : state) bytes = metrics::Exposition().size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsExposition)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
