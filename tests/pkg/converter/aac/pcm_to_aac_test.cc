#include "pkg/converter/pcm_to_aac.h"

#include <gtest/gtest.h>
#include <vo-aacenc/voAAC.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace converter {
namespace {

using h264::Bytes;
using h264::ByteView;
using testsupport::ShellQuote;

// The frames of an ADTS stream (ISO/IEC 14496-3, 1.A.2), checked one by
// one: each header says AAC-LC, 8000 Hz, one channel, no CRC and one raw
// data block, and its frame length reaches exactly to the next sync word.
// Returns the number of frames, or -1 after reporting what is wrong.
int CountADTSFrames(ByteView aac) {
  int frames = 0;
  size_t pos = 0;
  while (pos < aac.size()) {
    if (aac.size() - pos < 7) {
      ADD_FAILURE() << "truncated header at " << pos;
      return -1;
    }
    const uint8_t* h = aac.data() + pos;
    // syncword(12) ID(1) layer(2) protection_absent(1)
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0 || (h[1] & 0x01) != 1) {
      ADD_FAILURE() << "no sync word, or a CRC, at " << pos;
      return -1;
    }
    // profile(2) sampling_frequency_index(4) private(1) channel_configuration(3)
    const int profile = h[2] >> 6;
    const int frequency_index = (h[2] >> 2) & 0x0F;
    const int channels = ((h[2] & 0x01) << 2) | (h[3] >> 6);
    EXPECT_EQ(profile, 1) << "AAC-LC";
    EXPECT_EQ(frequency_index, 11) << "8000 Hz";
    EXPECT_EQ(channels, 1);
    // ... frame_length(13) buffer_fullness(11) number_of_raw_data_blocks(2)
    const size_t length = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
    EXPECT_EQ(h[6] & 0x03, 0) << "one raw data block";
    if (length <= 7 || length > aac.size() - pos) {
      ADD_FAILURE() << "frame length " << length << " at " << pos << " of " << aac.size();
      return -1;
    }
    pos += length;
    ++frames;
  }
  return frames;
}

// What the encoder was asked to do, recorded by a function table that
// hands every call on to the library's own and can make one of them fail.
struct Seam {
  VO_AUDIO_CODECAPI library{};
  std::vector<std::string> calls;
  int live_encoders = 0;
  int inits = 0;

  // Which operation fails, at its how-manieth call (1 = first), and how.
  enum class Op { kNone, kInit, kSetParam, kSetInput, kFetch } fail_op = Op::kNone;
  int fail_at = 1;
  VO_U32 fail_code = 0;
  int counts[5] = {};

  bool Fails(Op op) { return op == fail_op && ++counts[static_cast<int>(op)] == fail_at; }
};
Seam seam;

std::string Hex(VO_U32 v) {
  char text[16];
  std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(v));
  return text;
}

VO_U32 VO_API SeamInit(VO_HANDLE* handle, VO_AUDIO_CODINGTYPE type, VO_CODEC_INIT_USERDATA* user_data) {
  seam.calls.push_back("init type " + std::to_string(type) + " memflag " + std::to_string(user_data->memflag) +
                       (user_data->memData ? " operator" : " no operator"));
  ++seam.inits;
  if (seam.Fails(Seam::Op::kInit)) return seam.fail_code;
  VO_U32 rc = seam.library.Init(handle, type, user_data);
  if (rc == VO_ERR_NONE) ++seam.live_encoders;
  return rc;
}

VO_U32 VO_API SeamSetParam(VO_HANDLE handle, VO_S32 id, VO_PTR data) {
  const auto* p = static_cast<const AACENC_PARAM*>(data);
  seam.calls.push_back("param " + Hex(id) + " rate " + std::to_string(p->sampleRate) + " bitrate " +
                       std::to_string(p->bitRate) + " channels " + std::to_string(p->nChannels) + " adts " +
                       std::to_string(p->adtsUsed));
  if (seam.Fails(Seam::Op::kSetParam)) return seam.fail_code;
  return seam.library.SetParam(handle, id, data);
}

VO_U32 VO_API SeamSetInputData(VO_HANDLE handle, VO_CODECBUFFER* input) {
  seam.calls.push_back("input " + std::to_string(input->Length));
  if (seam.Fails(Seam::Op::kSetInput)) return seam.fail_code;
  return seam.library.SetInputData(handle, input);
}

VO_U32 VO_API SeamGetOutputData(VO_HANDLE handle, VO_CODECBUFFER* output, VO_AUDIO_OUTPUTINFO* info) {
  std::string call = "fetch into " + std::to_string(output->Length);
  VO_U32 rc = seam.Fails(Seam::Op::kFetch) ? seam.fail_code : seam.library.GetOutputData(handle, output, info);
  seam.calls.push_back(call + " -> " + Hex(rc));
  return rc;
}

