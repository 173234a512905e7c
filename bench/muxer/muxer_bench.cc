// WriteH264 on a 4 Mbit/s, 25 fps stream: bytes of access units per second
// on one core and heap allocations per access unit in steady state.
// How to run and the figures measured: bench/README-muxer.md.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "bench/support/allocations.h"
#include "pkg/converter/mpegts_muxer.h"
#include "platform/mpegts/buffered_writer.h"
#include "platform/mpegts/writer.h"

// Every allocation of the process is counted. GCC takes the malloc inside
// a replaced operator new for a mismatch with the free in its delete.
namespace {

using Bytes = std::vector<uint8_t>;

class BitWriter {
 public:
  void U(int bits, uint64_t value) {
    for (int i = bits - 1; i >= 0; --i) Bit((value >> i) & 1);
  }
  void UE(uint64_t value) {
    uint64_t code = value + 1;
    int len = 0;
    while ((code >> len) > 1) ++len;
    U(len, 0);
    U(len + 1, code);
  }
  Bytes Finish(uint8_t header) {
    Bit(1);
    while (bits_ % 8 != 0) Bit(0);
    Bytes out(1 + rbsp_.size());
    out[0] = header;
    std::copy(rbsp_.begin(), rbsp_.end(), out.begin() + 1);
    return out;
  }

 private:
  void Bit(int bit) {
    if (bits_ % 8 == 0) rbsp_.push_back(0);
    if (bit) rbsp_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
  Bytes rbsp_;
  int bits_ = 0;
};

// A 1280x720 Main profile SPS with POC type 0, 8-bit frame_num and POC lsb.
Bytes MakeSPS() {
  BitWriter w;
  w.U(8, 77);
  w.U(8, 0);
  w.U(8, 31);
  w.UE(0);
  w.UE(4);  // log2_max_frame_num_minus4
  w.UE(0);  // pic_order_cnt_type
  w.UE(4);  // log2_max_pic_order_cnt_lsb_minus4
  w.UE(1);
  w.U(1, 0);
  w.UE(79);  // 80 macroblocks wide
  w.UE(44);  // 45 high
  w.U(1, 1);
  w.U(1, 1);
  w.U(1, 0);
  w.U(1, 0);
  return w.Finish(0x67);
}

Bytes MakePPS() {
  BitWriter w;
  for (int i = 0; i < 2; ++i) w.UE(0);
  w.U(2, 0);
  for (int i = 0; i < 3; ++i) w.UE(0);
  w.U(3, 0);
  for (int i = 0; i < 3; ++i) w.UE(0);
  w.U(3, 4);
  return w.Finish(0x68);
}

Bytes MakeSlice(bool idr, uint32_t frame_num, size_t size) {
  BitWriter w;
  w.UE(0);
  w.UE(idr ? 7 : 5);
  w.UE(0);
  w.U(8, frame_num & 0xFF);
  if (idr) w.UE(0);
  w.U(8, (2 * frame_num) & 0xFF);
  while (size-- > 0) w.U(8, 0x5A ^ (size & 0x3F));
  return w.Finish(idr ? 0x65 : 0x41);
}

// One GOP of two seconds at 25 fps and 4 Mbit/s (20000 bytes per frame on
// average): an IDR of 80 kB after SEI, SPS and PPS, then 49 P frames.
struct Stream {
  Stream() {
    sps = MakeSPS();
    pps = MakePPS();
    sei = {0x06, 0x05, 0x10, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x80};
    const size_t p_size = (50 * 20000 - 80000) / 49;
    for (uint32_t n = 0; n < 50; ++n) slices.push_back(MakeSlice(n == 0, n, n == 0 ? 80000 : p_size));
    for (uint32_t n = 0; n < 50; ++n) {
      std::vector<h264::NalView> au;
      au.push_back(aud);
      if (n == 0) {
        au.push_back(sei);
        au.push_back(sps);
        au.push_back(pps);
      }
      au.push_back(slices[n]);
      size_t bytes = 0;
      for (auto u : au) bytes += u.size();
      sizes.push_back(bytes);
      units.push_back(std::move(au));
    }
  }
  Bytes aud = {0x09, 0xF0};
  Bytes sps, pps, sei;
  std::vector<Bytes> slices;
  std::vector<std::vector<h264::NalView>> units;
  std::vector<size_t> sizes;
};

const Stream& TheStream() {
  static const Stream stream;
  return stream;
}

class Discard final : public mpegts::Output {
 public:
  base::Error WriteOut(h264::ByteView data) override {
    benchmark::DoNotOptimize(data.data());
    return {};
  }
};

// The whole muxer: filtering, parameter sets, DTS estimation, TS writer
// and buffer, with the file on /dev/null.
void BM_WriteH264(benchmark::State& state) {
  const Stream& s = TheStream();
  sdp::H264Format format;
  converter::MpegtsMuxer m;
  m.H264Format = &format;
  m.FileName = "/dev/null";
  {
    std::lock_guard lock(m.mutex());
    if (auto err = m.Initialize(); err) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
  int64_t pts = 0;
  size_t n = 0;
  for (int warm = 0; warm < 100; ++warm, ++n) (void)m.WriteH264(s.units[n % 50], pts += 3600);
  uint64_t bytes = 0;
  uint64_t allocations_before = benchsupport::Allocations();
  for (auto _ : state) {
    base::Error err = m.WriteH264(s.units[n % 50], pts += 3600);
    if (err) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    bytes += s.sizes[n % 50];
    ++n;
  }
  uint64_t allocations = benchsupport::Allocations() - allocations_before;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["allocs_per_au"] = benchmark::Counter(static_cast<double>(allocations) / state.iterations());
  std::lock_guard lock(m.mutex());
  m.Close();
}
BENCHMARK(BM_WriteH264);

// The TS writer alone into a buffer whose output discards.
void BM_TsWriter(benchmark::State& state) {
  const Stream& s = TheStream();
  Discard out;
  mpegts::BufferedWriter buffer(&out);
  mpegts::Track tracks[1];
  mpegts::Writer writer(&buffer, tracks);
  // What the muxer hands on: SPS and PPS in front of the IDR, no delimiter.
  std::vector<std::vector<h264::NalView>> lists;
  for (size_t i = 0; i < 50; ++i) {
    std::vector<h264::NalView> list;
    for (auto u : s.units[i]) {
      if (u[0] != 0x09) list.push_back(u);
    }
    lists.push_back(std::move(list));
  }
  int64_t pts = 0;
  size_t n = 0;
  // The first access unit builds the program map; steady state follows.
  for (; n < 100; ++n) {
    pts += 3600;
    (void)writer.WriteH264(writer.tracks()[0], pts, pts, lists[n % 50]);
  }
  uint64_t bytes = 0;
  uint64_t allocations_before = benchsupport::Allocations();
  for (auto _ : state) {
    pts += 3600;
    (void)writer.WriteH264(writer.tracks()[0], pts, pts, lists[n % 50]);
    bytes += s.sizes[n % 50];
    ++n;
  }
  uint64_t allocations = benchsupport::Allocations() - allocations_before;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["allocs_per_au"] = benchmark::Counter(static_cast<double>(allocations) / state.iterations());
}
BENCHMARK(BM_TsWriter);

}  // namespace

BENCHMARK_MAIN();
