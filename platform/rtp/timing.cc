#include "platform/rtp/timing.h"

#include "platform/h264/nalu.h"
#include "platform/rtp/bytes.h"

namespace rtp {
namespace {

bool IsTimingUnit(uint8_t nal_header) {
  const auto type = static_cast<h264::NalType>(nal_header & 0x1F);
  return type == h264::NalType::kIDR || type == h264::NalType::kSPS || type == h264::NalType::kPPS;
}

}  // namespace

bool H264StartsTiming(ByteView payload) {
  if (payload.empty()) return false;
  switch (static_cast<h264::NalType>(payload[0] & 0x1F)) {
    case h264::NalType::kSTAPA: {
      // RFC 6184 5.7.1: after the STAP-A header, units each behind a 16-bit
      // size.
      size_t offset = 1;
      while (payload.size() - offset >= 2) {
        const size_t size = internal::Get16(payload.data() + offset);
        offset += 2;
        if (size == 0 || size > payload.size() - offset) return false;
        if (IsTimingUnit(payload[offset])) return true;
        offset += size;
      }
      return false;
    }
    case h264::NalType::kFUA:
      // RFC 6184 5.8: FU indicator, then the FU header with the start bit
      // and the type of the fragmented unit.
      return payload.size() >= 2 && (payload[1] & 0x80) != 0 && IsTimingUnit(payload[1]);
    default:
      return IsTimingUnit(payload[0]);
  }
}

size_t TimeBase::AddFormat(uint32_t clock_rate, TimingStart start) {
  std::lock_guard lock(mutex_);
  Format format;
  format.clock_rate = clock_rate;
  format.start = start;
  formats_.push_back(format);
  return formats_.size() - 1;
}

void TimeBase::Reset() {
  std::lock_guard lock(mutex_);
  for (Format& format : formats_) {
    const Format fresh{.clock_rate = format.clock_rate, .start = format.start};
    format = fresh;
  }
  reference_.reset();
}

std::optional<int64_t> TimeBase::Timestamp(size_t index, const Packet& packet, Time arrival) {
  std::lock_guard lock(mutex_);
  if (index >= formats_.size()) return std::nullopt;
  Format& format = formats_[index];
  if (format.clock_rate == 0) return std::nullopt;
  const bool starts = format.start == TimingStart::kAnyPacket || H264StartsTiming(packet.payload);

  if (format.started) {
    // The signed 32-bit difference carries the count across a wrap of the
    // RTP timestamp.
    format.last_pts += static_cast<int32_t>(packet.timestamp - format.last_rtp);
  } else {
    if (!starts) return std::nullopt;
    format.started = true;
    if (!reference_) {
      reference_ = index;
      format.last_pts = 0;
    } else {
      // Start where the first timed format stands now: its latest packet
      // that could start timing, in this clock, plus the time since it
      // arrived.
      const Format& ref = formats_[*reference_];
      const int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(arrival - ref.start_arrival).count();
      format.last_pts = internal::ScaleFloor(ref.start_pts, format.clock_rate, ref.clock_rate) +
                        internal::ScaleFloor(since, format.clock_rate, 1000000000);
    }
  }
  format.last_rtp = packet.timestamp;
  if (starts) {
    format.start_pts = format.last_pts;
    format.start_arrival = arrival;
  }
  return format.last_pts;
}

}  // namespace rtp
