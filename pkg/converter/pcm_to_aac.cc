#include "pkg/converter/pcm_to_aac.h"

#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/g711/expansion.h"

namespace converter {
namespace {

// One AAC frame holds 1024 samples per channel; the encoder is handed its
// input one frame of 16-bit mono PCM at a time.
constexpr size_t kFrameSamples = 1024;
constexpr size_t kChunkBytes = kFrameSamples * sizeof(int16_t);
// Room for any one encoded frame.
constexpr size_t kOutputBytes = 20480;

constexpr int kSampleRate = 8000;
// Asked for explicitly: with a bit rate of 0 this library encodes at a
// lower rate of its own choosing.
constexpr int kBitRate = 64000;

std::atomic<const VO_AUDIO_CODECAPI*> test_api{nullptr};

struct LibraryAPI {
  VO_AUDIO_CODECAPI api{};
  VO_U32 result = VO_ERR_NONE;
};

const LibraryAPI& Library() {
  static const LibraryAPI library = [] {
    LibraryAPI l;
    l.result = static_cast<VO_U32>(voGetAACEncAPI(&l.api));
    return l;
  }();
  return library;
}

// The library's own allocator: this build refuses to create an encoder
// without a memory operator. The library only reads it.
VO_MEM_OPERATOR memory_operator = {cmnMemAlloc, cmnMemFree,    cmnMemSet, cmnMemCopy,
                                   cmnMemCheck, cmnMemCompare, cmnMemMove};

// The library's result codes (voIndex.h, voAudio.h) in words.
std::string_view CodeText(VO_U32 code) {
  switch (code) {
    case 0x00000001:
      return "error finish";
    case 0x80000001:
      return "process data failed";
    case 0x80000002:
      return "out of memory";
    case 0x80000003:
      return "feature not implemented";
    case 0x80000004:
      return "invalid argument";
    case 0x80000005:
      return "input buffer data too small";
    case 0x80000006:
      return "output buffer size too small";
    case 0x80000007:
      return "wrong encoder run-time status";
    case 0x80000008:
      return "wrong parameter id";
    case 0x82000000:
      return "error audio base";
    case 0x82000001:
      return "unsupported number of channel";
    case 0x82000002:
      return "unsupported sample rate";
    case 0x82000003:
      return "unsupported feature";
    default:
      return {};
  }
}

// "aac: <reason>" for a failing result code.
base::Error AACError(VO_U32 code) {
  std::string_view text = CodeText(code);
  base::Error reason =
      text.empty() ? base::Error::Format("unknown error 0x{:08X}", code) : base::Error::New(std::string(text));
  return base::Error::Wrap("aac", reason);
}

// One encoder instance, released on every way out once it exists.
class Encoder {
 public:
  explicit Encoder(const VO_AUDIO_CODECAPI& api) : api_(api) {}
  ~Encoder() {
    if (handle_ != nullptr) api_.Uninit(handle_);  // its result cannot fail the call
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  base::Error Create() {
    VO_CODEC_INIT_USERDATA user_data{};
    user_data.memflag = VO_IMF_USERMEMOPERATOR;
    user_data.memData = &memory_operator;
    VO_HANDLE handle = nullptr;
    if (VO_U32 rc = api_.Init(&handle, VO_AUDIO_CodingAAC, &user_data); rc != VO_ERR_NONE) {
      return AACError(rc);
    }
    handle_ = handle;
    AACENC_PARAM param{};
    param.sampleRate = kSampleRate;
    param.bitRate = kBitRate;
    param.nChannels = 1;
    param.adtsUsed = 1;
    if (VO_U32 rc = api_.SetParam(handle_, VO_PID_AAC_ENCPARAM, &param); rc != VO_ERR_NONE) {
      return AACError(rc);
    }
    return {};
  }

  // Hands one chunk of PCM over and appends every frame it completes.
  base::Error Encode(std::span<int16_t> pcm, h264::Bytes& out) {
    VO_CODECBUFFER input{};
    input.Buffer = reinterpret_cast<VO_PBYTE>(pcm.data());
    input.Length = static_cast<VO_U32>(pcm.size_bytes());
    if (VO_U32 rc = api_.SetInputData(handle_, &input); rc != VO_ERR_NONE) return AACError(rc);
    for (;;) {
      VO_CODECBUFFER output{};
      output.Buffer = output_.data();
      output.Length = static_cast<VO_U32>(output_.size());
      VO_AUDIO_OUTPUTINFO info{};
      VO_U32 rc = api_.GetOutputData(handle_, &output, &info);
      if (rc == VO_ERR_INPUT_BUFFER_SMALL) return {};  // no whole frame of input left
      if (rc != VO_ERR_NONE) return AACError(rc);
      const size_t length = std::min<size_t>(output.Length, output_.size());
      out.insert(out.end(), output_.data(), output_.data() + length);
    }
  }

 private:
  const VO_AUDIO_CODECAPI& api_;
  VO_HANDLE handle_ = nullptr;
  std::array<uint8_t, kOutputBytes> output_;
};

}  // namespace

AACResult ConvertG711ToAAC(h264::ByteView g711Samples, bool mulaw) {
  // Less than one frame of audio encodes to nothing: the encoder is
  // released without a flush, so a short batch needs no encoder at all.
  if (g711Samples.size() < kFrameSamples) return {};

  const VO_AUDIO_CODECAPI* api = test_api.load(std::memory_order_acquire);
  if (api == nullptr) {
    const LibraryAPI& library = Library();
    if (library.result != VO_ERR_NONE) {
      return {{}, base::Error::Wrap("error creating encoder", AACError(library.result))};
    }
    api = &library.api;
  }

  Encoder encoder(*api);
  if (base::Error err = encoder.Create()) return {{}, base::Error::Wrap("error creating encoder", err)};

  // The samples reach the encoder as 16-bit PCM in host byte order, which
  // is how the library reads them. Each chunk is expanded as it is handed
  // over; the chunk after the last whole frame is short (possibly empty)
  // and ends the encoding.
  const g711::ExpansionTable& table = g711::Table(mulaw);
  std::array<int16_t, kFrameSamples> chunk;
  static_assert(sizeof chunk == kChunkBytes);
  h264::Bytes aac;
  size_t offset = 0;
  for (;;) {
    const size_t n = std::min(kFrameSamples, g711Samples.size() - offset);
    for (size_t i = 0; i < n; ++i) chunk[i] = table[g711Samples[offset + i]];
    offset += n;
    if (base::Error err = encoder.Encode(std::span(chunk.data(), n), aac)) {
      return {{}, base::Error::Wrap("error encoding", err)};
    }
    if (n < kFrameSamples) break;
  }
  return {std::move(aac), {}};
}

void SetAACEncoderAPIForTesting(const VO_AUDIO_CODECAPI* api) { test_api.store(api, std::memory_order_release); }

}  // namespace converter
