#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/rtp/packet.h"

namespace rtp {

// A non-owning reference to a callable taking (const Packet&, Time), valid
// for the duration of the call it is passed to. The packet given to it, and
// everything it views, lives until the callable returns.
class PacketSink {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, PacketSink>)
      PacketSink(F&& f)  // NOLINT: implicit on purpose, pass a lambda
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, const Packet& packet, Time arrival) {
          (*static_cast<std::remove_reference_t<F>*>(object))(packet, arrival);
        }) {}

  void operator()(const Packet& packet, Time arrival) const { call_(object_, packet, arrival); }

 private:
  void* object_;
  void (*call_)(void*, const Packet&, Time);
};

// What one pushed packet did to the sequence.
struct OrderResult {
  // Packets given up for lost by this push: the gap that the window could
  // not wait for any longer (UDP) or the gap in front of the packet (TCP).
  uint32_t lost = 0;
  // The packet was dropped: a duplicate, or one that came after its place
  // had been given up. (A packet far outside the sequence is kept until the
  // next one shows whether it starts a new sequence; a lone one is then
  // dropped without a word.)
  bool dropped = false;
  // The sender restarted its sequence numbers: the packets held were handed
  // on and the order starts again from the new numbers. The jump itself is
  // not counted as lost.
  bool resynced = false;
};

// Sequence numbers at least this far ahead of the expected one are a
// restart of the sequence, not a loss (RFC 3550 A.1 MAX_DROPOUT).
inline constexpr int kMaxDropout = 3000;

// Puts the RTP packets of one source back into sequence order over UDP
// (RFC 3550 section 5.1: packets may be lost, duplicated or reordered).
//
// Up to kWindow packets are held while the packet in front of them is
// missing. A packet in order is handed on at once, without a copy; a packet
// ahead of a gap is copied into its slot and handed on once the gap closes.
// When a packet arrives kWindow or more places ahead of the first missing
// one, the window cannot wait any longer: the missing packets in front are
// counted as lost and the held packets behind them handed on, just far
// enough for the new packet to fit.
//
// Sequence numbers wrap at 65535. A packet more than kWindow places behind,
// or kMaxDropout or more ahead, starts a resync only when the packet after
// it continues it (a restarted camera); a lone stray packet is dropped.
//
// Packets in front of the first one received are never counted as lost:
// over UDP the first datagram finds the port's buffer empty, so none in
// front of it can be dropped on our side, and whether they were lost on
// the way or never sent to us (a server that starts a client's stream
// later than the number it named) cannot be told. The sequence number that
// the camera named for its first packet (RTP-Info, given to ExpectFirst)
// lets the window wait for packets that the first one received overtook,
// when it lies within kWindow - 1 places after the named one; further away
// the name is not used.
//
// Not thread-safe: one receive loop uses it. No allocation once every slot
// has held a packet of the stream's largest size.
class Reorderer {
 public:
  static constexpr int kWindow = 64;

  Reorderer();
  ~Reorderer();
  Reorderer(const Reorderer&) = delete;
  Reorderer& operator=(const Reorderer&) = delete;

  // Takes the packet (its views stay valid for the call only) with its
  // arrival time and hands to sink, in sequence order, every packet that
  // is now in order, each with its own arrival time.
  OrderResult Push(const Packet& packet, Time arrival, PacketSink sink);

  // The camera's word (RTP-Info) for the sequence number of its first
  // packet; only before the first packet is pushed, ignored after it.
  void ExpectFirst(uint16_t seq);

  // Packets held back, waiting for a gap in front of them to close.
  size_t held() const { return held_; }

 private:
  struct Slot;

  void Hold(Slot& slot, const Packet& packet, Time arrival);
  void DeliverRun(PacketSink sink);
  void DeliverAllHeld(PacketSink sink);
  // Whether a missing packet counts as lost: not in front of the first
  // packets received.
  bool Counted(uint16_t seq) const;
  // The packet that starts the sequence; false when it goes on as any other.
  bool Start(const Packet& packet, Time arrival, PacketSink sink);
  // Push for every packet after the first.
  OrderResult Order(const Packet& packet, Time arrival, PacketSink sink);

  bool started_ = false;
  std::optional<uint16_t> named_first_;   // RTP-Info's, until the first packet
  std::optional<uint16_t> counted_from_;  // the earliest of the first packets: none missing before it is lost
  uint16_t expected_ = 0;  // sequence number of the next packet to hand on
  size_t held_ = 0;
  // Packets given up at the front of a gap whose end has not gone on yet.
  uint32_t unreported_lost_ = 0;
  std::unique_ptr<Slot[]> slots_;  // kWindow slots, indexed by sequence % kWindow
  std::unique_ptr<Slot> jump_;     // a packet far outside the sequence, kept until the next one
};

// Over TCP interleaved (RFC 2326 section 10.12) packets cannot be reordered
// or duplicated on the way: each is handed on at once, and a gap in front of
// one is counted as lost (the camera dropped them). A packet up to kWindow
// places behind changes nothing (the camera sent it late); a step further
// back, or a jump of kMaxDropout or more ahead, restarts the count without
// a loss.
class GapCounter {
 public:
  OrderResult Push(const Packet& packet);

 private:
  bool started_ = false;
  uint16_t expected_ = 0;
};

}  // namespace rtp
