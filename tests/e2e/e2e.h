#pragma once

// Whole-process test fixture: a camera list under a temporary directory,
// democam or GStreamer's RTSP server on a free loopback port, the recorder
// started with a wall clock just before a minute boundary, its log lines
// awaited in order, and what it recorded read back with our own TS reader
// and with ffprobe/ffmpeg.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/support.h"

namespace e2e {

namespace fs = std::filesystem;
using WallTime = std::chrono::system_clock::time_point;

fs::path RecorderPath();
fs::path DemocamPath();

// The camera list the recorder reads under its -dir.
fs::path CameraListPath(const fs::path& dir);
// Writes yaml as the camera list, making its directories.
void WriteCameraList(const fs::path& dir, const std::string& yaml);
// name: url lines, one camera a line.
std::string CameraListYAML(const std::vector<std::pair<std::string, std::string>>& cameras);

// A camera serving on a free port of 127.0.0.1.
class Camera {
 public:
  // democam with these switches (--port=0 is added); the stream is at
  // /stream unless a --path= switch names another.
  static std::unique_ptr<Camera> Democam(const std::vector<std::string>& switches = {});
  // GStreamer's RTSP server (tests/support/rtsp/gst_rtsp_server.py) with these
  // switches; the stream is at /test.
  static std::unique_ptr<Camera> Gstreamer(const std::vector<std::string>& switches = {});
  // True when GStreamer's RTSP server and its Python bindings are installed.
  static bool GstreamerAvailable();

  int port() const { return port_; }
  // rtsp://[userinfo@]127.0.0.1:<port><path>
  std::string Url(const std::string& userinfo = "") const;
  // The last piece of the URL's path: the recorder's camera id.
  std::string Id() const;
  // Ends the camera at once, closing its connections.
  void Kill();

 private:
  Camera() = default;
  std::unique_ptr<testsupport::Process> process_;
  int port_ = 0;
  std::string path_;
};

struct RecorderOptions {
  // The recorder's wall clock starts this many seconds before a minute
  // boundary, so that it starts recording that soon; nothing: the real
  // clock (a wait of up to a minute).
  std::optional<double> lead_seconds = 3.0;
  // The minute boundary that the lead is counted back from; nothing: the
  // next whole minute of the real clock.
  std::optional<WallTime> boundary;
  // Arguments after the program; nothing: -dir <dir>.
  std::optional<std::vector<std::string>> args;
  // Added to the test's environment.
  std::map<std::string, std::string> env;
};

// The next whole minute of the real clock.
WallTime NextMinute();

// The recorder as a child process. Killed when the object goes.
class Recorder {
 public:
  explicit Recorder(fs::path dir, RecorderOptions options = {});

  const fs::path& dir() const { return dir_; }
  // The first minute boundary of the recorder's (shifted) wall clock: the
  // time of the first segment's name. Only with a lead.
  WallTime boundary() const { return boundary_; }

  // Waits until log messages match the patterns (ECMAScript regular
  // expressions searched in each message without its date prefix), each
  // on a line after the one that matched the pattern before it.
  testing::AssertionResult WaitForLines(const std::vector<std::string>& patterns, std::chrono::milliseconds timeout);

  // The exit status (128 + n for signal n), or nothing after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout) { return process_->Wait(timeout); }
  void Signal(int sig) { process_->Signal(sig); }
  pid_t pid() const { return process_->pid(); }

  std::string Stderr() const { return process_->Stderr(); }
  std::string Stdout() const { return process_->Stdout(); }
  // Standard error line by line, log records without their date prefix.
  std::vector<std::string> Messages() const;
  // The messages that contain text.
  std::vector<std::string> MessagesWith(const std::string& text) const;
  // The text after "panic: " on standard error; empty without one.
  std::string PanicText() const;

 private:
  fs::path dir_;
  WallTime boundary_{};
  std::unique_ptr<testsupport::Process> process_;
};

// text as a regular expression that matches exactly it.
std::string RegexEscape(const std::string& text);

// Removes the "YYYY/MM/DD HH:MM:SS " prefix of a log record; other lines
// come back unchanged.
std::string StripLogPrefix(const std::string& line);
// True when line starts with a log record's date prefix.
bool HasLogPrefix(const std::string& line);

// The recording tree of one camera.
fs::path CameraDir(const fs::path& dir, const std::string& camera_id);   // <dir>/data/<id>
fs::path SegmentDir(const fs::path& dir, const std::string& camera_id);  // .../1280x720
// The camera's segment files, ordered by their running number.
std::vector<fs::path> Segments(const fs::path& dir, const std::string& camera_id);
// Waits until the camera has at least count segments; returns them.
std::vector<fs::path> WaitForSegments(const fs::path& dir, const std::string& camera_id, size_t count,
                                      std::chrono::milliseconds timeout);
// The segment's name for local time t and running number n:
// HH-MM-SS_DD-MM-YYYY_videoFragment_<n>.ts
std::string SegmentName(WallTime t, int n);
// The local time a segment's name carries.
std::optional<WallTime> SegmentTime(const std::string& name);

// The URI lines of a playlist.
std::vector<std::string> PlaylistEntries(const fs::path& playlist);
// Waits until the playlist lists uri.
testing::AssertionResult WaitForPlaylistEntry(const fs::path& playlist, const std::string& uri,
                                              std::chrono::milliseconds timeout);

// Waits until the playlist has been written once (a generator pass ran).
testing::AssertionResult WaitForPlaylist(const fs::path& playlist, std::chrono::milliseconds timeout);
// Waits until the segment being recorded holds bytes of video on disk:
// recording is under way. A segment is listed only once it is closed.
testing::AssertionResult WaitForVideo(const fs::path& segment, std::chrono::milliseconds timeout,
                                      uintmax_t bytes = 65536);

// Our own reading of a segment's bytes.
// The file is a whole number of 188-byte packets, each with its sync byte.
testing::AssertionResult WholeTsPackets(const fs::path& segment);
// The file opens with the PAT, then the PMT it names (one H.264 stream),
// then the first video PES, which holds an IDR picture with SPS and PPS in
// front of its first slice.
testing::AssertionResult StartsWithPatPmtIdr(const fs::path& segment);

// ffmpeg and ffprobe as independent readers.
// What `ffmpeg -v error` prints while decoding the files one after
// another (their bytes concatenated); empty when all of it decodes.
testsupport::CommandResult Decode(const std::vector<fs::path>& segments);
struct VideoPacket {
  int64_t pts = 0;
  int64_t dts = 0;
  bool key = false;
};
// The video packets of a file in file order, from ffprobe -show_packets.
std::vector<VideoPacket> VideoPackets(const fs::path& segment);
// The NAL unit types in the first video packet, read from the data that
// ffprobe -show_packets -show_data prints.
std::vector<int> FirstVideoPacketNalTypes(const fs::path& segment);
// ffprobe's duration of a file in seconds; negative when it cannot tell.
double Duration(const fs::path& file);

// A port of 127.0.0.1 that nothing listens on (bound and released).
int ClosedPort();
// The first of `count` consecutive such ports, all below the kernel's
// ephemeral range, so that no other socket of the machine is given one of
// them by the kernel meanwhile (ports next to ClosedPort()'s are).
int ClosedPorts(int count);

}  // namespace e2e
