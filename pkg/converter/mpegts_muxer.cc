/*
 * Turns a camera's H.264 access units into TS segments. The units are sorted into units_, timed by
 * jumps_ and dtsExtractor_, then pass through w_ and the buffer b_ to the file f_. The TS writer
 * lives for one segment, while the estimator, the clock state and the continuity counters outlast
 * it. An open segment has to be ended with Close or FlushAndClose before the next Initialize.
 */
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

const base::Error kErrWaitingForIDR =
    base::Error::New("access unit dropped: the camera's clock jumped, waiting for the next IDR");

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
  held_since_.reset();
  h264Track_ = mpegts::Track{.pid = 0, .codec = mpegts::Codec::kH264};
  w_.emplace(&b_, std::span(&h264Track_, 1));
  if (continuity_) w_->ContinueFrom(*continuity_);
  // Read back from the new writer, because WriteH264 passes this copy with each access unit.
  h264Track_ = w_->tracks()[0];
  if (metrics_ != nullptr) metrics_->SegmentOpened();
  return {};
}

void MpegtsMuxer::SetCamera(std::string_view camera) {
  camera_ = camera;
  named_ = true;
  // SetWriters binds again with both values, so the two setters may be called in either order.
  f_.Bind(writers_, camera_);
  lock_site_ = &diag::LockStats::Site(camera, "muxer");
  trace_track_ = diag::Trace::Track(camera);
  metrics_ = &metrics::ForCamera(camera);
}

base::Error MpegtsMuxer::WriteH264(h264::AccessUnitView au, int64_t pts) {
  diag::TimedLock lock(mutex_, *lock_site_);
  if (H264Format == nullptr) return base::Error::New("no H.264 format to write");

  // Sets the two front places to empty views and drops the last access unit's units, keeping the
  // vector's capacity.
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
  // Parameter sets that came without a slice are already stored by now, so a later IDR can still
  // use them.
  if (units_.size() == kParameterSetPlaces || (!idr && !non_idr)) return {};

  h264::AccessUnitView list = std::span(units_).subspan(kParameterSetPlaces);
  if (idr) {
    const bool no_sps = H264Format->sps.empty();
    const bool no_pps = H264Format->pps.empty();
    if (no_sps || no_pps) {
      return base::Error::Format("access unit with an IDR slice dropped: no {} known",
                                 no_sps && no_pps ? "SPS and no PPS" : (no_sps ? "SPS" : "PPS"));
    }
    // The views are taken only after the loop, since a Store there may have moved the stored
    // bytes. Filling the reserved places puts SPS and PPS in front without shifting the other
    // units; a non-IDR access unit skips these places through the subspan.
    units_[0] = H264Format->sps;
    units_[1] = H264Format->pps;
    list = units_;
  }

  if (!dtsExtractor_ && !idr) return {};
  // Tested before the estimator is made, so an IDR that arrives with no segment open does not
  // count as the session's first.
  if (!w_) return base::Error::New("no segment is open");
  if (!dtsExtractor_) dtsExtractor_.emplace();

  // The camera's clock may jump; from the IDR after a jump the output runs
  // on from where it was (ClockJumps).
  const int64_t camera_pts = pts;
  ClockJumps::Decision decision = jumps_.Map(camera_pts, idr);
  if (decision.action == ClockJumps::Action::kDrop) return kErrWaitingForIDR;
  pts = decision.pts;
  int64_t dts = 0;
  if (decision.action == ClockJumps::Action::kRestart) {
    // A fresh estimator, as for the session's first IDR; the old one stays
    // when the fresh one refuses this IDR.
    h264::DTSExtractor fresh;
    auto [fresh_dts, err] = fresh.Extract(list, pts);
    if (err) {
      jumps_.Refused();
      return err;
    }
    *dtsExtractor_ = std::move(fresh);
    dts = fresh_dts;
    // Restart needs the camera's own PTS to work out the offset, and pts already holds the output
    // value here.
    LogJump(jumps_.Restart(decision, camera_pts));
  } else {
    auto [estimated, err] = dtsExtractor_->Extract(list, pts);
    if (err) {
      jumps_.Refused();
      return err;
    }
    dts = estimated;
  }
  // Recorded before the write, so the output clock moves on even when the write below fails.
  jumps_.Written(pts, dts);
  if (diag::Trace::On()) {
    size_t bytes = 0;
    for (h264::NalView nalu : list) bytes += nalu.size();
    diag::Trace::Instant(trace_track_, diag::kTraceAccessUnit, {"pts", pts}, {"bytes", static_cast<int64_t>(bytes)});
  }
  // The difference in Taken around the write is what this access unit added to the buffer, which
  // is what the metrics count.
  const uint64_t before = b_.Taken();
  base::Error write_err = w_->WriteH264(h264Track_, pts, dts, list);
  if (!write_err && metrics_ != nullptr) metrics_->AccessUnitWritten(b_.Taken() - before);
  HandOffOldBytes();
  return write_err;
}

// No timer runs here: the age is looked at only after an access unit has been written. At one
// every 40 ms, bytes first held at 0 ms go to the file with the access unit at 1000 ms.
void MpegtsMuxer::HandOffOldBytes() {
  if (b_.Buffered() == 0) {
    held_since_.reset();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!held_since_) {
    held_since_ = now;
  } else if (now - *held_since_ >= kMaxHold) {
    (void)b_.Flush();  // a failure is kept, as a full buffer's would be
    held_since_.reset();
  }
}

void MpegtsMuxer::SetWriters(files::Writers* writers) {
  writers_ = writers;
  f_.Bind(writers_, camera_);
}

void MpegtsMuxer::Fail(const base::Error& err) {
  if (named_) base::CameraFatal(camera_, err);
  base::Fatal(err);
}

void MpegtsMuxer::LogJump(const std::string& note) {
  // Goes by the name rather than named_, so a camera with an empty id gets a line without a
  // prefix.
  if (camera_.empty()) {
    base::Log(note);
  } else {
    base::Logf("{}: {}", camera_, note);
  }
}

void MpegtsMuxer::EndWriter() {
  // The counters must be read before the writer is destroyed; Initialize hands them to the next
  // one. Without a writer the earlier counters stay.
  if (w_) continuity_ = w_->continuity();
  w_.reset();
}

void MpegtsMuxer::Close() {
  if (!f_.is_open()) Fail(base::PathError("close", FileName, EINVAL));
  if (auto err = b_.Flush(); err) Fail(err);
  EndWriter();
  if (auto err = f_.Close(files::QueuedFile::OnFailure::kFatal); err) Fail(err);
}

base::Error MpegtsMuxer::FlushAndClose() {
  if (!f_.is_open()) return base::PathError("close", FileName, EINVAL);
  base::Error flush = b_.Flush();
  EndWriter();
  base::Error close = f_.Close(files::QueuedFile::OnFailure::kIgnore);
  // The flush came first, so its error wins over one from the close.
  return flush ? flush : close;
}

}  // namespace converter
