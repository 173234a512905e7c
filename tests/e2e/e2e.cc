/*
 * Runs the recorder and the RTSP cameras of the end-to-end tests as child processes and inspects
 * what they leave behind. A test starts a camera, writes a camera list that holds its URL under a
 * directory, and then starts the recorder on that directory. From there the waiting helpers poll
 * the recorder's standard error and the files under data/ until a condition holds or a deadline
 * passes. The finished segments are checked by a small transport stream parser here and by ffmpeg
 * and ffprobe. Little state is shared: the directory ties the recorder to the file helpers, and
 * each camera keeps the port its process printed.
 */
#include "tests/e2e/e2e.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::ShellQuote;

// Matches a date, a time and one space, as in "2024/03/05 12:00:00 ". The anchor keeps a timestamp
// further along in a message from being taken for the prefix.
const std::regex kLogPrefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

// Starts a camera program and reads its port from the first line of
// standard output that matches port_line (its first group).
std::unique_ptr<testsupport::Process> StartPeer(std::vector<std::string> argv, const std::regex& port_line, int* port) {
  auto process = std::make_unique<testsupport::Process>(testsupport::Process::Options{std::move(argv), {}, "", false});
  auto line = process->WaitForStdout(port_line, 20s);
  // The wait yields a line, not its groups, so the pattern runs again to get the port. The match
  // refers to characters inside line, which therefore has to outlive it.
  std::smatch m;
  if (!line || !std::regex_search(*line, m, port_line)) {
    throw std::runtime_error("the camera did not start: " + process->Stderr());
  }
  *port = std::stoi(m[1].str());
  return process;
}

}  // namespace

fs::path RecorderPath() { return testsupport::BuildDir() / "kestrelvault-writer"; }
fs::path DemocamPath() { return testsupport::BuildDir() / "democam"; }

// The path is relative to the directory that Recorder passes as -dir when it is given no arguments
// of its own.
fs::path CameraListPath(const fs::path& dir) { return dir / "kestrelvault/writer/internal/config/source.yaml"; }

void WriteCameraList(const fs::path& dir, const std::string& yaml) {
  fs::create_directories(CameraListPath(dir).parent_path());
  testsupport::WriteFile(CameraListPath(dir), yaml);
}

std::string CameraListYAML(const std::vector<std::pair<std::string, std::string>>& cameras) {
  std::string yaml;
  for (const auto& [name, url] : cameras) yaml += name + ": " + url + "\n";
  return yaml;
}

// The port is not known beforehand: it is read from the first output line that consists of digits
// alone. A --path= switch is both passed on and remembered, so that Url() and Id() agree with the
// server; "--path=/live" makes path_ "/live", and the last such switch wins.
std::unique_ptr<Camera> Camera::Democam(const std::vector<std::string>& switches) {
  std::unique_ptr<Camera> camera(new Camera);
  camera->path_ = "/stream";
  std::vector<std::string> argv = {DemocamPath().string(), "--port=0"};
  for (const auto& s : switches) {
    argv.push_back(s);
    if (s.rfind("--path=", 0) == 0) camera->path_ = s.substr(7);
  }
  camera->process_ = StartPeer(argv, std::regex(R"(^(\d+)$)"), &camera->port_);
  return camera;
}

// The path stays "/test" whatever the switches say. This server announces its port as "PORT 8554",
// not as a bare number.
std::unique_ptr<Camera> Camera::Gstreamer(const std::vector<std::string>& switches) {
  std::unique_ptr<Camera> camera(new Camera);
  camera->path_ = "/test";
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   (testsupport::SourceDir() / "tests/support/rtsp/gst_rtsp_server.py").string()};
  argv.insert(argv.end(), switches.begin(), switches.end());
  camera->process_ = StartPeer(argv, std::regex(R"(^PORT (\d+)$)"), &camera->port_);
  return camera;
}

bool Camera::GstreamerAvailable() {
  // The static runs the Python probe once per test process; later calls reuse the answer.
  static const bool available = testsupport::Run(
                                    "/usr/bin/python3 -c \"import gi; gi.require_version('GstRtspServer', '1.0'); "
                                    "from gi.repository import GstRtspServer\"")
                                    .status == 0;
  return available;
}

