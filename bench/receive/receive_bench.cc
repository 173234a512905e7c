// The receive path of one H.264 stream, per packet: RTP parse, SSRC check
// and statistics, reorder window, packet timestamp, depacketizer, up to the
// finished access unit. System calls aside, this is what a receive loop
// does for every datagram.
//
// Run:  build/bench/receive_bench
//
// items_per_second is packets per second on one core. allocs_per_packet
// counts calls of operator new in the timed loop, once the buffers have
// grown (operator new is replaced in this file). Figures:
// bench/README-receive.md.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "bench/support/allocations.h"
#include "platform/h264/rtp_depacketizer.h"
#include "platform/rtp/packet.h"
#include "platform/rtp/reception.h"
#include "platform/rtp/timing.h"

namespace {

constexpr uint32_t kSSRC = 0x4B565131;
constexpr int kFrames = 250;  // 10 s at 25 frames per second
constexpr int kGOP = 25;      // an IDR picture, with SPS and PPS in a STAP-A, every second

struct Stream {
  std::vector<h264::Bytes> datagrams;  // sequence numbers and timestamps rewritten per lap
  std::vector<uint32_t> frame_of;      // frame index of each datagram
};

// A camera's stream: frames of frame_bytes (IDR pictures 4x as large) cut
// into FU-A fragments of at most max_payload bytes, marker on the last
// packet of each frame.
Stream MakeStream(size_t frame_bytes, size_t max_payload) {
  Stream s;
  auto add = [&](h264::Bytes payload, bool marker, uint32_t frame) {
    rtp::Packet p;
    p.payload_type = 96;
    p.marker = marker;
    p.ssrc = kSSRC;
    p.payload = payload;
    s.datagrams.push_back(p.Build());
    s.frame_of.push_back(frame);
  };
  for (uint32_t f = 0; f < kFrames; ++f) {
    const bool idr = f % kGOP == 0;
    if (idr) add({0x18, 0x00, 0x04, 0x67, 0x42, 0x00, 0x1F, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80}, false, f);
    const size_t size = idr ? 4 * frame_bytes : frame_bytes;
    const uint8_t header = idr ? 0x65 : 0x41;
    h264::Bytes unit(size, 0x5A);
    unit[0] = header;
    if (size <= max_payload) {
      add(unit, true, f);
      continue;
    }
    const size_t chunk = max_payload - 2;
    for (size_t off = 1; off < size; off += chunk) {
      const size_t take = std::min(chunk, size - off);
      const bool start = off == 1;
      const bool end = off + take == size;
      h264::Bytes fu;
      fu.reserve(take + 2);
      fu.push_back(static_cast<uint8_t>((header & 0xE0) | 28));
      fu.push_back(static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (header & 0x1F)));
      fu.insert(fu.end(), unit.begin() + static_cast<long>(off), unit.begin() + static_cast<long>(off + take));
      add(fu, end, f);
    }
  }
  return s;
}

void Stamp(h264::Bytes& d, uint16_t seq, uint32_t ts) {
  d[2] = static_cast<uint8_t>(seq >> 8);
  d[3] = static_cast<uint8_t>(seq);
  d[4] = static_cast<uint8_t>(ts >> 24);
  d[5] = static_cast<uint8_t>(ts >> 16);
  d[6] = static_cast<uint8_t>(ts >> 8);
  d[7] = static_cast<uint8_t>(ts);
}

// Arguments: frame bytes, largest payload, swap every n-th pair of packets
// (0: none).
void BM_ReceivePath(benchmark::State& state) {
  const size_t frame_bytes = static_cast<size_t>(state.range(0));
  const size_t max_payload = static_cast<size_t>(state.range(1));
  const int swap_every = static_cast<int>(state.range(2));
  Stream stream = MakeStream(frame_bytes, max_payload);
  const size_t n = stream.datagrams.size();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  if (swap_every > 0) {
    for (size_t i = 0; i + 1 < n; i += static_cast<size_t>(swap_every)) std::swap(order[i], order[i + 1]);
  }

  rtp::Reception reception(rtp::Transport::kUDP, 90000);
  rtp::TimeBase time_base;
  const size_t video = time_base.AddFormat(90000, rtp::TimingStart::kH264);
  auto decoder = h264::RTPDecoder::Create(1).decoder;
  uint64_t units = 0, bytes = 0, errors = 0, wrong = 0;
  auto handler = [&](const rtp::Packet& p, rtp::Time arrival) {
    auto pts = time_base.Timestamp(video, p, arrival);
    if (!pts) return;
    auto [au, err] = decoder->Decode(p);
    if (err) {
      errors += !base::Is(err, h264::kErrNeedMorePackets);
      return;
    }
    units += au.size();
    for (h264::NalView u : au) bytes += u.size();
    benchmark::DoNotOptimize(*pts);
  };

  uint32_t lap = 0;
  rtp::Time now{std::chrono::seconds(1)};
  auto run_lap = [&] {
    const uint16_t seq0 = static_cast<uint16_t>(60000 + lap * n);
    const uint32_t ts0 = 1234 + lap * kFrames * 3600u;
    for (size_t i : order) {
      h264::Bytes& d = stream.datagrams[i];
      Stamp(d, static_cast<uint16_t>(seq0 + i), ts0 + stream.frame_of[i] * 3600u);
      now += std::chrono::microseconds(100);
      auto [packet, err] = rtp::Parse(d);
      if (err) {
        ++errors;
        continue;
      }
      auto r = reception.Push(packet, now, handler);
      wrong += r.wrong_ssrc;
    }
    ++lap;
  };
  // Warm-up: every buffer grows to its size, and every slot of the window
  // holds a packet once (a lap is not a multiple of 64 packets, so each
  // lap's swaps land in other slots).
  for (int i = 0; i < 40; ++i) run_lap();

  const uint64_t allocations_before = benchsupport::Allocations();
  uint64_t packets = 0;
  for (auto _ : state) {
    run_lap();
    packets += n;
  }
  const uint64_t allocations = benchsupport::Allocations() - allocations_before;

  if (errors || wrong) state.SkipWithError("the stream did not decode cleanly");
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / static_cast<double>(packets);
  state.counters["payload_bytes_per_packet"] = static_cast<double>(bytes) / static_cast<double>(packets + 40 * n);
  state.counters["packets_per_lap"] = static_cast<double>(n);
  benchmark::DoNotOptimize(units);
}

// 4 Mbit/s at 25 frames per second (20 kB frames) in 1400-byte payloads,
// the usual UDP stream; the same with every 8th pair swapped on the way;
// small 3 kB frames in 200-byte payloads, where the per-packet work
// dominates the copying.
BENCHMARK(BM_ReceivePath)
    ->ArgNames({"frame", "payload", "swap"})
    ->Args({20000, 1400, 0})
    ->Args({20000, 1400, 8})
    ->Args({3000, 200, 0})
    ->Args({3000, 200, 8});

}  // namespace

BENCHMARK_MAIN();
