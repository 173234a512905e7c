/*
 * Runs ffmpeg and ffprobe to get real access units with their timestamps. The clip is encoded into
 * MPEG-TS because a bare elementary stream carries no PTS or DTS; the NAL units then come from a
 * stream copy of that file and the stamps from its packets. The two are joined by position, which
 * works because both are in decoding order and their counts are compared first.
 */
#include "tests/support/h264/clip.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/support/support.h"

namespace testsupport {

// Finds every start code first, then cuts between them. Bytes before the first start code are
// dropped, empty units are skipped, and a stream without start codes gives an empty list.
std::vector<h264::Bytes> SplitAnnexB(const std::string& stream) {
  std::vector<h264::Bytes> units;
  const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
  size_t size = stream.size();
  // Offsets just past each 00 00 01.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i + 3);
      // With the loop's own increment this resumes just past the start code.
      i += 2;
    }
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t begin = starts[k];
    // The next start code's three bytes begin 3 before its recorded offset. In 00 00 00 01 67 00
    // 00 00 01 68 the offsets are 4 and 9, so the first unit ends at 6 and trimming its zero
    // leaves 67.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : size;
    while (end > begin && data[end - 1] == 0) --end;  // trailing_zero_8bits, the next start code's zero
    if (end > begin) units.emplace_back(data + begin, data + end);
  }
  return units;
}

std::vector<ClipAccessUnit> MakeH264Clip(const ClipOptions& o, const std::filesystem::path& dir) {
  const auto ts = dir / "clip.ts";
  const auto es = dir / "clip.h264";
  // aud=1 is what the grouping below relies on to find access units. Equal keyint and min-keyint
  // with scenecut off keep the IDR pictures exactly gop frames apart.
  std::string params = fmt::format("aud=1:bframes={}:b-pyramid={}:keyint={}:min-keyint={}:scenecut=0:threads=1",
                                   o.bframes, o.pyramid ? "normal" : "none", o.gop, o.gop);
  if (o.interlaced) params += ":interlaced=1";
  if (!o.x264_params.empty()) params += ":" + o.x264_params;

  std::string encode = fmt::format(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size={}x{}:rate={} -frames:v {} -pix_fmt yuv420p "
      "-c:v libx264 -x264-params {} -f mpegts {}",
      o.width, o.height, o.fps, o.frames, ShellQuote(params), ShellQuote(ts.string()));
  if (auto r = Run(encode); r.status != 0) {
    ADD_FAILURE() << "encoding the clip failed: " << encode << "\n" << r.output;
    return {};
  }
  std::string extract = fmt::format("ffmpeg -nostdin -v error -y -i {} -c copy -f h264 {}", ShellQuote(ts.string()),
                                    ShellQuote(es.string()));
  if (auto r = Run(extract); r.status != 0) {
    ADD_FAILURE() << "extracting the elementary stream failed: " << extract << "\n" << r.output;
    return {};
  }
  std::string probe = fmt::format(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts -of default=nw=1 {}", ShellQuote(ts.string()));
  auto probed = Run(probe);
  if (probed.status != 0) {
    ADD_FAILURE() << "probing the clip failed: " << probe << "\n" << probed.output;
    return {};
  }

  std::vector<ClipAccessUnit> units;
  for (auto& nalu : SplitAnnexB(ReadFile(es))) {
    // A delimiter opens a new access unit. The empty check gives a stream that starts with
    // something else a unit too, so back() is valid below.
    if (h264::TypeOf(nalu) == h264::NalType::kAccessUnitDelimiter || units.empty()) units.emplace_back();
    if (h264::TypeOf(nalu) == h264::NalType::kIDR) units.back().idr = true;
    // Moves the bytes out, so both type checks have to come before it.
    units.back().nalus.push_back(std::move(nalu));
  }
  // One "pts=" and one "dts=" line per packet, in decoding order.
  std::vector<std::pair<int64_t, int64_t>> stamps;
  for (const auto& line : Lines(probed.output)) {
    if (line.rfind("pts=", 0) == 0) {
      stamps.emplace_back(std::stoll(line.substr(4)), 0);
    } else if (line.rfind("dts=", 0) == 0 && !stamps.empty()) {
      stamps.back().second = std::stoll(line.substr(4));
    } else if (!line.empty()) {
      ADD_FAILURE() << "unexpected ffprobe line: " << line;
      return {};
    }
  }
  // With one packet more or less, joining by index would give units the stamps of their
  // neighbours.
  if (stamps.size() != units.size()) {
    ADD_FAILURE() << "ffprobe reports " << stamps.size() << " packets, the stream holds " << units.size()
                  << " access units";
    return {};
  }
  for (size_t i = 0; i < stamps.size(); ++i) {
    units[i].pts = stamps[i].first;
    units[i].dts = stamps[i].second;
  }
  return units;
}

}  // namespace testsupport
