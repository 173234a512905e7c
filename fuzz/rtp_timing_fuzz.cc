// Presentation timestamps of a session's packets (rtp::TimeBase): RTP
// timestamps of any value, wraps and jumps, formats of any clock rate
// starting in any order.
//
// Input: the format count (1 byte, 1-3), per format a clock rate byte
// (an index into kRates; 0xFF: four bytes of rate follow) and a byte whose
// low bit makes it an H.264 format; then per packet
//   format byte: the format (mod count); 0x80 resets the time base first;
//     0x40 a whole RTP timestamp follows (4 bytes), else a 2-byte step;
//   arrival step in milliseconds (2 bytes);
//   the first two payload bytes (NAL unit header, FU header).
//
// Invariants:
//  - a format with clock rate 0 never gets a timestamp, nor an H.264
//    format before a packet with an IDR slice, an SPS or a PPS;
//  - once timed, every packet of a format gets one, differing from the
//    previous one by the signed 32-bit difference of their RTP timestamps;
//  - the first format timed starts at 0; one timed later starts at the
//    first one's latest start packet in its own clock plus the time since
//    that packet arrived.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/reader.h"
#include "platform/rtp/timing.h"

namespace {

constexpr uint32_t kRates[] = {0, 8000, 90000, 16000, 48000, 1, 44100, 4294967295u};

struct Model {
  uint32_t rate = 0;
  bool h264 = false;
  bool started = false;
  uint32_t last_rtp = 0;
  int64_t last_pts = 0;
  int64_t start_pts = 0;  // of the latest packet that could start timing
  rtp::Time start_arrival{};
};

int64_t FloorScale(int64_t a, int64_t num, int64_t den) {
  __extension__ using Wide = __int128;
  Wide p = Wide{a} * num;
  Wide q = p / den;
  if (p % den != 0 && p < 0) --q;
  return static_cast<int64_t>(q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::Reader in(std::span<const uint8_t>(data, size));
  rtp::TimeBase base;
  std::vector<Model> models(1 + in.Byte() % 3);
  for (Model& m : models) {
    const uint8_t rate = in.Byte();
    m.rate = rate == 0xFF ? in.U32() : kRates[rate % std::size(kRates)];
    m.h264 = (in.Byte() & 1) != 0;
    base.AddFormat(m.rate, m.h264 ? rtp::TimingStart::kH264 : rtp::TimingStart::kAnyPacket);
  }

  std::optional<size_t> reference;
  rtp::Time arrival{};
  std::vector<uint32_t> rtp_now(models.size(), 0);
  while (!in.empty()) {
    const uint8_t kind = in.Byte();
    const size_t index = kind % models.size();
    if (kind & 0x80) {
      base.Reset();
      for (Model& m : models) m = Model{.rate = m.rate, .h264 = m.h264};
      reference.reset();
    }
    rtp_now[index] = (kind & 0x40) ? in.U32() : rtp_now[index] + in.U16();
    arrival += std::chrono::milliseconds(in.U16());
    const uint8_t payload[2] = {in.Byte(), in.Byte()};

    rtp::Packet packet;
    packet.timestamp = rtp_now[index];
    packet.payload = payload;
    const auto ts = base.Timestamp(index, packet, arrival);

    Model& m = models[index];
    const bool starts = !m.h264 || rtp::H264StartsTiming(packet.payload);
    if (m.rate == 0 || (!m.started && !starts)) {
      KV_FUZZ_CHECK_MSG(!ts, "timestamp for a format that cannot be timed yet");
      continue;
    }
    KV_FUZZ_CHECK_MSG(ts.has_value(), "no timestamp for format " + std::to_string(index));
    if (m.started) {
      KV_FUZZ_CHECK_MSG(*ts - m.last_pts == static_cast<int32_t>(packet.timestamp - m.last_rtp),
                        "step of " + std::to_string(*ts - m.last_pts) + " for an RTP step of " +
                            std::to_string(static_cast<int32_t>(packet.timestamp - m.last_rtp)));
    } else if (!reference) {
      KV_FUZZ_CHECK_MSG(*ts == 0, "the first format timed starts at " + std::to_string(*ts));
      reference = index;
    } else {
      const Model& r = models[*reference];
      const int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(arrival - r.start_arrival).count();
      const int64_t expected = FloorScale(r.start_pts, m.rate, r.rate) + FloorScale(since, m.rate, 1000000000);
      KV_FUZZ_CHECK_MSG(*ts == expected,
                        "format starts at " + std::to_string(*ts) + ", not " + std::to_string(expected));
    }
    m.started = true;
    m.last_rtp = packet.timestamp;
    m.last_pts = *ts;
    if (starts) {
      m.start_pts = *ts;
      m.start_arrival = arrival;
    }
  }
  return 0;
}
