#include "internal/procRTSP/proc_rtsp.h"

#include <sys/stat.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "internal/config/config.h"
#include "internal/config/waiter.h"
#include "internal/media/packet_handler.h"
#include "internal/media/tracks.h"
#include "internal/procRTSP/cut_uri.h"
#include "pkg/converter/mpegts_muxer.h"
#include "platform/base/fatal.h"
#include "platform/base/log.h"
#include "platform/base/syserror.h"
#include "platform/diag/lock_stats.h"
#include "platform/diag/tasks.h"
#include "platform/diag/trace.h"
#include "platform/g711/depacketizer.h"
#include "platform/h264/rtp_depacketizer.h"
#include "platform/metrics/metrics.h"
#include "platform/rtsp/client.h"
#include "platform/url/url.h"
#include "protos/gens/m3u8_gen.h"
#include "protos/packet_catcher.h"

namespace procRTSP {
namespace {

using namespace std::chrono_literals;

// Creates path with its missing parents (mode before the umask); an
// existing directory is accepted.
base::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::PathError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Made meanwhile by someone else, or the path ends in "/" and names a
    // directory made just above.
    if (e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::PathError("mkdir", path, e);
  }
  return {};
}

// What had arrived on a camera's ports when the process was asked to end:
// its client is asked to read them in the exit's first step, and its
// segment's flush waits for that in the next, at most kReadArrivedBound
// from the asking (the camera's thread may be the failing one, or stuck).
struct ArrivedAtExit {
  std::future<void> read;
  std::chrono::steady_clock::time_point deadline;
};
constexpr auto kReadArrivedBound = 250ms;

base::ExitHook ExitRead(rtsp::Client& c, std::shared_ptr<ArrivedAtExit> arrived) {
  return base::ExitHook(base::ExitStep::kReceived, [&c, arrived = std::move(arrived)] {
    arrived->deadline = std::chrono::steady_clock::now() + kReadArrivedBound;
    arrived->read = c.ReadArrived();
  });
}

// The exit's step for one camera's segment: its open segment's buffered
// tail and close go to the writers, which the next step waits for, when
// the process ends for another camera's failure or a signal. Gives up on
// a muxer whose lock is not had within a second (the failing thread itself
// holding it). The hook goes with the object, before the muxer does.
base::ExitHook ExitFlush(converter::MpegtsMuxer& muxer, std::shared_ptr<ArrivedAtExit> arrived) {
  return base::ExitHook(base::ExitStep::kSegments, [&muxer, arrived = std::move(arrived)] {
    if (arrived->read.valid()) arrived->read.wait_until(arrived->deadline);
    // Polled rather than try_lock_for, which thread checkers cannot follow.
    auto deadline = std::chrono::steady_clock::now() + 1s;
    while (!muxer.mutex().try_lock()) {
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(muxer.mutex(), std::adopt_lock);
    if (muxer.IsOpen()) (void)muxer.FlushAndClose();
  });
}

// Waits, without holding the thread, until every file call that the muxer
// has queued so far has been made: a failed one has ended the process by
// then. A call that the disk holds up keeps the wait going until the
// writers' stall check ends the process.
asio::awaitable<void> FileCallsMade(converter::MpegtsMuxer& muxer) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&muxer, ex](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        muxer.AfterFileCalls([h, ex] { asio::post(ex, [h] { std::move (*h)(); }); });
      },
      asio::use_awaitable);
}

// Test seam: KESTRELVAULT_TEST_THROW_IN_ROTATION=<camera id> gives that
// camera a first rotation one second after playback starts, which throws
// inside its step, under the muxer's lock. The whole-process tests check
// through it that an exception escaping a rotation is the camera's fatal
// end.
bool ThrowInRotationForTesting(std::string_view camera) {
  const char* named = std::getenv("KESTRELVAULT_TEST_THROW_IN_ROTATION");
  return named != nullptr && camera == named;
}

// The rotation clock: ticks every period counted from its start and keeps
// at most one pending tick, so a tick that falls due while a rotation runs
// is delivered once right after it and further ones are dropped.
class Ticker {
 public:
  Ticker(asio::any_io_executor ex, std::chrono::nanoseconds period)
      : timer_(ex), start_(std::chrono::steady_clock::now()), period_(period) {}

  // Waits for the next tick; false once the clock is stopped.
  asio::awaitable<bool> Next() {
    if (stopped_) co_return false;
    auto now = std::chrono::steady_clock::now();
    int64_t due = (now - start_) / period_;  // ticks due by now
    if (due >= next_) {
      // A pending tick: delivered at once, the other missed ones dropped.
      next_ = due + 1;
      co_return true;
    }
    timer_.expires_at(start_ + next_ * period_);
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) co_return false;
    ++next_;
    co_return true;
  }

  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds period_;
  int64_t next_ = 1;  // index of the next tick
  std::atomic<bool> stopped_{false};
};