// userinfo goes in front of the host as it is, so it must already be escaped for a URL. The path
// comes last, which lets a caller append to the result: Url() + "7" addresses /stream7 on a
// default democam.
std::string Camera::Url(const std::string& userinfo) const {
  return "rtsp://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port_) + path_;
}

// Yields the last path component, "stream" for "/stream". Without a slash, npos + 1 wraps to 0 and
// the whole path is returned.
std::string Camera::Id() const { return path_.substr(path_.rfind('/') + 1); }

// Port and path outlive the process, so Url() and Id() still answer afterwards. A second call does
// nothing.
void Camera::Kill() { process_.reset(); }

// The result lies strictly after now: 12:00:00 exactly gives 12:01:00, while 12:00:59.9 gives a
// boundary a mere 0.1 s away. The cast restores the clock's own resolution, since floor leaves a
// time point counted in minutes.
WallTime NextMinute() {
  using namespace std::chrono;
  return time_point_cast<system_clock::duration>(floor<minutes>(system_clock::now()) + minutes(1));
}

// The dir parameter has been moved from once the body runs, so the body reads dir_ instead.
Recorder::Recorder(fs::path dir, RecorderOptions options) : dir_(std::move(dir)) {
  testsupport::Process::Options po;
  po.argv = {RecorderPath().string()};
  // Given arguments replace the default ones entirely, so a caller that sets them must pass -dir
  // itself if it wants it.
  if (options.args) {
    po.argv.insert(po.argv.end(), options.args->begin(), options.args->end());
  } else {
    po.argv.insert(po.argv.end(), {"-dir", dir_.string()});
  }
  po.env = options.env;
  // The clock is set after options.env is copied, so lead_seconds overrides an entry of the same
  // name there. Without lead_seconds the recorder gets no shifted clock from here and boundary_ is
  // not assigned.
  if (options.lead_seconds) {
    boundary_ = options.boundary ? *options.boundary : NextMinute();
    // The recorder's clock is to start this many seconds short of the boundary: boundary
    // 1700000040 with a lead of 2 gives "1700000038.000000".
    double start = std::chrono::duration<double>(boundary_.time_since_epoch()).count() - *options.lead_seconds;
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", start);
    po.env["KESTRELVAULT_TEST_WALL_CLOCK"] = text;
  }
  process_ = std::make_unique<testsupport::Process>(std::move(po));
}

// The patterns must match in the given order, each on a message of its own, with other messages
// allowed between them. For patterns A, B the messages B, A, B succeed, while B, A stop at one
// match and fail. An empty list succeeds at once.
testing::AssertionResult Recorder::WaitForLines(const std::vector<std::string>& patterns,
                                                std::chrono::milliseconds timeout) {
  std::vector<std::regex> res;
  for (const auto& p : patterns) res.emplace_back(p);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t matched = 0;
  for (;;) {
    // Each round counts afresh because Messages() returns the whole output so far, not just the
    // new lines.
    matched = 0;
    for (const auto& message : Messages()) {
      if (matched < res.size() && std::regex_search(message, res[matched])) ++matched;
    }
    if (matched == res.size()) return testing::AssertionSuccess();
    // An ended recorder prints nothing more.
    bool ended = process_->Wait(0ms).has_value();
    if (ended || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  // The loop is left this way only when a pattern is still unmatched, so matched is a valid index
  // into patterns. It names the first pattern that was not found.
  return testing::AssertionFailure() << "no line matching \"" << patterns[matched] << "\""
                                     << (matched > 0 ? " after \"" + patterns[matched - 1] + "\"" : std::string())
                                     << "; standard error:\n"
                                     << Stderr();
}

// Lines without a log prefix, such as a panic, are kept unchanged. Each call reads and splits all
// of standard error again.
std::vector<std::string> Recorder::Messages() const {
  std::vector<std::string> messages;
  for (const auto& line : testsupport::Lines(Stderr())) messages.push_back(StripLogPrefix(line));
  return messages;
}

// This is a plain substring search, not a regex, and it sees the text after the log prefix, so
// timestamps cannot match.
std::vector<std::string> Recorder::MessagesWith(const std::string& text) const {
  std::vector<std::string> found;
  for (const auto& m : Messages()) {
    if (m.find(text) != std::string::npos) found.push_back(m);
  }
  return found;
}

// Looks at the raw lines, so a message that merely logs "panic: " behind a timestamp does not
// count. The first such line wins, and an empty result also stands for no panic.
std::string Recorder::PanicText() const {
  for (const auto& line : testsupport::Lines(Stderr())) {
    if (line.rfind("panic: ", 0) == 0) return line.substr(7);
  }
  return "";
}

// For putting literal text such as a path into a pattern for WaitForLines. In the replacement $&
// is the matched character, so "a.ts" becomes "a\.ts".
std::string RegexEscape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\/])");
  return std::regex_replace(text, special, R"(\$&)");
}

