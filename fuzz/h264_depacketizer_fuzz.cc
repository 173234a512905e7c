// H.264 RTP payloads (RFC 6184: single NAL unit packets, STAP-A, FU-A)
// through the session's depacketizer, h264::RTPDecoder, one packet at a
// time as the receive loop feeds it.
//
// Input: the packetization mode (first byte), the first sequence number
// (two bytes), then packets, each
//   flags (1 byte): 0x80 marker, 0x40 a sequence number skipped before it
//     (a lost packet), 0x20 long: two more bytes give the payload size, the
//     payload bytes being repeated up to it (to reach the size limits),
//     0x10 the decoder released after the packet, as the packet handler
//     does once it has written the access unit;
//   length (2 bytes), then that many payload bytes.
//
// Invariants:
//  - an access unit comes out only with the marker bit, and then without
//    error; every error comes without units;
//  - an access unit holds 1 to 25 units, none empty, 8388608 bytes at
//    most, and no more bytes than the packets since the previous one;
//  - every unit is made of input bytes: a piece of one payload, or for a
//    fragmented unit a rebuilt header byte and a piece of the fragments;
//  - after the marker the decoder is between access units.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/reader.h"
#include "platform/h264/rtp_depacketizer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Substring checks cost time; past this many bytes of packets between two
// access units only the sizes are checked.
constexpr size_t kSearchLimit = 256 * 1024;

bool Contains(ByteView haystack, ByteView needle) {
  if (needle.empty()) return true;
  return std::search(haystack.begin(), haystack.end(),
                     std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) != haystack.end();
}

// The packets since the previous access unit.
struct Window {
  std::vector<Bytes> payloads;
  Bytes fragments;                  // the FU-A fragments, back to back
  std::vector<uint8_t> fu_headers;  // the unit headers FU-A packets rebuild
  size_t bytes = 0;

  void Add(ByteView payload) {
    payloads.emplace_back(payload.begin(), payload.end());
    bytes += payload.size();
    if (payload.size() >= 2 && (payload[0] & 0x1F) == 28) {
      fragments.insert(fragments.end(), payload.begin() + 2, payload.end());
      fu_headers.push_back(static_cast<uint8_t>((payload[0] & 0xE0) | (payload[1] & 0x1F)));
    }
  }
  void Clear() { *this = Window(); }

  bool FromInput(h264::NalView unit) const {
    for (const Bytes& p : payloads) {
      if (Contains(p, unit)) return true;
    }
    return std::find(fu_headers.begin(), fu_headers.end(), unit[0]) != fu_headers.end() &&
           Contains(fragments, unit.subspan(1));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::Reader in(ByteView(data, size));
  const int mode = in.Byte() % 4;  // 2 and 3 are refused
  auto [decoder, create_err] = h264::RTPDecoder::Create(mode);
  if (mode > 1) {
    KV_FUZZ_CHECK(create_err && decoder == nullptr);
    return 0;
  }
  KV_FUZZ_CHECK(!create_err && decoder != nullptr);

  uint16_t sequence = in.U16();
  Window window;
  Bytes payload;
  while (!in.empty()) {
    const uint8_t flags = in.Byte();
    const bool marker = (flags & 0x80) != 0;
    if (flags & 0x40) ++sequence;
    const size_t length = in.U16();
    const ByteView bytes = in.Take(length);
    payload.assign(bytes.begin(), bytes.end());
    if ((flags & 0x20) && !bytes.empty()) {
      const size_t target = in.U16();
      while (payload.size() < target) {
        payload.insert(payload.end(), bytes.begin(), bytes.begin() + std::min(bytes.size(), target - payload.size()));
      }
    }
    window.Add(payload);

    auto [au, err] = decoder->Decode(payload, marker, sequence++);
    if (err) {
      KV_FUZZ_CHECK(au.empty());
    } else {
      KV_FUZZ_CHECK_MSG(marker, "access unit without the marker bit");
      KV_FUZZ_CHECK(!au.empty() && au.size() <= h264::RTPDecoder::kMaxNALUnits);
      size_t total = 0;
      for (h264::NalView unit : au) {
        KV_FUZZ_CHECK(!unit.empty());
        total += unit.size();
      }
      KV_FUZZ_CHECK(total <= h264::RTPDecoder::kMaxSize);
      KV_FUZZ_CHECK_MSG(total <= window.bytes, "access unit larger than its packets");
      if (window.bytes <= kSearchLimit) {
        for (h264::NalView unit : au) KV_FUZZ_CHECK_MSG(window.FromInput(unit), "unit bytes not from the input");
      }
    }
    if (flags & 0x10) decoder->Release();
    if (marker) {
      KV_FUZZ_CHECK(decoder->state() == h264::RTPDecoder::State::kCollecting);
      window.Clear();
    }
  }
  return 0;
}
