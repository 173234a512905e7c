/*
 * Bytes collect in pending_ while writing_ is being written; Take swaps the two and then yields
 * nothing until Written. There is no lock, so callers must serialize the calls.
 */
#include "tools/democam/write_queue.h"

namespace democam {

WriteQueue::WriteQueue(size_t max_bytes) : max_bytes_(max_bytes) {
  pending_.reserve(max_bytes);
  writing_.reserve(max_bytes);
}

void WriteQueue::PushMessage(std::string_view bytes) { pending_.insert(pending_.end(), bytes.begin(), bytes.end()); }

bool WriteQueue::PushFrame(uint8_t channel, std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  const size_t len = header.size() + payload.size();
  // With max_bytes 1000 and 950 queued, a 96-byte packet (100 framed) is refused, and so are later
  // ones until queued() is 500 or less.
  const bool full =
      dropping_ ? queued() > max_bytes_ / 2 || queued() + 4 + len > max_bytes_ : queued() + 4 + len > max_bytes_;
  if (full) dropping_ = true;
  // An oversized packet alone starts no run, as draining would not help it.
  if (full || len > 0xFFFF) {
    ++dropped_frames_;
    dropped_bytes_ += 4 + len;
    return false;
  }
  dropping_ = false;
  const uint8_t frame[4] = {'$', channel, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  pending_.insert(pending_.end(), frame, frame + 4);
  pending_.insert(pending_.end(), header.begin(), header.end());
  pending_.insert(pending_.end(), payload.begin(), payload.end());
  return true;
}

std::span<const uint8_t> WriteQueue::Take() {
  if (!writing_.empty()) return {};
  // Later pushes fill the other, emptied buffer, so they cannot reallocate the returned bytes.
  writing_.swap(pending_);
  return writing_;
}

void WriteQueue::Written() { writing_.clear(); }

}  // namespace democam
