#include "platform/rtp/reorderer.h"

#include <algorithm>
#include <utility>

namespace rtp {
namespace {

constexpr size_t kSlotSize = 1472;

}  // namespace

struct Reorderer::Slot {
  bool used = false;
  Packet packet;
  Time arrival{};
  Bytes data;  // the packet's CSRCs, extension and payload, back to back
};

// A slot's buffer grows the first time it holds a packet and keeps its size,
// so memory follows how much a stream is actually reordered.
Reorderer::Reorderer() : slots_(new Slot[kWindow]), jump_(new Slot) {}

Reorderer::~Reorderer() = default;

void Reorderer::Hold(Slot& slot, const Packet& packet, Time arrival) {
  const size_t csrc = packet.csrc.size();
  const size_t ext = packet.extension_data.size();
  const size_t payload = packet.payload.size();
  // Room for the largest UDP datagram taken (1472 bytes) at once, so that a
  // slot grows once; a larger packet over TCP would grow it further.
  if (slot.data.capacity() < kSlotSize) slot.data.reserve(kSlotSize);
  slot.data.resize(csrc + ext + payload);
  uint8_t* p = slot.data.data();
  std::copy(packet.csrc.begin(), packet.csrc.end(), p);
  std::copy(packet.extension_data.begin(), packet.extension_data.end(), p + csrc);
  std::copy(packet.payload.begin(), packet.payload.end(), p + csrc + ext);
  slot.packet = packet;
  const ByteView data(slot.data);
  slot.packet.csrc = data.subspan(0, csrc);
  slot.packet.extension_data = data.subspan(csrc, ext);
  slot.packet.payload = data.subspan(csrc + ext, payload);
  slot.arrival = arrival;
  slot.used = true;
  if (&slot != jump_.get()) ++held_;
}

void Reorderer::DeliverRun(PacketSink sink) {
  for (;;) {
    Slot& slot = slots_[expected_ % kWindow];
    if (!slot.used) return;
    sink(slot.packet, slot.arrival);
    slot.used = false;
    --held_;
    ++expected_;
  }
}

void Reorderer::DeliverAllHeld(PacketSink sink) {
  // Every held packet lies within kWindow places after expected_, so one
  // pass over the slots from there is sequence order.
  for (int i = 0; i < kWindow && held_ > 0; ++i) {
    Slot& slot = slots_[static_cast<uint16_t>(expected_ + i) % kWindow];
    if (!slot.used) continue;
    sink(slot.packet, slot.arrival);
    slot.used = false;
    --held_;
  }
}

void Reorderer::ExpectFirst(uint16_t seq) {
  if (!started_) named_first_ = seq;
}

bool Reorderer::Counted(uint16_t seq) const {
  return !counted_from_ || static_cast<int16_t>(seq - *counted_from_) >= 0;
}

bool Reorderer::Start(const Packet& packet, Time arrival, PacketSink sink) {
  started_ = true;
  const uint16_t seq = packet.sequence_number;
  const std::optional<uint16_t> named = std::exchange(named_first_, std::nullopt);
  const int ahead = named ? static_cast<int16_t>(seq - *named) : 0;
  if (named && ahead > 0 && ahead < kWindow) {
    // Packets in front of it may have been overtaken: the window waits for
    // them. Those that never come are not lost: nothing says they were
    // sent to us.
    expected_ = *named;
    counted_from_ = seq;
    return false;
  }
  expected_ = static_cast<uint16_t>(seq + 1);
  sink(packet, arrival);
  return true;
}

OrderResult Reorderer::Push(const Packet& packet, Time arrival, PacketSink sink) {
  if (!started_ && Start(packet, arrival, sink)) return {};
  const OrderResult result = Order(packet, arrival, sink);
  // Once the sequence has passed the first packet received, or started
  // anew, every gap counts.
  if (counted_from_ && (result.resynced || Counted(expected_))) counted_from_.reset();
  return result;
}

OrderResult Reorderer::Order(const Packet& packet, Time arrival, PacketSink sink) {
  OrderResult result;
  const uint16_t seq = packet.sequence_number;

  int delta = static_cast<int16_t>(seq - expected_);
  if (delta < -kWindow || delta >= kMaxDropout) {
    // Far outside the sequence: a stray packet, or the first of a restarted
    // sequence. The next packet tells which.
    if (jump_->used && seq == static_cast<uint16_t>(jump_->packet.sequence_number + 1)) {
      result.lost = std::exchange(unreported_lost_, 0);
      DeliverAllHeld(sink);
      sink(jump_->packet, jump_->arrival);
      jump_->used = false;
      sink(packet, arrival);
      expected_ = static_cast<uint16_t>(seq + 1);
      result.resynced = true;
      return result;
    }
    Hold(*jump_, packet, arrival);
    return result;
  }
  jump_->used = false;

  if (delta < 0) {
    // Handed on already, or given up for lost before it came.
    result.dropped = true;
    return result;
  }
  // An overtaken one of the first packets: the count starts at it.
  if (!Counted(seq)) counted_from_ = seq;

  if (delta >= kWindow) {
    // The window is full: give up just enough missing packets in front of
    // it for this one to fit at its last place.
    const int steps = delta - kWindow + 1;
    // A gap is told once, when the first packet after it goes on: giving
    // up one missing packet per packet that arrives, a gap of three would
    // otherwise be three lines of one.
    if (steps >= kWindow) {
      // Missing in front of the first packet received: not lost (they lie
      // within the window, from expected_ on).
      uint32_t uncounted = 0;
      for (int i = 0; i < kWindow && !Counted(static_cast<uint16_t>(expected_ + i)); ++i) {
        if (!slots_[static_cast<uint16_t>(expected_ + i) % kWindow].used) ++uncounted;
      }
      result.lost = static_cast<uint32_t>(steps) - static_cast<uint32_t>(held_) - uncounted +
                    std::exchange(unreported_lost_, 0);
      DeliverAllHeld(sink);
    } else {
      for (int i = 0; i < steps; ++i) {
        Slot& slot = slots_[expected_ % kWindow];
        if (slot.used) {
          result.lost += std::exchange(unreported_lost_, 0);
          sink(slot.packet, slot.arrival);
          slot.used = false;
          --held_;
        } else if (Counted(expected_)) {
          ++unreported_lost_;
        }
        ++expected_;
      }
    }
    expected_ = static_cast<uint16_t>(seq - kWindow + 1);
    if (slots_[expected_ % kWindow].used || expected_ == seq) result.lost += std::exchange(unreported_lost_, 0);
    DeliverRun(sink);
    delta = static_cast<int16_t>(seq - expected_);
  }

  if (delta == 0) {
    sink(packet, arrival);
    ++expected_;
    DeliverRun(sink);
    return result;
  }
  Slot& slot = slots_[seq % kWindow];
  if (slot.used) {
    result.dropped = true;  // a duplicate of a held packet
    return result;
  }
  Hold(slot, packet, arrival);
  return result;
}

OrderResult GapCounter::Push(const Packet& packet) {
  OrderResult result;
  const uint16_t seq = packet.sequence_number;
  if (started_) {
    const int delta = static_cast<int16_t>(seq - expected_);
    if (delta < 0 && delta >= -Reorderer::kWindow) return result;  // sent late by the camera itself
    if (delta > 0 && delta < kMaxDropout) {
      result.lost = static_cast<uint32_t>(delta);
    } else if (delta != 0) {
      result.resynced = true;
    }
  }
  started_ = true;
  expected_ = static_cast<uint16_t>(seq + 1);
  return result;
}

}  // namespace rtp
