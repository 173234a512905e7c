#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/converter/clock_jumps.h"
#include "platform/base/error.h"
#include "platform/diag/lock_stats.h"
#include "platform/diag/trace.h"
#include "platform/files/writers.h"
#include "platform/h264/dts_extractor.h"
#include "platform/h264/nalu.h"
#include "platform/metrics/metrics.h"
#include "platform/mpegts/buffered_writer.h"
#include "platform/mpegts/writer.h"
#include "platform/sdp/formats.h"

namespace sdp {
struct Mpeg4AudioFormat;
}  // namespace sdp

namespace converter {

// The segment muxer of one camera session: it turns H.264 access units
// into MPEG-TS segment files, one PES per access unit, through a buffer of
// kBlockSize bytes that goes to the file when it is full, when its oldest
// byte has waited kMaxHold, and at Close. With writers (SetWriters) the
// file calls are made by their threads, so a disk that holds a call up
// never holds the caller; see platform/files. Timestamps run on across segments; the DTS estimator is made on
// the first IDR access unit and kept for the whole session, unless the
// camera's clock jumps: the IDR after a jump starts a fresh estimator, and
// the output timestamps run on from where they were (ClockJumps).
//
// Locking: WriteH264 takes mutex() itself. Initialize, Close, FlushAndClose
// and IsOpen expect the caller to hold it; a rotation holds it from its
// Close to the next Initialize, so no access unit falls between segments.
class MpegtsMuxer {
 public:
  // What a crash may lose of a camera's recording: what the buffer holds,
  // at most kBlockSize bytes and never more than kMaxHold of the stream,
  // and what the writer threads have not yet written (nothing while the
  // disk keeps up).
  static constexpr size_t kBlockSize = size_t{64} << 10;
  static constexpr std::chrono::milliseconds kMaxHold{1000};

  MpegtsMuxer();
  // Releases a segment still open without writing out its buffer; the
  // session ends segments with Close.
  ~MpegtsMuxer();
  MpegtsMuxer(const MpegtsMuxer&) = delete;
  MpegtsMuxer& operator=(const MpegtsMuxer&) = delete;

  // Path of the segment the next Initialize opens.
  std::string FileName;
  // The session's H.264 format record; the muxer replaces its sps and pps
  // with every parameter set that arrives in the stream. Owned by the
  // session.
  sdp::H264Format* H264Format = nullptr;
  // Not set and not read: segments carry video only.
  sdp::Mpeg4AudioFormat* Mpeg4AudioFormat = nullptr;

  // Opens FileName (created or truncated, 0666 before the umask) and starts
  // a fresh TS writer over it: tables and a PCR before its first access
  // unit, continuity counters from 0 in the session's first segment and
  // from where the segment before left them in every later one. Without
  // writers, a failed open's error ("open <path>: <reason>") is returned
  // and no segment is open; with writers the open is queued, and its
  // failure is the camera's fatal end (see files::QueuedFile). A segment
  // still open is an error; it stays open.
  base::Error Initialize();

  // Writes one access unit with its PTS (90 kHz) into the open segment,
  // under the lock:
  //  - empty units and delimiters are dropped; SPS and PPS units replace
  //    those of H264Format and are not written where they stand;
  //  - an access unit without a slice, or any before the session's first
  //    IDR, writes nothing and is no error;
  //  - an IDR access unit gets the stored SPS and PPS in front; without
  //    both it is dropped with an error, since nothing could decode it;
  //  - the PTS written is pts moved by what the camera's clock jumps have
  //    asked for (ClockJumps::offset), 0 until the first jump; after a jump
  //    access units are dropped with an error up to the next IDR, which
  //    gets a fresh estimator (DTS = PTS) and is presented one frame after
  //    the latest picture written; one line tells of each jump;
  //  - the DTS comes from the estimator; when it fails, its error is
  //    returned and nothing is written;
  //  - a write failure is returned (with writers, once a writer thread has
  //    met it); the buffer keeps it, so every later access unit of the
  //    segment fails the same way.
  base::Error WriteH264(h264::AccessUnitView au, int64_t pts);

  // Writes out the buffer and closes the segment. A failure ends the
  // process (base::CameraFatal once SetCamera named the camera) with
  // "write <path>: <reason>" or "close <path>: <reason>", from the caller
  // or, with writers, from the writer thread; so does a Close without an
  // open segment, with "close <FileName>: invalid argument".
  void Close();

  // Close's work without ending the process, for the exit path: writes out
  // the buffer and closes the file even when the write fails. Without
  // writers it returns the first failure; with them failures are dropped.
  // Without an open segment: "close <FileName>: invalid argument".
  base::Error FlushAndClose();

  // True while a segment is open.
  bool IsOpen() const { return f_.is_open(); }

  // The writer threads that make the file calls from the next Initialize
  // on; null (the default): made at once by the caller. Before recording.
  void SetWriters(files::Writers* writers);
  // Runs fn once every file call queued so far has been made (at once
  // without writers). Callable without the lock.
  void AfterFileCalls(std::function<void()> fn) { f_.AfterCalls(std::move(fn)); }

  // The muxer's lock. Timed, so that an exit path can give up on it.
  std::timed_mutex& mutex() { return mutex_; }
  // Where waits for the lock are counted for the diagnostics listener;
  // callers that take the lock themselves take it through diag::TimedLock
  // with this site.
  diag::LockSite& lock_site() { return *lock_site_; }
  // Names the camera in the diagnostics (lock waits, trace events) and
  // counts its segments and access units in the camera's metrics; before
  // it the muxer counts as the process's own and in no metrics. Call
  // before recording.
  void SetCamera(std::string_view camera);

  // What is added to the camera's PTS for the PTS written (see WriteH264).
  int64_t pts_offset() const { return jumps_.offset(); }

 private:
  // Logs a line of the clock jumps, after the camera's name.
  void LogJump(const std::string& note);
  // Drops the segment's TS writer, keeping its continuity counters for the
  // next one.
  void EndWriter();
  // Hands what the buffer holds to the file once its oldest byte has
  // waited kMaxHold.
  void HandOffOldBytes();
  // The camera's fatal end, or the process's while no camera is named.
  [[noreturn]] void Fail(const base::Error& err);

  files::QueuedFile f_;
  mpegts::BufferedWriter b_{nullptr, kBlockSize};
  // When the oldest byte in the buffer came; nothing while it is empty.
  std::optional<std::chrono::steady_clock::time_point> held_since_;
  std::optional<mpegts::Writer> w_;
  // Where the last segment's writer left its continuity counters.
  std::optional<mpegts::Writer::Continuity> continuity_;
  mpegts::Track h264Track_;
  std::optional<h264::DTSExtractor> dtsExtractor_;
  ClockJumps jumps_;
  std::string camera_;
  bool named_ = false;  // SetCamera was called; an empty camera id is one too
  files::Writers* writers_ = nullptr;
  std::timed_mutex mutex_;
  diag::LockSite* lock_site_ = &diag::LockStats::Site("", "muxer");
  uint32_t trace_track_ = diag::Trace::Track("");
  metrics::CameraMetrics* metrics_ = nullptr;
  // The units handed on, reused from one access unit to the next. Its
  // first two places are kept for the SPS and PPS of an IDR access unit.
  std::vector<h264::NalView> units_;
};

}  // namespace converter