// The rotation task: every tick, as one step under the muxer's lock, closes
// the segment and opens the next one. A failure of either ends the process
// from here, with none of the session's clean-ups.
asio::awaitable<void> Rotate(Ticker& ticker, converter::MpegtsMuxer& muxer, protos::FileName& fn, const bool& stopped,
                             std::string camera, bool throw_for_testing) {
  diag::Task task = diag::Tasks::Register(camera, "rotation", "waiting for the next period");
  const uint32_t track = diag::Trace::Track(camera);
  // Awaited results are taken into variables before they are tested:
  // GCC 12 miscompiles a co_await inside a condition.
  for (;;) {
    bool tick = co_await ticker.Next();
    if (!tick) co_return;
    task.SetState("rotating");
    std::string path;
    {
      diag::TraceSpan span(track, diag::kTraceRotation, {"segment", fn.Number + 1});
      diag::TimedLock lock(muxer.mutex(), muxer.lock_site());
      // The session's end took the lock first and closed the segment.
      if (stopped) co_return;
      if (throw_for_testing) throw std::runtime_error("rotation failure injected for a test");
      muxer.Close();
      path = fn.SetNumNTime();
      muxer.FileName = path;
      if (auto err = muxer.Initialize()) base::CameraFatal(camera, err);
    }
    base::LogValues("New file for recording created:", url::RedactQuery(path));
    task.SetState("waiting for the next period");
  }
}

std::vector<asio::any_io_executor> g_playlist_executors;
std::atomic<size_t> g_next_playlist_executor{0};
files::Writers* g_segment_writers = nullptr;

}  // namespace

void SetSegmentWriters(files::Writers* writers) { g_segment_writers = writers; }

void SetPlaylistExecutors(std::vector<asio::any_io_executor> executors) { g_playlist_executors = std::move(executors); }

