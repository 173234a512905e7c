// The Prometheus text format, version 0.0.4: every family led by its
// "# HELP" and "# TYPE" lines, then one sample a line, families never
// interleaved. Counters are named with their "_total" as the format of
// that version expects them in the TYPE line too.

#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "platform/metrics/metrics.h"

#ifndef KV_VERSION
// Stands in when the build defines no KV_VERSION. A definition given there must be a string, since
// Exposition passes it to EscapeLabelValue.
#define KV_VERSION "unknown"
#endif
#ifndef KV_REVISION
#define KV_REVISION "unknown"
#endif

namespace metrics {
namespace {

// The real wall clock, not the recorder's: the Prometheus server compares
// it with its own (time() - process_start_time_seconds is the uptime).
// Taken while the program is loaded, before main runs.
const double kStartSeconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// Set by SetCamerasConfigured and read by Exposition. The number stands alone and publishes no
// other data, so relaxed order is enough.
std::atomic<size_t> g_cameras_configured{0};

// Appends the two header lines of a family, so its samples must follow directly and before the
// next call. Only the help text is escaped; name and type go out as given and must already be
// valid.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(help), name, type);
}

// The pair comes without braces, so that a caller can add further labels after it, as in
// camera="a",state="ended".
std::string CameraLabel(const CameraMetrics::Snapshot& s) {
  return fmt::format("camera=\"{}\"", EscapeLabelValue(s.camera));
}

// Writes a whole family with one sample per snapshot. value(s) may return anything fmt prints with
// a plain {}: an integer, or a text that is already formatted. Without cameras only the header
// lines are written.
template <typename Value>
void PerCamera(std::string& out, const std::vector<CameraMetrics::Snapshot>& cameras, std::string_view name,
               std::string_view type, std::string_view help, Value value) {
  Family(out, name, type, help);
  for (const auto& s : cameras) {
    // Doubled braces are literal ones in a fmt string, so the three in a row are a literal brace
    // and a placeholder: name{camera="a"} 5.
    fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, CameraLabel(s), value(s));
  }
}

}  // namespace

void SetCamerasConfigured(size_t n) { g_cameras_configured.store(n, std::memory_order_relaxed); }

