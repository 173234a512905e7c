#include "platform/rtsp/rtp_info_header.h"

#include <algorithm>
#include <charconv>

#include "platform/rtsp/header_util.h"

namespace rtsp {
namespace {

// Where needle starts in s at or after from, letter case ignored; npos.
size_t FindFold(std::string_view s, std::string_view needle, size_t from = 0) {
  for (size_t i = from; i + needle.size() <= s.size(); ++i) {
    if (EqualFold(s.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

template <typename T>
std::optional<T> Number(std::string_view text) {
  T v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// One stream: "url=<url>[;seq=N][;rtptime=N]..." with blanks around.
std::optional<RtpInfoEntry> Entry(std::string_view part) {
  part = TrimBlanks(part);
  if (part.size() < 4 || !EqualFold(part.substr(0, 4), "url=")) return std::nullopt;
  part.remove_prefix(4);
  const size_t end = std::min(FindFold(part, ";seq="), FindFold(part, ";rtptime="));
  RtpInfoEntry e;
  e.url = std::string(TrimBlanks(part.substr(0, end)));
  if (e.url.empty()) return std::nullopt;
  if (end == std::string_view::npos) return e;
  for (std::string_view param : SplitTrim(part.substr(end + 1), ';')) {
    auto [name, value] = SplitParameter(param);
    if (EqualFold(name, "seq")) {
      e.seq = Number<uint16_t>(value);
    } else if (EqualFold(name, "rtptime")) {
      e.rtptime = Number<uint32_t>(value);
    }
  }
  return e;
}

// What follows "scheme://host" in an absolute URL (the empty text for none
// such); nullopt for a relative one.
std::optional<std::string_view> AfterHost(std::string_view u) {
  const size_t scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const size_t path = u.find_first_of("/?", scheme_end + 3);
  return path == std::string_view::npos ? std::string_view() : u.substr(path);
}

std::string_view WithoutTrailingSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

const RtpInfoEntry* FindRtpInfoStream(const std::vector<RtpInfoEntry>& streams, std::string_view stream_url) {
  const auto ours = AfterHost(stream_url);
  for (const RtpInfoEntry& e : streams) {
    if (const auto theirs = AfterHost(e.url)) {
      // The host may be another name or address of the camera.
      if (ours && WithoutTrailingSlash(*theirs) == WithoutTrailingSlash(*ours)) return &e;
      continue;
    }
    // Relative to the base URL: the stream's URL ends in it.
    const std::string_view rel = WithoutTrailingSlash(e.url);
    const std::string_view url = WithoutTrailingSlash(stream_url);
    if (url.size() > rel.size() && url.substr(url.size() - rel.size()) == rel &&
        (url[url.size() - rel.size() - 1] == '/' || rel.front() == '?' || rel.front() == '/')) {
      return &e;
    }
  }
  return nullptr;
}

std::vector<RtpInfoEntry> ParseRtpInfoHeader(std::string_view value) {
  std::vector<RtpInfoEntry> out;
  size_t start = 0;
  while (start <= value.size()) {
    // The next stream starts at a "," that "url=" follows, blanks between.
    size_t next = std::string_view::npos;
    for (size_t comma = value.find(',', start); comma != std::string_view::npos; comma = value.find(',', comma + 1)) {
      std::string_view rest = TrimBlanks(value.substr(comma + 1));
      if (rest.size() >= 4 && EqualFold(rest.substr(0, 4), "url=")) {
        next = comma;
        break;
      }
    }
    if (auto e = Entry(value.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start))) {
      out.push_back(std::move(*e));
    }
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  return out;
}

}  // namespace rtsp
