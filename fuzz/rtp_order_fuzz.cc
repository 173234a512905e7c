// The order of a source's RTP packets: the reorder window of UDP
// (rtp::Reorderer), the gap count of TCP (rtp::GapCounter) and the
// reception statistics (rtp::ReceiverStats), fed the
// sequence numbers a lossy, reordering, duplicating network or a
// restarting camera gives.
//
// Input: per packet a kind byte; with its top bit set a 2-byte sequence
// number follows, otherwise one byte s and the number is the previous
// one + 1 + s / 2 (s signed: the common small steps); then one byte of
// payload length (0-15 bytes follow).
//
// Invariants:
//  - every packet handed on is one that was pushed, with its own payload
//    and arrival time, and is handed on once;
//  - a packet reported as dropped is never handed on;
//  - packets come out in ascending sequence order (modulo 2^16), except
//    where a push reports that the sequence restarted;
//  - no more than the window's packets are held back;
//  - the statistics of the receiver reports keep the cumulative loss
//    within its 24-bit field and count no more packets than came;
//  - the gap counter counts a jump of kMaxDropout or more as a restart,
//    not as a loss, and drops nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/reader.h"
#include "platform/rtp/receiver_stats.h"
#include "platform/rtp/reorderer.h"

namespace {

struct Pushed {
  uint16_t sequence = 0;
  std::vector<uint8_t> payload;  // the push's index first, then its bytes
  bool delivered = false;
  bool dropped = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::Reader in(std::span<const uint8_t>(data, size));
  std::vector<Pushed> pushed;
  uint16_t sequence = 0;
  while (!in.empty() && pushed.size() < 4096) {
    const uint8_t kind = in.Byte();
    if (kind & 0x80) {
      sequence = in.U16();
    } else {
      // -64 .. +63 around the next number.
      sequence = static_cast<uint16_t>(sequence + 1 + static_cast<int8_t>(in.Byte()) / 2);
    }
    Pushed p;
    p.sequence = sequence;
    const uint32_t index = static_cast<uint32_t>(pushed.size());
    p.payload = {static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
    const auto extra = in.Take(in.Byte() % 16);
    p.payload.insert(p.payload.end(), extra.begin(), extra.end());
    pushed.push_back(std::move(p));
  }

  rtp::Reorderer reorderer;
  rtp::GapCounter gaps;
  rtp::ReceiverStats stats(90000);
  bool have_last = false;
  uint16_t last = 0;
  std::vector<uint16_t> out;  // handed on by one push, in order
  auto sink = [&](const rtp::Packet& packet, rtp::Time arrival) {
    KV_FUZZ_CHECK(packet.payload.size() >= 2);
    const size_t index = size_t{packet.payload[0]} << 8 | packet.payload[1];
    KV_FUZZ_CHECK(index < pushed.size());
    Pushed& p = pushed[index];
    KV_FUZZ_CHECK_MSG(!p.delivered, "packet " + std::to_string(index) + " handed on twice");
    KV_FUZZ_CHECK(!p.dropped);
    KV_FUZZ_CHECK(packet.sequence_number == p.sequence);
    KV_FUZZ_CHECK(std::equal(packet.payload.begin(), packet.payload.end(), p.payload.begin(), p.payload.end()));
    KV_FUZZ_CHECK(arrival.time_since_epoch().count() == static_cast<rtp::Time::rep>(index));
    p.delivered = true;
    out.push_back(packet.sequence_number);
  };

  for (size_t i = 0; i < pushed.size(); ++i) {
    rtp::Packet packet;
    packet.sequence_number = pushed[i].sequence;
    packet.ssrc = 0x1F2E3D4C;
    packet.payload = pushed[i].payload;
    out.clear();
    const auto result = reorderer.Push(packet, rtp::Time(rtp::Time::duration(i)), sink);
    if (result.dropped) {
      KV_FUZZ_CHECK(!pushed[i].delivered);
      pushed[i].dropped = true;
    }
    // A restart hands on what was held, then the new sequence: the order
    // breaks there, once.
    int breaks = 0;
    for (uint16_t seq : out) {
      if (have_last && static_cast<int16_t>(seq - last) <= 0) ++breaks;
      have_last = true;
      last = seq;
    }
    KV_FUZZ_CHECK_MSG(breaks <= (result.resynced ? 1 : 0),
                      "packets out of order in push " + std::to_string(i) + " (" + std::to_string(breaks) + ")");
    KV_FUZZ_CHECK(reorderer.held() <= static_cast<size_t>(rtp::Reorderer::kWindow));
    KV_FUZZ_CHECK(result.lost <= 65536);

    // The statistics of receiver reports see every packet as it came.
    stats.OnPacket(packet.sequence_number, static_cast<uint32_t>(i * 3000 + pushed[i].payload.back() * 17),
                   rtp::Time(rtp::Time::duration(i)));
    if (i % 8 == 7) {
      const rtp::ReportBlock block = stats.MakeReportBlock(rtp::Time(rtp::Time::duration(i)));
      KV_FUZZ_CHECK(block.cumulative_lost >= rtp::ReportBlock::kMinCumulativeLost &&
                    block.cumulative_lost <= rtp::ReportBlock::kMaxCumulativeLost);
      KV_FUZZ_CHECK(stats.received() <= i + 1);
    }

    const auto tcp = gaps.Push(packet);
    KV_FUZZ_CHECK(tcp.lost < static_cast<uint32_t>(rtp::kMaxDropout));
    KV_FUZZ_CHECK(!tcp.dropped);
  }

  // What is still held is not lost track of: every packet pushed is handed
  // on, dropped, held, or a lone stray.
  size_t delivered = 0, dropped = 0;
  for (const auto& p : pushed) {
    delivered += p.delivered;
    dropped += p.dropped;
  }
  KV_FUZZ_CHECK(delivered + dropped + reorderer.held() <= pushed.size());
  return 0;
}