// Works in one pass over the input, so a backslash it adds is not escaped again: a"b becomes a\"b.
// Bytes of multi-byte UTF-8 characters match no case and pass through unchanged.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Double quotes stay as they are, because HELP text is not enclosed in quotes.
std::string EscapeHelp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Exposition() {
  // One clock reading serves all cameras, so their ages refer to the same instant. A packet
  // counted after it would give a negative age, which Read reports as 0.
  const int64_t now = CoarseNowNs();
  std::vector<CameraMetrics::Snapshot> cameras;
  // The pointers stay valid after Cameras has released the registry's lock, since blocks are never
  // removed. Each block is read once, so all families below show the same figures for a camera.
  for (const CameraMetrics* block : Cameras()) cameras.push_back(block->Read(now));

  std::string out;
  // Only an estimate that spares reallocations; a longer text still grows the string.
  out.reserve(1024 + cameras.size() * 1536);

  Family(out, "kestrelvault_build_info", "gauge", "The recorder's version and source revision; always 1.");
  fmt::format_to(std::back_inserter(out), "kestrelvault_build_info{{version=\"{}\",revision=\"{}\"}} 1\n",
                 EscapeLabelValue(KV_VERSION), EscapeLabelValue(KV_REVISION));
  Family(out, "process_start_time_seconds", "gauge", "When the process started, in seconds since the Unix epoch.");
  fmt::format_to(std::back_inserter(out), "process_start_time_seconds {:.3f}\n", kStartSeconds);
  Family(out, "kestrelvault_cameras_configured", "gauge",
         "Cameras in the camera list; 0 until the list has been read.");
  fmt::format_to(std::back_inserter(out), "kestrelvault_cameras_configured {}\n",
                 g_cameras_configured.load(std::memory_order_relaxed));

  Family(out, "kestrelvault_camera_state", "gauge",
         "Where the camera's session is: starting (connecting, describing), waiting (for the period boundary, "
         "setting up), recording, ended; 1 for the state it is in.");
  for (const auto& s : cameras) {
    // The index is compared with the enum's value, so kStateNames must keep the order of State. A
    // camera in kRecording (2) gets 0, 0, 1, 0. States it is not in are written as 0, so a state
    // it has left does not linger as 1.
    for (size_t i = 0; i < std::size(kStateNames); ++i) {
      fmt::format_to(std::back_inserter(out), "kestrelvault_camera_state{{{},state=\"{}\"}} {}\n", CameraLabel(s),
                     kStateNames[i], static_cast<size_t>(s.state) == i ? 1 : 0);
    }
  }
  Family(out, "kestrelvault_camera_transport", "gauge",
         "How the camera's media come: udp, or tcp (interleaved in the RTSP connection); 1 for the one in use, "
         "none before the media are set up.");
  for (const auto& s : cameras) {
    // kTransportNames must likewise follow the order of Transport. The "none" series is written
    // too, and is 1 until a transport has been set.
    for (size_t i = 0; i < std::size(kTransportNames); ++i) {
      fmt::format_to(std::back_inserter(out), "kestrelvault_camera_transport{{{},transport=\"{}\"}} {}\n",
                     CameraLabel(s), kTransportNames[i], static_cast<size_t>(s.transport) == i ? 1 : 0);
    }
  }

  PerCamera(out, cameras, "kestrelvault_camera_rtp_packets_received_total", "counter",
            "RTP packets received on the camera's set-up media.", [](const auto& s) { return s.packets_received; });
  PerCamera(out, cameras, "kestrelvault_camera_rtp_packets_lost_total", "counter",
            "RTP packets missing from the camera's sequence numbers.", [](const auto& s) { return s.packets_lost; });
  PerCamera(out, cameras, "kestrelvault_camera_written_bytes_total", "counter",
            "Bytes of MPEG-TS written into the camera's segments.", [](const auto& s) { return s.bytes_written; });
  PerCamera(out, cameras, "kestrelvault_camera_access_units_written_total", "counter",
            "H.264 access units written into the camera's segments.",
            [](const auto& s) { return s.access_units_written; });
  PerCamera(out, cameras, "kestrelvault_camera_segments_written_total", "counter",
            "Segment files opened for the camera, the one being written included.",
            [](const auto& s) { return s.segments; });
  // The lambda returns text because PerCamera prints with a plain {}, which would not fix a double
  // at three decimals.
  PerCamera(out, cameras, "kestrelvault_camera_seconds_since_last_packet", "gauge",
            "Seconds since the camera's last RTP packet; before the first one, since its session started.",
            [](const auto& s) { return fmt::format("{:.3f}", s.since_last_packet); });
  PerCamera(out, cameras, "kestrelvault_camera_seconds_since_last_write", "gauge",
            "Seconds since the last access unit was written into the camera's segment; before the first one, since "
            "its session started.",
            [](const auto& s) { return fmt::format("{:.3f}", s.since_last_write); });

  Family(out, "kestrelvault_camera_rtsp_requests_total", "counter",
         "RTSP requests sent to the camera, by method and the status of the answer (none: no answer came).");
  for (const auto& s : cameras) {
    // RequestAnswered keeps one entry per method and status, so no series appears twice here. A
    // camera without requests adds no sample.
    for (const auto& r : s.requests) {
      fmt::format_to(std::back_inserter(out),
                     "kestrelvault_camera_rtsp_requests_total{{{},method=\"{}\",status=\"{}\"}} {}\n", CameraLabel(s),
                     EscapeLabelValue(r.method), r.status == 0 ? std::string("none") : std::to_string(r.status),
                     r.count);
    }
  }
  return out;
}

}  // namespace metrics