VO_U32 VO_API SeamUninit(VO_HANDLE handle) {
  seam.calls.push_back("uninit");
  --seam.live_encoders;
  return seam.library.Uninit(handle);
}

VO_U32 VO_API SeamGetParam(VO_HANDLE handle, VO_S32 id, VO_PTR data) { return seam.library.GetParam(handle, id, data); }

const VO_AUDIO_CODECAPI kSeamAPI = {SeamInit,     SeamSetInputData, SeamGetOutputData,
                                    SeamSetParam, SeamGetParam,     SeamUninit};

class ConvertG711ToAACTest : public testing::Test {
 protected:
  void SetUp() override {
    seam = Seam();
    ASSERT_EQ(voGetAACEncAPI(&seam.library), 0);
    SetAACEncoderAPIForTesting(&kSeamAPI);
  }
  void TearDown() override {
    SetAACEncoderAPIForTesting(nullptr);
    EXPECT_EQ(seam.live_encoders, 0) << "every encoder created is released";
  }
};

// One second of a 1 kHz tone at 8000 Hz in one law, made by ffmpeg.
Bytes Tone(bool mulaw) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "tone.raw";
  auto made =
      testsupport::Run(std::string("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=1000:d=1 -ar 8000 -ac 1 -f ") +
                       (mulaw ? "mulaw " : "alaw ") + ShellQuote(path.string()));
  EXPECT_EQ(made.status, 0) << made.output;
  std::string raw = testsupport::ReadFile(path);
  return Bytes(raw.begin(), raw.end());
}

TEST_F(ConvertG711ToAACTest, OneFramePerWhole1024Samples) {
  const Bytes tone = Tone(true);
  ASSERT_EQ(tone.size(), 8000u);
  struct Case {
    size_t samples;
    int frames;
  };
  const Case cases[] = {{0, 0}, {160, 0}, {1023, 0}, {1024, 1}, {2047, 1}, {2048, 2}, {3000, 2}, {8000, 7}};
  for (bool mulaw : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.samples) + (mulaw ? " mu-law" : " A-law"));
      seam.inits = 0;
      auto [aac, err] = ConvertG711ToAAC(ByteView(tone).first(c.samples), mulaw);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(CountADTSFrames(aac), c.frames);
      // Less than one frame of audio needs no encoder at all.
      EXPECT_EQ(seam.inits, c.samples < 1024 ? 0 : 1);
    }
  }
}

TEST_F(ConvertG711ToAACTest, DrivesTheEncoderChunkByChunk) {
  const Bytes samples(3000, 0xFF);
  auto [aac, err] = ConvertG711ToAAC(samples, true);
  ASSERT_FALSE(err) << err.Text();
  const std::vector<std::string> expected = {
      "init type 8 memflag 0 operator",  // AAC, with the library's own allocator
      "param 42211040 rate 8000 bitrate 64000 channels 1 adts 1",
      "input 2048",
      "fetch into 20480 -> 0",
      "fetch into 20480 -> 80000005",
      "input 2048",
      "fetch into 20480 -> 0",
      "fetch into 20480 -> 80000005",
      "input 1904",  // the 952 samples after the last whole frame: no frame, no flush
      "fetch into 20480 -> 80000005",
      "uninit",
  };
  EXPECT_EQ(seam.calls, expected);
  EXPECT_EQ(CountADTSFrames(aac), 2);
}

TEST_F(ConvertG711ToAACTest, LibraryFailuresBecomeErrorsAndReleaseTheEncoder) {
  struct Case {
    Seam::Op op;
    int at;
    VO_U32 code;
    const char* text;
  };
  const Case cases[] = {
      {Seam::Op::kInit, 1, 0x80000002, "error creating encoder: aac: out of memory"},
      {Seam::Op::kSetParam, 1, 0x82000002, "error creating encoder: aac: unsupported sample rate"},
      {Seam::Op::kSetInput, 1, 0x80000004, "error encoding: aac: invalid argument"},
      // The second chunk fails after the first gave a frame: that frame is dropped.
      {Seam::Op::kSetInput, 2, 0x80000007, "error encoding: aac: wrong encoder run-time status"},
      {Seam::Op::kFetch, 1, 0x80000006, "error encoding: aac: output buffer size too small"},
      {Seam::Op::kFetch, 3, 0x80000001, "error encoding: aac: process data failed"},
      {Seam::Op::kFetch, 1, 0x00000001, "error encoding: aac: error finish"},
      {Seam::Op::kFetch, 1, 0x80000009, "error encoding: aac: unknown error 0x80000009"},
  };
  const Bytes samples(3000, 0x55);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const VO_AUDIO_CODECAPI library = seam.library;
    seam = Seam();
    seam.library = library;
    seam.fail_op = c.op;
    seam.fail_at = c.at;
    seam.fail_code = c.code;
    auto [aac, err] = ConvertG711ToAAC(samples, false);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_TRUE(aac.empty());
    EXPECT_EQ(seam.live_encoders, 0);
    // Released exactly when it was created.
    const bool created = c.op != Seam::Op::kInit;
    EXPECT_EQ(seam.calls.back() == "uninit", created) << seam.calls.back();
  }
}