std::string StripLogPrefix(const std::string& line) { return std::regex_replace(line, kLogPrefix, ""); }

bool HasLogPrefix(const std::string& line) { return std::regex_search(line, kLogPrefix); }

fs::path CameraDir(const fs::path& dir, const std::string& camera_id) { return dir / "data" / camera_id; }
fs::path SegmentDir(const fs::path& dir, const std::string& camera_id) {
  return CameraDir(dir, camera_id) / "1280x720";
}

// Ordered by the fragment number, not by name. Names begin with the time of day, so sorting them
// as text would put a segment from after midnight before one from 23:59, and fragment 10 before
// fragment 9 within the same second.
std::vector<fs::path> Segments(const fs::path& dir, const std::string& camera_id) {
  static const std::regex name(R"(^\d\d-\d\d-\d\d_\d\d-\d\d-\d{4}_videoFragment_(\d+)\.ts$)");
  std::vector<std::pair<int, fs::path>> numbered;
  std::error_code ec;
  // With the error code, a directory that does not exist yet gives an empty loop instead of an
  // exception. WaitForSegments relies on this while the recorder is still starting.
  for (const auto& entry : fs::directory_iterator(SegmentDir(dir, camera_id), ec)) {
    std::smatch m;
    std::string file = entry.path().filename().string();
    if (entry.is_regular_file() && std::regex_match(file, m, name))
      numbered.emplace_back(std::stoi(m[1].str()), entry.path());
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<fs::path> segments;
  for (auto& [n, path] : numbered) segments.push_back(std::move(path));
  return segments;
}

// Running out of time is not reported: the list then simply holds fewer than count entries, so
// callers must check its size. It can also hold more.
std::vector<fs::path> WaitForSegments(const fs::path& dir, const std::string& camera_id, size_t count,
                                      std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto segments = Segments(dir, camera_id);
    if (segments.size() >= count || std::chrono::steady_clock::now() >= deadline) return segments;
    std::this_thread::sleep_for(50ms);
  }
}

std::string SegmentName(WallTime t, int n) {
  // Rounds down to the second explicitly, because to_time_t may round or truncate. The name is
  // then written in this process's local time zone, for example
  // "12-00-00_05-03-2024_videoFragment_3.ts".
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%H-%M-%S_%d-%m-%Y", &tm);
  return std::string(text) + "_videoFragment_" + std::to_string(n) + ".ts";
}

