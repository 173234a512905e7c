#include "internal/media/packet_handler.h"

#include "internal/media/tracks.h"
#include "pkg/converter/mpegts_muxer.h"
#include "pkg/converter/pcm_to_aac.h"
#include "platform/base/log.h"
#include "platform/diag/trace.h"

namespace media {

namespace {

constexpr std::string_view kWaitingForTimestamp = "waiting for timestamp\n";

void LogWaiting(base::LogLimiter* log) {
  if (log != nullptr) {
    log->Log("waiting for timestamp", kWaitingForTimestamp);
  } else {
    base::Log(kWaitingForTimestamp);
  }
}

}  // namespace

H264Result ProcH264(const TimestampQuery& c, const sdp::Media& h264Media, h264::RTPDecoder& h264RTPDec,
                    const rtp::Packet& pkt, base::LogLimiter* log) {
  std::optional<int64_t> pts = c(h264Media, pkt);
  if (!pts) {
    LogWaiting(log);
    return {};
  }
  auto [au, err] = h264RTPDec.Decode(pkt);
  if (err) {
    if (base::Is(err, h264::kErrNeedMorePackets) || base::Is(err, h264::kErrNonStartingFragment)) {
      return {*pts, {}, {}};
    }
    return {0, {}, base::Error::Wrap("decoding H264 RTP packet", err)};
  }
  return {*pts, au, {}};
}

G711Result ProcG711(const TimestampQuery& c, const sdp::Media& g711Media, const g711::Depacketizer& g711RTPDec,
                    const rtp::Packet& pkt, base::LogLimiter* log) {
  std::optional<int64_t> pts = c(g711Media, pkt);
  if (!pts) {
    LogWaiting(log);
    return {};
  }
  auto [samples, err] = g711RTPDec.Decode(pkt.payload);
  if (err) return {0, {}, base::Error::Wrap("decoding G711 RTP packet", err)};
  return {*pts, samples, {}};
}

PacketHandler::PacketHandler(SessionTracks tracks)
    : t_(std::move(tracks)), trace_track_(diag::Trace::Track(t_.cuttedURI)) {}

bool PacketHandler::IsSelected(const sdp::Media& media, const sdp::Media* selected,
                               std::atomic<const sdp::Media*>& seen) {
  if (selected == nullptr) return false;
  if (seen.load(std::memory_order_relaxed) == &media) return true;
  if (!SameMedia(media, *selected)) return false;
  seen.store(&media, std::memory_order_relaxed);
  return true;
}

void PacketHandler::operator()(const sdp::Media& media, const sdp::Format& format, const rtp::Packet& pkt) {
  if (diag::Trace::On()) {
    diag::Trace::Instant(trace_track_, diag::kTracePacket, {"media", format.h264 ? 0 : (format.g711 ? 1 : 2)},
                         {"bytes", static_cast<int64_t>(pkt.payload.size())});
  }
  if (format.g711) {
    if (!IsSelected(media, t_.g711Media, g711_seen_)) return;
    auto [pts, samples, err] = ProcG711(t_.c, *t_.g711Media, *t_.g711RTPDec, pkt, &log_);
    (void)pts;
    if (err) log_.Log("process G711 error", fmt::format("{}: process G711 error: {}\n", t_.cuttedURI, err.Text()));
    // The AAC bytes are not stored: segments carry video only.
    auto [aac, aac_err] = converter::ConvertG711ToAAC(samples, format.g711->mulaw);
    if (aac_err) {
      log_.Log("converting G711", fmt::format("{}: converting G711 to AAC frame: {}\n", t_.cuttedURI, aac_err.Text()));
    }
    return;
  }
  if (format.h264) {
    if (!IsSelected(media, t_.h264Media, h264_seen_)) return;
    auto [pts, au, err] = ProcH264(t_.c, *t_.h264Media, *t_.h264RTPDec, pkt, &log_);
    (void)err;  // depacketizer errors lose what they lose; recording goes on
    // An empty access unit would write nothing, so the muxer's lock is only
    // taken for complete ones. The muxer's errors only mean that this
    // access unit was not written.
    if (!au.empty()) (void)t_.currentMpegtsMuxer->WriteH264(au, pts);
    // The muxer has copied what it keeps: the room of a large picture goes
    // back to the thread's other cameras now, not at this one's next packet.
    t_.h264RTPDec->Release();
  }
}

}  // namespace media