TEST_F(ConvertG711ToAACTest, EveryResultCodeHasItsText) {
  const std::pair<VO_U32, const char*> codes[] = {
      {0x00000001, "error finish"},
      {0x80000001, "process data failed"},
      {0x80000002, "out of memory"},
      {0x80000003, "feature not implemented"},
      {0x80000004, "invalid argument"},
      {0x80000005, "input buffer data too small"},
      {0x80000006, "output buffer size too small"},
      {0x80000007, "wrong encoder run-time status"},
      {0x80000008, "wrong parameter id"},
      {0x82000000, "error audio base"},
      {0x82000001, "unsupported number of channel"},
      {0x82000002, "unsupported sample rate"},
      {0x82000003, "unsupported feature"},
  };
  const Bytes samples(1024, 0xFF);
  for (const auto& [code, text] : codes) {
    seam.fail_op = Seam::Op::kInit;
    seam.counts[static_cast<int>(Seam::Op::kInit)] = 0;
    seam.fail_code = code;
    EXPECT_EQ(ConvertG711ToAAC(samples, true).err.Text(), std::string("error creating encoder: aac: ") + text);
  }
}

// Decodes ADTS with ffmpeg's AAC decoder into 16-bit mono PCM at 8000 Hz.
std::vector<int16_t> DecodeWithFFmpeg(ByteView aac) {
  testsupport::TempDir dir;
  const auto in = dir.path() / "in.aac";
  const auto out = dir.path() / "out.raw";
  testsupport::WriteFile(in, std::string(aac.begin(), aac.end()));
  auto decoded = testsupport::Run("ffmpeg -nostdin -v error -y -f aac -i " + ShellQuote(in.string()) +
                                  " -f s16le -ac 1 -ar 8000 " + ShellQuote(out.string()));
  EXPECT_EQ(decoded.status, 0) << decoded.output;
  std::string raw = testsupport::ReadFile(out);
  std::vector<int16_t> pcm(raw.size() / 2);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) | (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
  }
  return pcm;
}

// Amplitude of the component at frequency hz (a single DFT bin).
double Amplitude(const std::vector<int16_t>& pcm, size_t from, size_t n, double hz) {
  double re = 0, im = 0;
  for (size_t i = 0; i < n; ++i) {
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / 8000.0;
    re += pcm[from + i] * std::cos(phase);
    im -= pcm[from + i] * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(n);
}

// An independent decoder hears the tone: the converted audio has its
// strongest component at 1 kHz, and that component carries nearly all of
// its energy. (Samples handed over in the wrong byte order come out with
// their strongest component at 3 kHz.)
TEST_F(ConvertG711ToAACTest, AnIndependentDecoderHearsTheTone) {
  for (bool mulaw : {true, false}) {
    SCOPED_TRACE(mulaw ? "mu-law" : "A-law");
    auto [aac, err] = ConvertG711ToAAC(Tone(mulaw), mulaw);
    ASSERT_FALSE(err) << err.Text();
    const std::vector<int16_t> pcm = DecodeWithFFmpeg(aac);
    // Skip the encoder's start-up frame; analyse 0.5 s.
    const size_t from = 1024, n = 4000;
    ASSERT_GE(pcm.size(), from + n);

    double peak_hz = 0, peak = 0;
    for (double hz = 50; hz < 4000; hz += 10) {
      const double a = Amplitude(pcm, from, n, hz);
      if (a > peak) peak = a, peak_hz = hz;
    }
    EXPECT_NEAR(peak_hz, 1000, 30);

    double energy = 0;
    for (size_t i = from; i < from + n; ++i) energy += double(pcm[i]) * pcm[i];
    const double rms = std::sqrt(energy / n);
    EXPECT_GT(rms, 1000) << "the tone is heard, not silence";
    EXPECT_GT(peak / std::sqrt(2.0) / rms, 0.8) << "the tone dominates";
  }
}

TEST_F(ConvertG711ToAACTest, ConcurrentCallsGiveTheSameBytesAsOne) {
  SetAACEncoderAPIForTesting(nullptr);
  const Bytes inputs[2] = {Tone(true), Tone(false)};
  const Bytes expected[2] = {ConvertG711ToAAC(inputs[0], true).aac, ConvertG711ToAAC(inputs[1], false).aac};
  ASSERT_FALSE(expected[0].empty());
  ASSERT_NE(expected[0], expected[1]);

  constexpr int kThreads = 8, kCalls = 20;
  std::latch start(kThreads);
  std::vector<int> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kCalls; ++i) {
        const int which = (t + i) % 2;
        auto [aac, err] = ConvertG711ToAAC(inputs[which], which == 0);
        if (err || aac != expected[which]) ++mismatches[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace converter
