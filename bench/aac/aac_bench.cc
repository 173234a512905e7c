// Cost of converting G.711 audio to AAC, per call.
//
// Run:  build/bench/aac_bench
//
// A camera sends 8 kHz audio as 50 packets of 160 samples per second; each
// packet is taken out of RTP and converted on its own. core_pct_100_cams is
// the share of one core, in percent, that 100 cameras take when their audio
// reaches the conversion in batches of the benchmark's size
// (100 * 8000 / samples calls per second). Figures: bench/README-aac.md.

#include <benchmark/benchmark.h>
#include <time.h>
#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "pkg/converter/pcm_to_aac.h"
#include "platform/g711/depacketizer.h"

namespace {

// A 1 kHz tone as mu-law codes: what a camera's microphone would carry,
// so the encoder has real work (silence encodes faster).
std::vector<uint8_t> Tone(size_t samples) {
  std::vector<uint8_t> codes(samples);
  for (size_t i = 0; i < samples; ++i) {
    // mu-law encoder of the test signal (ITU-T G.711, with the 0x84 bias)
    double x = 8000 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 8000);
    int v = static_cast<int>(x);
    int sign = v < 0 ? 0x80 : 0x00;
    int magnitude = std::min(std::abs(v), 32635) + 0x84;
    int segment = 7;
    while (segment > 0 && !(magnitude & (0x4000 >> (7 - segment)))) --segment;
    int step = (magnitude >> (segment + 3)) & 0x0F;
    codes[i] = static_cast<uint8_t>(~(sign | (segment << 4) | step));
  }
  return codes;
}

double ThreadCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Measures the CPU time of the benchmark loop itself: runs body once per
// iteration, then sets core_pct_100_cams from the CPU time per call.
template <typename Body>
void RunAndSetCoreShare(benchmark::State& state, size_t samples, Body body) {
  const double start = ThreadCPUSeconds();
  for (auto _ : state) body();
  const double per_call = (ThreadCPUSeconds() - start) / static_cast<double>(state.iterations());
  const double calls_per_second = 100.0 * 8000.0 / static_cast<double>(samples);
  state.counters["core_pct_100_cams"] = per_call * calls_per_second * 100.0;
}

void BM_ConvertG711ToAAC(benchmark::State& state) {
  const size_t samples = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> codes = Tone(samples);
  RunAndSetCoreShare(state, samples, [&] {
    auto result = converter::ConvertG711ToAAC(codes, true);
    benchmark::DoNotOptimize(result);
  });
}
BENCHMARK(BM_ConvertG711ToAAC)->Arg(160)->Arg(1024)->Arg(8000);

// The whole audio path of one 20 ms packet after RTP: depacketize, convert.
void BM_PacketToAAC(benchmark::State& state) {
  const std::vector<uint8_t> payload = Tone(160);
  const g711::Depacketizer dec(1);
  RunAndSetCoreShare(state, 160, [&] {
    auto [samples, err] = dec.Decode(payload);
    auto result = converter::ConvertG711ToAAC(samples, true);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(result);
  });
}
BENCHMARK(BM_PacketToAAC);

// What a 20 ms packet would cost if it created and released an encoder as
// longer batches do: the work that a batch below one frame skips.
void BM_EncoderCreateRelease(benchmark::State& state) {
  VO_AUDIO_CODECAPI api{};
  voGetAACEncAPI(&api);
  VO_MEM_OPERATOR memory = {cmnMemAlloc, cmnMemFree, cmnMemSet, cmnMemCopy, cmnMemCheck, cmnMemCompare, cmnMemMove};
  VO_CODEC_INIT_USERDATA user_data{};
  user_data.memflag = VO_IMF_USERMEMOPERATOR;
  user_data.memData = &memory;
  AACENC_PARAM param{8000, 64000, 1, 1};
  RunAndSetCoreShare(state, 160, [&] {
    VO_HANDLE handle = nullptr;
    if (api.Init(&handle, VO_AUDIO_CodingAAC, &user_data) != VO_ERR_NONE) return;
    api.SetParam(handle, VO_PID_AAC_ENCPARAM, &param);
    api.Uninit(handle);
  });
}
BENCHMARK(BM_EncoderCreateRelease);

}  // namespace

BENCHMARK_MAIN();
