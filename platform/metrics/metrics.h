#pragma once

// The recorder's health figures, for Prometheus to scrape from the
// diagnostics listener (/metrics): one block of counters per camera,
// registered once when the camera's session starts and kept for the life
// of the process, and a few figures of the process itself.
//
// The packet path and the muxer only add to their camera's block: relaxed
// atomic operations on the block's own cache lines, no lock and no
// allocation. A scrape reads the blocks as they are; the figures of one
// camera may then be a packet apart from each other, never torn.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// Where a camera's session is. Exposed as a state set: one series per
// state, 1 for the one it is in.
enum class State : uint8_t {
  kStarting,   // connecting, describing
  kWaiting,    // waiting for the period boundary, setting up
  kRecording,  // playing, a segment open
  kEnded,      // the RTSP session ended; the process is ending
};
inline constexpr const char* kStateNames[] = {"starting", "waiting", "recording", "ended"};

// How the camera's media come: not set up yet, RTP over UDP, or
// interleaved in the RTSP connection.
enum class Transport : uint8_t { kNone, kUDP, kTCP };
inline constexpr const char* kTransportNames[] = {"none", "udp", "tcp"};

// CLOCK_MONOTONIC_COARSE in nanoseconds: a few nanoseconds to read, ticks
// every few milliseconds, which is plenty for "seconds since".
int64_t CoarseNowNs() noexcept;

class CameraMetrics {
 public:
  explicit CameraMetrics(std::string camera);
  CameraMetrics(const CameraMetrics&) = delete;
  CameraMetrics& operator=(const CameraMetrics&) = delete;

  // The camera id as the label shows it (any password masked).
  const std::string& camera() const { return camera_; }

  // The packet path: an RTP packet of a set-up media taken from the
  // network, and packets found missing in the sequence numbers.
  void PacketReceived() noexcept {
    packets_received_.fetch_add(1, std::memory_order_relaxed);
    last_packet_ns_.store(CoarseNowNs(), std::memory_order_relaxed);
  }
  void PacketsLost(uint64_t n) noexcept { packets_lost_.fetch_add(n, std::memory_order_relaxed); }

  // The muxer: an access unit written into the segment as bytes of TS,
  // and a segment file opened for writing.
  void AccessUnitWritten(uint64_t bytes) noexcept {
    access_units_written_.fetch_add(1, std::memory_order_relaxed);
    bytes_written_.fetch_add(bytes, std::memory_order_relaxed);
    last_write_ns_.store(CoarseNowNs(), std::memory_order_relaxed);
  }
  void SegmentOpened() noexcept { segments_.fetch_add(1, std::memory_order_relaxed); }

  void SetState(State s) noexcept { state_.store(static_cast<uint8_t>(s), std::memory_order_relaxed); }
  void SetTransport(Transport t) noexcept { transport_.store(static_cast<uint8_t>(t), std::memory_order_relaxed); }

  // An RTSP request of the recorder and the status of its answer; status 0
  // when no answer came (the connection failed or the answer timed out).
  // Requests are rare (a few at start, a keep-alive every half minute), so
  // this takes the block's own lock.
  void RequestAnswered(std::string_view method, int status);

  struct RequestCount {
    std::string method;
    int status = 0;
    uint64_t count = 0;
  };
  struct Snapshot {
    std::string camera;
    State state = State::kStarting;
    Transport transport = Transport::kNone;
    uint64_t packets_received = 0;
    uint64_t packets_lost = 0;
    uint64_t access_units_written = 0;
    uint64_t bytes_written = 0;
    uint64_t segments = 0;
    // Seconds since the last packet and the last access unit written;
    // before the first one, since the camera was registered, so that a
    // camera that never sends shows as silent from its start.
    double since_last_packet = 0;
    double since_last_write = 0;
    std::vector<RequestCount> requests;  // by method, then status
  };
  Snapshot Read(int64_t now_ns) const;

 private:
  const std::string camera_;
  const int64_t registered_ns_;
  // The packet path's figures on a line of their own, away from the
  // muxer's, which another thread may write at the same time.
  alignas(64) std::atomic<uint64_t> packets_received_{0};
  std::atomic<uint64_t> packets_lost_{0};
  std::atomic<int64_t> last_packet_ns_{0};
  std::atomic<uint8_t> transport_{0};
  alignas(64) std::atomic<uint64_t> access_units_written_{0};
  std::atomic<uint64_t> bytes_written_{0};
  std::atomic<int64_t> last_write_ns_{0};
  std::atomic<uint64_t> segments_{0};
  std::atomic<uint8_t> state_{0};
  alignas(64) mutable std::mutex requests_mu_;
  std::vector<RequestCount> requests_;
};

// A block that no exposition shows, for code that counts without a camera
// (tests, tools): callers then need no check on the packet path.
CameraMetrics& Unregistered();

// The block of a camera id, made at the first call for that id and kept
// for the life of the process. Takes the registry's lock: look it up once,
// when the session starts. Camera ids that differ only in what the mask
// hides share one block.
CameraMetrics& ForCamera(std::string_view camera);

// Every registered block, ordered by camera id.
std::vector<const CameraMetrics*> Cameras();

// The number of cameras of the camera list, set once it has been read.
void SetCamerasConfigured(size_t n);

// The whole exposition in the Prometheus text format, version 0.0.4.
std::string Exposition();

// The content type of that text.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Label values and HELP texts as the format escapes them: a backslash and
// a line feed (and in label values the double quote) become \\, \n, \".
std::string EscapeLabelValue(std::string_view value);
std::string EscapeHelp(std::string_view text);

}  // namespace metrics
