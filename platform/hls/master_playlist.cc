#include "platform/hls/master_playlist.h"

#include <fmt/format.h>

#include <iterator>
#include <string_view>
#include <utility>

namespace hls {
namespace {

void AppendQuoted(std::string& out, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  out.push_back(',');
  out.append(key).append("=\"").append(value).push_back('"');
}

void AppendPlain(std::string& out, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  out.push_back(',');
  out.append(key).push_back('=');
  out.append(value);
}

}  // namespace

void MasterPlaylist::Append(std::string uri, VariantParams params) {
  variants_.push_back(Variant{std::move(uri), std::move(params)});
}

std::string MasterPlaylist::Encode() const {
  std::string out = "#EXTM3U\n#EXT-X-VERSION:3\n";
  auto it = std::back_inserter(out);
  for (const Variant& v : variants_) {
    const VariantParams& p = v.params;
    // PROGRAM-ID (dropped from RFC 8216, still read by older players) and
    // NAME are not attributes of this tag in the RFC; players ignore
    // attributes they do not know (4.2).
    fmt::format_to(it, "#EXT-X-STREAM-INF:PROGRAM-ID={},BANDWIDTH={}", p.program_id, p.bandwidth);
    if (p.average_bandwidth != 0) fmt::format_to(it, ",AVERAGE-BANDWIDTH={}", p.average_bandwidth);
    AppendQuoted(out, "CODECS", p.codecs);
    AppendPlain(out, "RESOLUTION", p.resolution);
    AppendQuoted(out, "AUDIO", p.audio);
    AppendQuoted(out, "VIDEO", p.video);
    AppendQuoted(out, "SUBTITLES", p.subtitles);
    // CLOSED-CAPTIONS is a quoted group id or the bare enumerated NONE.
    if (p.closed_captions == "NONE") {
      AppendPlain(out, "CLOSED-CAPTIONS", p.closed_captions);
    } else {
      AppendQuoted(out, "CLOSED-CAPTIONS", p.closed_captions);
    }
    AppendQuoted(out, "NAME", p.name);
    if (p.frame_rate != 0) fmt::format_to(it, ",FRAME-RATE={:.3f}", p.frame_rate);
    AppendPlain(out, "VIDEO-RANGE", p.video_range);
    AppendPlain(out, "HDCP-LEVEL", p.hdcp_level);
    out.push_back('\n');
    out.append(v.uri).push_back('\n');
  }
  return out;
}

}  // namespace hls
