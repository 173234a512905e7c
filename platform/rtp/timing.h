#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/rtp/packet.h"

namespace rtp {

// Which packets of a format can start its timing.
enum class TimingStart {
  kAnyPacket,  // every packet (G.711 and other formats)
  kH264,       // a packet carrying an IDR slice, an SPS or a PPS
};

// True when an H.264 RTP payload (RFC 6184) carries an IDR slice, an SPS
// or a PPS: as a single NAL unit packet, inside a STAP-A, or as the first
// fragment of an FU-A. Malformed payloads give false.
bool H264StartsTiming(ByteView payload);

// The presentation time base of one RTSP session, shared by all its
// formats (the "packet timestamp" of the client).
//
// A format gets no timestamp while its clock rate is 0 and none before its
// first packet from which timing can start. The first format of the session
// to be timed starts at 0. A format timed later starts at the timestamp of
// the first format's latest packet from which timing can start, converted
// to its own clock, plus the time since that packet arrived in its own
// clock. From its start on, each packet of a format differs from the
// previous one by the signed 32-bit difference of their RTP timestamps, so
// a wrap of the RTP timestamp does not break the count.
//
// Thread-safe: the video and the audio receive loops query it at the same
// time. AddFormat is called during set-up, before any query.
class TimeBase {
 public:
  // Adds a format; the result is its index for Timestamp().
  size_t AddFormat(uint32_t clock_rate, TimingStart start);

  // The presentation time of a packet of format `format`, in the format's
  // clock, or nothing yet. `arrival` is when the packet arrived. Each
  // packet is asked for once, in the order the packets are handled.
  std::optional<int64_t> Timestamp(size_t format, const Packet& packet, Time arrival);

  // Forgets every format's timing, keeping the formats: the next packets
  // start a new time base as at the start of the session.
  void Reset();

 private:
  struct Format {
    uint32_t clock_rate = 0;
    TimingStart start = TimingStart::kAnyPacket;
    bool started = false;
    uint32_t last_rtp = 0;
    int64_t last_pts = 0;
    // The latest packet from which timing can start, once started.
    int64_t start_pts = 0;
    Time start_arrival{};
  };

  std::mutex mutex_;
  std::vector<Format> formats_;
  std::optional<size_t> reference_;  // the first format timed
};

}  // namespace rtp
