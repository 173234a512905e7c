/*
 * Checks a packet's length and hands the payload back as a view without copying, so the samples
 * live only as long as the caller's buffer.
 */
#include "platform/g711/depacketizer.h"

#include <string>

namespace g711 {

const base::Error kErrWrongPayloadSize = base::Error::New("received payload of wrong size");
const base::Error kErrPayloadTooLarge =
    base::Error::New("received payload of more than " + std::to_string(Depacketizer::kMaxPayload) + " bytes");

Depacketizer::Depacketizer(int channel_count)
    : sample_size_(channel_count < 1 ? 1 : static_cast<size_t>(channel_count)) {}

Depacketizer::Result Depacketizer::Decode(h264::ByteView payload) const {
  if (payload.size() > kMaxPayload) return {{}, kErrPayloadTooLarge};
  // With two channels, 320 bytes pass and 321 fail.
  if (payload.size() % sample_size_ != 0) return {{}, kErrWrongPayloadSize};
  return {payload, {}};
}

}  // namespace g711