// Reads back the time that SegmentName writes, to the whole second and in local time. Whatever
// follows the year is ignored.
std::optional<WallTime> SegmentTime(const std::string& name) {
  std::tm tm{};
  if (std::sscanf(name.c_str(), "%2d-%2d-%2d_%2d-%2d-%4d", &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &tm.tm_mday, &tm.tm_mon,
                  &tm.tm_year) != 6) {
    return std::nullopt;
  }
  // struct tm counts months from 0 and years from 1900, so 03 and 2024 become 2 and 124.
  tm.tm_mon -= 1;
  tm.tm_year -= 1900;
  // A negative value lets mktime work out whether daylight saving applies; 0 would put summer
  // times an hour off.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Keeps order and duplicates, so tests can compare the whole list. Every tag and comment line of
// an M3U8 playlist starts with '#'.
std::vector<std::string> PlaylistEntries(const fs::path& playlist) {
  std::vector<std::string> uris;
  for (const auto& line : testsupport::Lines(testsupport::ReadFile(playlist))) {
    if (!line.empty() && line[0] != '#') uris.push_back(line);
  }
  return uris;
}

// The entry must equal uri exactly, including a leading "./" where the playlist has one.
testing::AssertionResult WaitForPlaylistEntry(const fs::path& playlist, const std::string& uri,
                                              std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto entries = PlaylistEntries(playlist);
    if (std::find(entries.begin(), entries.end(), uri) != entries.end()) return testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) {
      return testing::AssertionFailure() << playlist << " does not list " << uri << ":\n"
                                         << testsupport::ReadFile(playlist);
    }
    std::this_thread::sleep_for(100ms);
  }
}

// Waits for the file to exist and says nothing about its content; WaitForPlaylistEntry checks
// that.
testing::AssertionResult WaitForPlaylist(const fs::path& playlist, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(playlist)) {
    if (std::chrono::steady_clock::now() >= deadline) return testing::AssertionFailure() << playlist << " not written";
    std::this_thread::sleep_for(100ms);
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult WaitForVideo(const fs::path& segment, std::chrono::milliseconds timeout, uintmax_t bytes) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::error_code ec;
    uintmax_t size = fs::file_size(segment, ec);
    // The error must be tested first: on failure file_size returns the largest uintmax_t, which
    // would pass as enough bytes. A missing file thus counts as not ready yet.
    if (!ec && size >= bytes) return testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) {
      return testing::AssertionFailure() << segment << " holds " << (ec ? 0 : size) << " bytes, not " << bytes;
    }
    std::this_thread::sleep_for(100ms);
  }
}

// ISO/IEC 13818-1 transport stream, as far as the checks need it.
namespace {

constexpr size_t kPacket = 188;

// payload points into the buffer given to ParsePacket, which must outlive the packet.
struct TsPacket {
  int pid = 0;
  bool start = false;  // payload_unit_start_indicator
  std::string_view payload;
};

// Splits 4-byte header, optional adaptation field and payload (2.4.3.2).
std::optional<TsPacket> ParsePacket(std::string_view p) {
  if (p.size() != kPacket || static_cast<uint8_t>(p[0]) != 0x47) return std::nullopt;
  // char may be signed, so bytes from 0x80 up would turn negative in the shifts below without this
  // cast.
  auto b = [&](size_t i) { return static_cast<uint8_t>(p[i]); };
  TsPacket packet;
  packet.start = (b(1) & 0x40) != 0;
  // The PID has 13 bits, the low five of byte 1 and all of byte 2: 0x41 0x00 is PID 256 with the
  // start bit set.
  packet.pid = ((b(1) & 0x1f) << 8) | b(2);
  int afc = (b(3) >> 4) & 3;
  size_t offset = 4;
  // The adaptation field's length byte does not count itself, hence the extra 1: a length of 7
  // puts the payload at offset 12.
  if (afc & 2) offset += 1 + b(4);
  // A packet without payload, or whose adaptation field runs past the end, still reports its PID
  // and start flag, with an empty payload.
  if (!(afc & 1) || offset > kPacket) return packet;
  packet.payload = p.substr(offset);
  return packet;
}

// A PSI section after the pointer field: table id, and the bytes from
// the one after section_length to the end of the section (CRC included).
struct Section {
  int table_id = -1;
  std::string_view body;
};
std::optional<Section> ParseSection(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  size_t pointer = static_cast<uint8_t>(payload[0]);
  // The pointer field counts the bytes between itself and the section, so 0 means the section
  // starts at byte 1. The min keeps substr from throwing when the pointer leads past the payload.
  std::string_view s = payload.substr(std::min(payload.size(), 1 + pointer));
  if (s.size() < 3) return std::nullopt;
  // The length has 12 bits: 0xB0 0x0D means 13 bytes follow. A section that continues in a later
  // packet is rejected by the next check.
  size_t length = ((static_cast<uint8_t>(s[1]) & 0x0f) << 8) | static_cast<uint8_t>(s[2]);
  if (s.size() < 3 + length) return std::nullopt;
  return Section{static_cast<uint8_t>(s[0]), s.substr(3, length)};
}

uint8_t U8(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// NAL unit types of an Annex B byte stream.
std::vector<int> NalTypes(std::string_view es) {
  std::vector<int> types;
  // The bound leaves room for the byte after the start code. Searching for 00 00 01 finds
  // four-byte start codes as well, as their extra zero comes first.
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
      // The type is in the low five bits: 0x67 is 7 and 0x65 is 5. Advancing by 2, plus the loop's
      // own step, resumes at this header byte.
      types.push_back(U8(es, i + 3) & 0x1f);
      i += 2;
    }
  }
  return types;
}

