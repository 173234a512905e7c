#include "pkg/converter/mpegts_muxer.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/base/duration.h"
#include "platform/base/fatal.h"
#include "platform/base/log.h"
#include "platform/base/syserror.h"

namespace converter {
namespace {

constexpr size_t kParameterSetPlaces = 2;

// Stores a parameter set in the format record. The unit may be a view of
// the record's own bytes (a caller that hands the stored set on), which
// must not be assigned to itself.
void Store(h264::Bytes& stored, h264::NalView nalu) {
  if (nalu.data() == stored.data() && nalu.size() == stored.size()) return;
  stored.assign(nalu.begin(), nalu.end());
}

}  // namespace

MpegtsMuxer::MpegtsMuxer() { units_.reserve(16); }

MpegtsMuxer::~MpegtsMuxer() = default;

base::Error MpegtsMuxer::Initialize() {
  if (f_.is_open()) return base::Error::Format("initialize {}: segment {} is still open", FileName, f_.path());
  w_.reset();
  if (auto err = f_.Open(FileName); err) return err;
  b_.Reset(&f_);
  h264Track_ = mpegts::Track{.pid = 0, .codec = mpegts::Codec::kH264};
  w_.emplace(&b_, std::span(&h264Track_, 1));
  if (continuity_) w_->ContinueFrom(*continuity_);
  h264Track_ = w_->tracks()[0];
  if (metrics_ != nullptr) metrics_->SegmentOpened();
  return {};
}

void MpegtsMuxer::SetCamera(std::string_view camera) {
  camera_ = camera;
  lock_site_ = &diag::LockStats::Site(camera, "muxer");
  trace_track_ = diag::Trace::Track(camera);
  metrics_ = &metrics::ForCamera(camera);
}

base::Error MpegtsMuxer::WriteH264(h264::AccessUnitView au, int64_t pts) {
  diag::TimedLock lock(mutex_, *lock_site_);
  if (H264Format == nullptr) return base::Error::New("no H.264 format to write");

  units_.assign(kParameterSetPlaces, h264::NalView());
  bool idr = false;
  bool non_idr = false;
  for (h264::NalView nalu : au) {
    if (nalu.empty()) continue;
    switch (h264::TypeOf(nalu)) {
      case h264::NalType::kNonIDR:
        non_idr = true;
        units_.push_back(nalu);
        break;
      case h264::NalType::kIDR:
        idr = true;
        units_.push_back(nalu);
        break;
      case h264::NalType::kSPS:
        Store(H264Format->sps, nalu);
        break;
      case h264::NalType::kPPS:
        Store(H264Format->pps, nalu);
        break;
      case h264::NalType::kAccessUnitDelimiter:
        break;
      default:
        units_.push_back(nalu);
        break;
    }
  }
  if (units_.size() == kParameterSetPlaces || (!idr && !non_idr)) return {};

  h264::AccessUnitView list = std::span(units_).subspan(kParameterSetPlaces);
  if (idr) {
    const bool no_sps = H264Format->sps.empty();
    const bool no_pps = H264Format->pps.empty();
    if (no_sps || no_pps) {
      return base::Error::Format("access unit with an IDR slice dropped: no {} known",
                                 no_sps && no_pps ? "SPS and no PPS" : (no_sps ? "SPS" : "PPS"));
    }
    units_[0] = H264Format->sps;
    units_[1] = H264Format->pps;
    list = units_;
  }

  if (!dtsExtractor_ && !idr) return {};
  if (!w_) return base::Error::New("no segment is open");
  if (!dtsExtractor_) dtsExtractor_.emplace();

  auto [dts, err] = dtsExtractor_->Extract(list, pts);
  if (err) {
    // A camera that restarts its encoder may step its RTP clock back while
    // keeping its SSRC. Every access unit is then presented before the last
    // DTS, which the estimator refuses; waiting for the PTS to pass it again
    // would lose as much video as the clock went back. An IDR picture
    // refused for that reason starts the decode timestamps afresh, as the
    // session's first one did. The fresh estimator is kept only when it
    // takes the IDR: a refusal for any other reason leaves the old one.
    if (!last_dts_ || pts >= *last_dts_) return err;
    earliest_refused_pts_ = std::min(pts, earliest_refused_pts_.value_or(pts));
    if (!idr) return err;
    auto [restart_dts, restart_err] = RestartDTS(list, pts);
    if (restart_err) return err;
    dts = restart_dts;
  }
  last_dts_ = dts;
  earliest_refused_pts_.reset();
  if (diag::Trace::On()) {
    size_t bytes = 0;
    for (h264::NalView nalu : list) bytes += nalu.size();
    diag::Trace::Instant(trace_track_, diag::kTraceAccessUnit, {"pts", pts}, {"bytes", static_cast<int64_t>(bytes)});
  }
  const uint64_t before = b_.Taken();
  base::Error write_err = w_->WriteH264(h264Track_, pts, dts, list);
  if (!write_err && metrics_ != nullptr) metrics_->AccessUnitWritten(b_.Taken() - before);
  return write_err;
}

MpegtsMuxer::DTSRestart MpegtsMuxer::RestartDTS(h264::AccessUnitView list, int64_t pts) {
  h264::DTSExtractor fresh;
  auto [dts, err] = fresh.Extract(list, pts);
  if (err) return {0, err};
  // How far the clock went back: from the last DTS to the earliest PTS
  // refused since, the picture presented next after the step (this IDR's
  // PTS is among them). PTS come from the network: the step may be anything.
  int64_t ticks = 0;
  constexpr int64_t kMaxTicks = std::numeric_limits<int64_t>::max() / 100000;
  if (__builtin_sub_overflow(*last_dts_, *earliest_refused_pts_, &ticks) || ticks > kMaxTicks) ticks = kMaxTicks;
  const auto back = std::chrono::nanoseconds(ticks * 100000 / 9);  // 90 kHz
  if (camera_.empty()) {
    base::Logf("timestamps went back by {}: decode timestamps start again at this IDR", base::DurationString(back));
  } else {
    base::Logf("{}: timestamps went back by {}: decode timestamps start again at this IDR", camera_,
               base::DurationString(back));
  }
  *dtsExtractor_ = std::move(fresh);
  return {dts, {}};
}

void MpegtsMuxer::EndWriter() {
  if (w_) continuity_ = w_->continuity();
  w_.reset();
}

void MpegtsMuxer::Close() {
  if (!f_.is_open()) base::Fatal(base::PathError("close", FileName, EINVAL));
  if (auto err = b_.Flush(); err) base::Fatal(err);
  EndWriter();
  if (auto err = f_.Close(); err) base::Fatal(err);
}

base::Error MpegtsMuxer::FlushAndClose() {
  if (!f_.is_open()) return base::PathError("close", FileName, EINVAL);
  base::Error flush = b_.Flush();
  EndWriter();
  base::Error close = f_.Close();
  return flush ? flush : close;
}

}  // namespace converter