asio::awaitable<base::Error> ProcRTSP(std::string dir, int64_t period, std::string URI) {
  auto ex = co_await asio::this_coro::executor;

  // A URL that does not parse may hold its password anywhere, and the
  // camera id cut from it would carry it into directory names: nothing is
  // made for it.
  auto [u, url_err] = url::Parse(URI);
  if (url_err) co_return base::Error::Wrap("parse URL error", url_err);

  // Camera id, naming record, segment directory.
  const std::string cuttedURI = CutURI(URI);
  // The id as log lines and diagnostics show it: an id cut from a URL that
  // takes its credentials in the query ("live?token=...") holds them.
  const std::string camera = url::RedactQuery(cuttedURI);
  diag::Task task = diag::Tasks::Register(camera, "camera session", "starting");
  metrics::CameraMetrics& camera_metrics = metrics::ForCamera(camera);
  camera_metrics.SetState(metrics::State::kStarting);
  protos::FileName fn = protos::CreateFileName(dir, config::resolutions(), cuttedURI, period);
  if (auto err = MkdirAll(fn.Path, 0755)) co_return base::Error::Wrap("mkdirall error", err);

  // The playlists run on their own clock until the process ends.
  asio::any_io_executor playlist_ex = ex;
  if (!g_playlist_executors.empty()) {
    playlist_ex = g_playlist_executors[g_next_playlist_executor++ % g_playlist_executors.size()];
  }
  asio::co_spawn(playlist_ex,
                 gens::MediaPlaylistGenerator(dir + "/data/" + cuttedURI, "", fn.Duration, config::resolutions()),
                 base::FatalOnException(camera));

  rtsp::ClientSettings client_settings;
  client_settings.metrics = &camera_metrics;
  rtsp::Client c(ex, std::move(client_settings));
  if (auto err = c.Start(u.scheme, u.host)) co_return base::Error::Wrap("connect to the server error", err);

  // From here on every way out closes the client.
  task.SetState("describing");
  rtsp::DescribeResult d = co_await c.Describe(u);
  if (d.err) {
    co_await c.Close();
    co_return base::Error::Wrap("medias not found", d.err);
  }
  const sdp::SessionDescription& desc = d.desc;
  // What the description held that could not be read and was passed over.
  for (const std::string& note : desc.skipped) base::Logf("{}: session description: {}", camera, note);
  if (desc.skipped_more > 0) {
    base::Logf("{}: session description: {} more parts skipped", camera, desc.skipped_more);
  }

  // Tracks; a track that is not found stays absent.
  auto h264 = media::CheckH264Format(desc);
  auto g711 = media::CheckG711Format(desc);
  std::optional<sdp::H264Format> h264Format;
  std::unique_ptr<h264::RTPDecoder> h264RTPDec;
  if (h264.format != nullptr) {
    h264Format = *h264.format->h264;
    auto [dec, err] = h264::RTPDecoder::Create(h264Format->packetization_mode);
    if (err) {
      co_await c.Close();
      co_return base::Error::Wrap("create H264 decoder error", err);
    }
    h264RTPDec = std::move(dec);
  }
  std::optional<g711::Depacketizer> g711RTPDec;
  if (g711.format != nullptr) g711RTPDec.emplace(g711.format->g711->channel_count);

  task.SetState("waiting for the period boundary");
  camera_metrics.SetState(metrics::State::kWaiting);
  co_await config::Waiter(period);
  base::Log("Start recording");

  // First segment. From here on the clean-ups also close the segment.
  task.SetState("setting up");
  converter::MpegtsMuxer currentMpegtsMuxer;
  currentMpegtsMuxer.SetWriters(g_segment_writers);
  currentMpegtsMuxer.SetCamera(camera);
  currentMpegtsMuxer.FileName = fn.SetNumNTime();
  currentMpegtsMuxer.H264Format = h264Format ? &*h264Format : nullptr;
  base::Error open_err;
  {
    diag::TimedLock lock(currentMpegtsMuxer.mutex(), currentMpegtsMuxer.lock_site());
    open_err = currentMpegtsMuxer.Initialize();
  }
  if (open_err) {
    co_await c.Close();
    base::CameraFatal(camera, open_err);
  }
  // With writers the open is queued; nothing goes to the camera before it
  // has been made (a failed one has ended the process by then).
  co_await FileCallsMade(currentMpegtsMuxer);
  // Both hooks run on the exit's one thread, one step after the other.
  auto arrived_at_exit = std::make_shared<ArrivedAtExit>();
  base::ExitHook exit_read = ExitRead(c, arrived_at_exit);
  base::ExitHook exit_flush = ExitFlush(currentMpegtsMuxer, arrived_at_exit);
  bool stopped = false;  // set under the muxer's lock when the session ends
  // Closes the segment and waits until its calls are made, so that a
  // failed write or close of it is the fatal end reported.
  auto close_segment = [&]() -> asio::awaitable<void> {
    {
      diag::TimedLock lock(currentMpegtsMuxer.mutex(), currentMpegtsMuxer.lock_site());
      stopped = true;
      currentMpegtsMuxer.Close();
    }
    co_await FileCallsMade(currentMpegtsMuxer);
  };

  base::Error setup_err = co_await c.SetupAll(d.base_url, desc.medias);
  if (setup_err) {
    co_await close_segment();
    co_await c.Close();
    base::CameraFatal(camera, setup_err);
  }

  media::PacketHandler handler({
      camera,
      [&c](const sdp::Media& m, const rtp::Packet& p) -> std::optional<int64_t> {
        auto r = c.PacketPTS(m, p);
        if (!r.ok) return std::nullopt;
        return r.pts;
      },
      h264.media,
      g711.media,
      &currentMpegtsMuxer,
      h264RTPDec.get(),
      g711RTPDec ? &*g711RTPDec : nullptr,
  });
  c.OnPacketRTP([&handler](const sdp::Media& m, const sdp::Format& f, const rtp::Packet& p) { handler(m, f, p); });

  rtsp::PlayResult play = co_await c.Play();
  if (play.err) {
    base::Logf("camera {}: {}", camera, play.err.Text());
    base::LogValues("Ошибка запуска воспроизведения:", play.err.Text());
    base::Exit(1);
  }

  // Rotation every period, counted from now.
  const bool throw_in_rotation = ThrowInRotationForTesting(camera);
  Ticker ticker(ex, throw_in_rotation ? std::chrono::nanoseconds(1s) : std::chrono::minutes(period));
  asio::co_spawn(ex, Rotate(ticker, currentMpegtsMuxer, fn, stopped, camera, throw_in_rotation),
                 base::FatalOnException(camera));

  c.OnRequest([](const rtsp::Request& req) {
    if (req.method == "TEARDOWN") base::Logf("got TEARDOWN request from server: {}", rtsp::ToString(req));
  });

  // The end: the client's ending error is fatal, after the clean-ups in
  // reverse order of their registration.
  task.SetState("recording");
  camera_metrics.SetState(metrics::State::kRecording);
  base::Error err = co_await c.Wait();
  task.SetState("ending");
  camera_metrics.SetState(metrics::State::kEnded);
  ticker.Stop();
  co_await close_segment();
  co_await c.Close();
  base::CameraFatal(camera, err);
}

}  // namespace procRTSP
