#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/base/log_limiter.h"
#include "platform/g711/depacketizer.h"
#include "platform/h264/nalu.h"
#include "platform/h264/rtp_depacketizer.h"
#include "platform/rtp/packet.h"
#include "platform/sdp/sdp.h"

namespace converter {
class MpegtsMuxer;
}

namespace media {

// The client's packet timestamp: the presentation time of a packet of a
// media in its format's clock, or nothing yet.
using TimestampQuery = std::function<std::optional<int64_t>(const sdp::Media&, const rtp::Packet&)>;

struct H264Result {
  int64_t pts = 0;          // 90 kHz
  h264::AccessUnitView au;  // empty until a packet completes an access unit
  base::Error err;
};

// Times an H.264 packet and runs it through the depacketizer. Before the
// first packet from which timing can start it logs "waiting for timestamp"
// and drops the packet. Packets that only add to an access unit, and
// continuation fragments before any start, return the timestamp and no
// access unit; other depacketizer errors are wrapped as "decoding H264 RTP
// packet: ...".
// The line goes through log, when given, limited with the camera's other
// lines of its kind.
H264Result ProcH264(const TimestampQuery& c, const sdp::Media& h264Media, h264::RTPDecoder& h264RTPDec,
                    const rtp::Packet& pkt, base::LogLimiter* log = nullptr);

struct G711Result {
  int64_t pts = 0;         // in the G.711 format's clock
  h264::ByteView samples;  // a view of the packet's payload
  base::Error err;
};

// Times a G.711 packet and takes its samples out ("decoding G711 RTP
// packet: ..." when the payload does not fit the channel count).
G711Result ProcG711(const TimestampQuery& c, const sdp::Media& g711Media, const g711::Depacketizer& g711RTPDec,
                    const rtp::Packet& pkt, base::LogLimiter* log = nullptr);

// What the packet handler works with; all of it belongs to one camera
// session, which keeps it alive while the handler is installed. Absent
// tracks have null media and decoder.
struct SessionTracks {
  std::string cuttedURI;
  TimestampQuery c;
  const sdp::Media* h264Media = nullptr;
  const sdp::Media* g711Media = nullptr;
  converter::MpegtsMuxer* currentMpegtsMuxer = nullptr;
  h264::RTPDecoder* h264RTPDec = nullptr;
  const g711::Depacketizer* g711RTPDec = nullptr;
};

// The packet handler the session installs on its client. H.264 packets go
// through ProcH264 into WriteH264, after which the depacketizer's access
// unit is released (RTPDecoder::Release), G.711 packets through ProcG711
// into the AAC conversion; everything else is ignored. Packets of a second
// media of the same kind are ignored too: they would otherwise be mixed
// into the selected track's depacketizer. The client calls it for one media at a
// time, and for video and audio at the same time. Its log lines are
// limited per kind (base::LogLimiter): a camera sending garbage at line
// rate gets a line a second of each kind.
class PacketHandler {
 public:
  explicit PacketHandler(SessionTracks tracks);
  PacketHandler(const PacketHandler&) = delete;
  PacketHandler& operator=(const PacketHandler&) = delete;

  void operator()(const sdp::Media& media, const sdp::Format& format, const rtp::Packet& pkt);

 private:
  // Whether media (the client's copy) is the selected one; the answer for
  // the client's reference is remembered, since it stays the same.
  static bool IsSelected(const sdp::Media& media, const sdp::Media* selected, std::atomic<const sdp::Media*>& seen);

  SessionTracks t_;
  uint32_t trace_track_;
  base::LogLimiter log_;
  std::atomic<const sdp::Media*> h264_seen_{nullptr};
  std::atomic<const sdp::Media*> g711_seen_{nullptr};
};

}  // namespace media