std::string Join(const std::vector<int>& v) {
  std::string s;
  for (int x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

}  // namespace

// An empty file passes, since zero is a multiple of 188 and there is no packet to check.
testing::AssertionResult WholeTsPackets(const fs::path& segment) {
  std::string data = testsupport::ReadFile(segment);
  if (data.size() % kPacket != 0) {
    return testing::AssertionFailure() << segment << " is " << data.size() << " bytes, not whole 188-byte packets";
  }
  for (size_t i = 0; i < data.size(); i += kPacket) {
    if (static_cast<uint8_t>(data[i]) != 0x47) {
      return testing::AssertionFailure() << segment << ": no sync byte at offset " << i;
    }
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult StartsWithPatPmtIdr(const fs::path& segment) {
  std::string data = testsupport::ReadFile(segment);
  std::string_view all(data);
  auto fail = [&] { return testing::AssertionFailure() << segment << ": "; };
  // Three packets are the least that can hold PAT, PMT and the start of a picture, and they make
  // packet(0) to packet(2) valid below.
  if (data.size() < 3 * kPacket) return fail() << "only " << data.size() << " bytes";
  auto packet = [&](size_t i) { return ParsePacket(all.substr(i * kPacket, kPacket)); };

  // Packet 0: the PAT (PID 0, table id 0) naming the program's PMT.
  auto pat = packet(0);
  if (!pat || pat->pid != 0 || !pat->start) return fail() << "the first packet is not the PAT";
  // The minimum of 13 bytes is five of header fields, one four-byte program entry and the
  // four-byte CRC. It also keeps the subtraction that cuts out the program loop from wrapping.
  auto pat_section = ParseSection(pat->payload);
  if (!pat_section || pat_section->table_id != 0 || pat_section->body.size() < 5 + 4 + 4) {
    return fail() << "the first packet holds no program association section";
  }
  // After transport_stream_id, version and section numbers: program loop.
  std::string_view programs = pat_section->body.substr(5, pat_section->body.size() - 5 - 4);
  int pmt_pid = -1;
  for (size_t i = 0; i + 4 <= programs.size(); i += 4) {
    int number = (U8(programs, i) << 8) | U8(programs, i + 1);
    // Program number 0 marks the network PID, not a PMT, and is passed over. The entry 00 01 E1 00
    // gives program 1 with its PMT on PID 256.
    if (number != 0) {
      pmt_pid = ((U8(programs, i + 2) & 0x1f) << 8) | U8(programs, i + 3);
      break;
    }
  }
  if (pmt_pid < 0) return fail() << "the PAT names no program";

  // Packet 1: that PMT (table id 2) with one H.264 stream (type 0x1B).
  auto pmt = packet(1);
  if (!pmt || pmt->pid != pmt_pid || !pmt->start) return fail() << "the second packet is not the PMT";
  auto pmt_section = ParseSection(pmt->payload);
  if (!pmt_section || pmt_section->table_id != 2 || pmt_section->body.size() < 9 + 4) {
    return fail() << "the second packet holds no program map section";
  }
  std::string_view body = pmt_section->body;
  // Nine fixed bytes precede the program descriptors, and the last two of them hold the
  // descriptors' length.
  size_t info_length = ((U8(body, 7) & 0x0f) << 8) | U8(body, 8);
  // Clamped so that at least the four CRC bytes remain, which the next line takes off without
  // wrapping.
  std::string_view streams = body.substr(std::min(body.size() - 4, 9 + info_length));
  streams = streams.substr(0, streams.size() - 4);
  int video_pid = -1;
  int stream_count = 0;
  for (size_t i = 0; i + 5 <= streams.size();) {
    ++stream_count;
    if (U8(streams, i) == 0x1b) video_pid = ((U8(streams, i + 1) & 0x1f) << 8) | U8(streams, i + 2);
    // Each stream entry is five bytes plus its own descriptors, so the step is at least 5 and the
    // loop ends.
    i += 5 + (((U8(streams, i + 3) & 0x0f) << 8) | U8(streams, i + 4));
  }
  if (video_pid < 0 || stream_count != 1) {
    return fail() << "the PMT lists " << stream_count << " streams and no single H.264 one";
  }

  // Packet 2 on: the first PES of the video PID, up to the next start.
  auto first = packet(2);
  if (!first || first->pid != video_pid || !first->start) {
    return fail() << "the third packet does not start the first video PES";
  }
  std::string pes;
  for (size_t i = 2; i < data.size() / kPacket; ++i) {
    auto p = packet(i);
    if (!p) return fail() << "packet " << i << " has no sync byte";
    if (p->pid != video_pid) continue;
    // Packet 2 carries the start flag itself and must not end the collection. Without a second
    // start, the PES runs to the end of the file.
    if (p->start && i != 2) break;
    pes.append(p->payload);
  }
  // PES header (2.4.3.6): start code prefix, stream id, length, two flag
  // bytes, header data length.
  if (pes.size() < 9 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (U8(pes, 3) & 0xf0) != 0xe0) {
    return fail() << "the first video PES has no video PES header";
  }
  // Byte 8 counts the optional header bytes after the first nine: a value of 10 puts the H.264
  // data at offset 19.
  std::string_view es = std::string_view(pes).substr(std::min(pes.size(), size_t{9} + U8(pes, 8)));
  std::vector<int> types = NalTypes(es);
  bool sps = false, pps = false;
  // The first slice (type 1 or 5) decides, so SPS (7) and PPS (8) count only in front of it. Types
  // 9,7,8,5 pass; 9,1 and 9,7,5 fail.
  for (int type : types) {
    if (type == 7) sps = true;
    if (type == 8) pps = true;
    if (type == 1 || type == 5) {
      if (type != 5) return fail() << "the first picture is not an IDR picture (NAL types " << Join(types) << ")";
      if (!sps || !pps) return fail() << "no SPS and PPS in front of the IDR picture (NAL types " << Join(types) << ")";
      return testing::AssertionSuccess();
    }
  }
  return fail() << "the first video PES holds no picture (NAL types " << Join(types) << ")";
}

// The concat protocol joins the files byte by byte, so several segments decode as one continuous
// stream. At this log level ffmpeg prints errors alone, so a good decode has status 0 and empty
// output.
testsupport::CommandResult Decode(const std::vector<fs::path>& segments) {
  std::string input = "concat:";
  for (size_t i = 0; i < segments.size(); ++i) input += (i ? "|" : "") + segments[i].string();
  return testsupport::Run("ffmpeg -nostdin -hide_banner -v error -i " + ShellQuote(input) + " -f null -");
}

std::vector<VideoPacket> VideoPackets(const fs::path& segment) {
  // Probing a segment that starts between IDR pictures reports the
  // pictures before the first one; only the packet list matters here.
  auto r = testsupport::Run("ffprobe -v quiet -select_streams v:0 -show_entries packet=pts,dts,flags -of csv=p=0 " +
                            ShellQuote(segment.string()));
  std::vector<VideoPacket> packets;
  for (const auto& line : testsupport::Lines(r.output)) {
    if (line.empty()) continue;
    VideoPacket p;
    char flags[8] = {};
    long long pts = 0, dts = 0;
    // A packet without a timestamp prints N/A, fails the scan and throws. The width of 7 leaves
    // room for the terminating zero in flags.
    if (std::sscanf(line.c_str(), "%lld,%lld,%7s", &pts, &dts, flags) != 3) {
      throw std::runtime_error("ffprobe: " + r.output);
    }
    p.pts = pts;
    p.dts = dts;
    p.key = flags[0] == 'K';
    packets.push_back(p);
  }
  return packets;
}

std::vector<int> FirstVideoPacketNalTypes(const fs::path& segment) {
  // -show_data prints a hex dump: "00000000: 0000 0001 0910 ...  text".
  auto r = testsupport::Run("ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_packets -show_data " +
                            ShellQuote(segment.string()));
  std::string bytes;
  bool in_data = false;
  for (const auto& line : testsupport::Lines(r.output)) {
    if (line.rfind("data=", 0) == 0) {
      in_data = true;
      continue;
    }
    if (!in_data) continue;
    // The first line that is not an offset followed by a colon ends the dump.
    if (line.size() < 10 || line[8] != ':') break;
    // Eight groups of four digits, each with a space, fill exactly 40 columns. Cutting there keeps
    // the text column out, where something like "abcd" would read as hex.
    std::istringstream hex(line.substr(10, 40));
    for (std::string group; hex >> group;) {
      for (size_t i = 0; i + 1 < group.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(group.substr(i, 2), nullptr, 16)));
      }
    }
  }
  return NalTypes(bytes);
}

// Any failure, including output that is no number, gives -1, so a lower-bound check on the result
// fails instead of throwing.
double Duration(const fs::path& file) {
  auto r = testsupport::Run("ffprobe -v quiet -show_entries format=duration -of csv=p=0 " + ShellQuote(file.string()));
  try {
    return std::stod(r.output);
  } catch (...) {
    return -1;
  }
}

namespace {

// Binds 127.0.0.1:port (0: any) and releases it; the port bound, or 0.
int BindAndRelease(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  // When port is 0 the kernel picks one at bind, and getsockname writes it back into addr.
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  return ok ? ntohs(addr.sin_port) : 0;
}

}  // namespace

// Nothing holds the port after the return, so another process can still take it before the
// caller's program does.
int ClosedPort() {
  const int port = BindAndRelease(0);
  if (port == 0) throw std::runtime_error("cannot bind a loopback port");
  return port;
}

// Returns the first of count consecutive ports, each of which could be bound when tried. They are
// released again one by one, not reserved.
int ClosedPorts(int count) {
  // Below the kernel's ephemeral range: no connect() or bind() to port 0
  // of another test is handed one of these while the recorder under test
  // is starting.
  int ephemeral_low = 32768;
  // A failed read can leave 0 in the variable, so the default is set again.
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); !(range >> ephemeral_low)) ephemeral_low = 32768;
  // The highest base whose block still ends below the ephemeral range: for 10 ports and 32768 it
  // is 32758, so the last port is 32767. The 10000 + 2 * count floor keeps the distribution's
  // bounds in order when the range starts very low.
  const int top = std::max(ephemeral_low, 10000 + 2 * count) - count;
  // Process id and time make test processes that run side by side likely to try different blocks.
  // Being static, the generator carries on its sequence in later calls.
  static std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(std::time(nullptr)));
  std::uniform_int_distribution<int> first(std::max(10000, top - 12000), top);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = first(random);
    bool free = true;
    // BindAndRelease gives 0 for a port that is taken, so the comparison fails and the rest of the
    // block is not tried.
    for (int i = 0; i < count && free; ++i) free = BindAndRelease(base + i) == base + i;
    if (free) return base;
  }
  throw std::runtime_error("no " + std::to_string(count) + " consecutive free loopback ports");
}

}  // namespace e2e
