#pragma once

#include <cstddef>

#include "platform/base/error.h"
#include "platform/h264/nalu.h"

namespace g711 {

// "received payload of wrong size": a payload that does not hold a whole
// number of samples for every channel. Compared with base::Is. Not to be
// copied from another file's static initializer.
extern const base::Error kErrWrongPayloadSize;
// "received payload of more than 4096 bytes": more samples than one packet
// is taken with (kMaxPayload). Compared with base::Is.
extern const base::Error kErrPayloadTooLarge;

// Takes the samples out of the RTP payloads of a G.711 stream. RFC 3551
// (section 4.5.14) carries one octet per sample, channels interleaved
// sample by sample, no header of its own: the samples are the payload.
// Holds nothing between packets.
class Depacketizer {
 public:
  // The most octets taken from one packet: half a second of 8 kHz mono,
  // eight times a camera's usual 40 ms and more than UDP can carry (1472).
  // Interleaved over TCP a packet may hold 65535; each one converted would
  // keep a core busy encoding audio that is then thrown away.
  static constexpr size_t kMaxPayload = 4096;

  // channel_count as the session description declares it. A count below 1
  // (an rtpmap channel field of 0) is taken as one channel, so that such a
  // stream still delivers its payloads as single-channel samples.
  explicit Depacketizer(int channel_count);

  struct Result {
    h264::ByteView samples;  // a view of the payload; empty after an error
    base::Error err;
  };

  // The samples of one packet: the payload itself when its length is a
  // multiple of the sample size (one octet per channel), otherwise
  // kErrWrongPayloadSize; a payload over kMaxPayload gives
  // kErrPayloadTooLarge. An empty payload gives no samples and no error.
  Result Decode(h264::ByteView payload) const;

  // Octets per sampling instant: the channel count, at least 1.
  size_t sample_size() const { return sample_size_; }

 private:
  size_t sample_size_;
};

}  // namespace g711
