#include "platform/sdp/sdp.h"

#include <array>
#include <utility>

#include "platform/base/quote.h"
#include "platform/h264/sps.h"

namespace sdp {
namespace {

using base::Quote;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal number of at most max; nullopt for anything else.
std::optional<uint32_t> ParseUint(std::string_view s, uint32_t max) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

base::Error LineError(int line, std::string_view what, std::string_view text) {
  return base::Error::Format("line {}: {} {}", line, what, Quote(text));
}

const base::Error kErrTooManyFormats =
    base::Error::Format("more than {} formats in one media description", kMaxFormats);

// What was passed over, for the caller's log; a description of thousands
// of broken lines gives a bounded list and a count.
void Skip(SessionDescription& desc, const base::Error& why) {
  if (desc.skipped.size() < kMaxSkippedNotes) {
    desc.skipped.push_back(why.Text());
  } else {
    ++desc.skipped_more;
  }
}

// RFC 3551 section 6, Tables 4 and 5: the static payload types that need
// no rtpmap.
struct StaticType {
  uint8_t payload_type;
  std::string_view name;
  uint32_t clock_rate;
  std::string_view channels;
};
constexpr std::array<StaticType, 24> kStaticTypes = {{
    {0, "PCMU", 8000, ""},   {3, "GSM", 8000, ""},    {4, "G723", 8000, ""},   {5, "DVI4", 8000, ""},
    {6, "DVI4", 16000, ""},  {7, "LPC", 8000, ""},    {8, "PCMA", 8000, ""},   {9, "G722", 8000, ""},
    {10, "L16", 44100, "2"}, {11, "L16", 44100, "1"}, {12, "QCELP", 8000, ""}, {13, "CN", 8000, ""},
    {14, "MPA", 90000, ""},  {15, "G728", 8000, ""},  {16, "DVI4", 11025, ""}, {17, "DVI4", 22050, ""},
    {18, "G729", 8000, ""},  {25, "CelB", 90000, ""}, {26, "JPEG", 90000, ""}, {28, "nv", 90000, ""},
    {31, "H261", 90000, ""}, {32, "MPV", 90000, ""},  {33, "MP2T", 90000, ""}, {34, "H263", 90000, ""},
}};

bool IsDynamic(uint8_t pt) { return pt >= 96 && pt <= 127; }

// An SPS that a decoder can start from: one that parses in full (ITU-T
// H.264 section 7.3.2.1.1), not only a unit of NAL type 7.
bool WellFormedSPS(const h264::Bytes& nalu) {
  if (nalu.empty() || h264::TypeOf(nalu) != h264::NalType::kSPS) return false;
  return !h264::ParseSPS(nalu).err;
}

// Fills the H.264 record from fmtp (RFC 6184 section 8.1). The parameter
// sets are taken only when the first of at least two entries is an SPS;
// cameras that send something else there repeat the parameter sets in
// the stream, where the muxer picks them up.
base::Error FillH264(Format& f) {
  H264Format h;
  h.payload_type = f.payload_type;
  if (auto mode = f.FmtpParameter("packetization-mode")) {
    auto value = ParseUint(*mode, 1000000);
    if (!value) {
      return base::Error::Format("payload type {}: invalid packetization-mode {}", f.payload_type, Quote(*mode));
    }
    h.packetization_mode = static_cast<int>(*value);
  }
  if (auto sprop = f.FmtpParameter("sprop-parameter-sets")) {
    std::vector<std::string_view> entries;
    std::string_view rest = *sprop;
    for (;;) {
      size_t comma = rest.find(',');
      entries.push_back(Trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (entries.size() >= 2) {
      auto sps = DecodeBase64(entries[0]);
      auto pps = DecodeBase64(entries[1]);
      if (sps && pps && WellFormedSPS(*sps)) {
        h.sps = std::move(*sps);
        h.pps = std::move(*pps);
      }
    }
  }
  f.h264 = std::move(h);
  return base::Error();
}

// The kinds of format the recorder acts on:
//   H.264: rtpmap H264/90000 (any letter case) on a dynamic payload type
//     or on 35, which some cameras use;
//   G.711: static 0 (PCMU) and 8 (PCMA), rtpmap PCMA on any payload type,
//     rtpmap PCMU on a dynamic one.
bool IsH264(const Format& f, bool has_rtpmap) {
  return has_rtpmap && EqualFold(f.encoding_name, "H264") && f.clock_rate == 90000 &&
         (IsDynamic(f.payload_type) || f.payload_type == 35);
}

base::Error Classify(Format& f, bool has_rtpmap) {
  const uint8_t pt = f.payload_type;
  if (IsH264(f, has_rtpmap)) return FillH264(f);
  if (pt == 0 || pt == 8) {
    f.g711 = G711Format{pt, pt == 0, 8000, 1};
    return base::Error();
  }
  if (!has_rtpmap) return base::Error();
  const bool pcma = EqualFold(f.encoding_name, "PCMA");
  const bool pcmu = EqualFold(f.encoding_name, "PCMU") && IsDynamic(pt);
  if (!pcma && !pcmu) return base::Error();
  int channels = 1;
  if (!f.encoding_parameters.empty()) {
    auto value = ParseUint(f.encoding_parameters, 255);
    if (!value) {
      return base::Error::Format("payload type {}: invalid channel count {}", pt, Quote(f.encoding_parameters));
    }
    channels = static_cast<int>(*value);
  }
  f.g711 = G711Format{pt, pcmu, static_cast<int>(f.clock_rate), channels};
  return base::Error();
}

// What the parser knows of a media while its lines are read.
struct MediaBuilder {
  Media media;
  std::vector<bool> has_rtpmap;  // per format
  std::vector<bool> has_fmtp;
  bool skipped = false;  // its m= line did not parse: its lines are passed over
};

// "a=rtpmap:<payload type> <encoding name>/<clock rate>[/<encoding parameters>]"
base::Error ApplyRtpmap(MediaBuilder& b, std::string_view value, int line) {
  value = Trim(value);
  size_t space = value.find_first_of(" \t");
  auto pt = ParseUint(value.substr(0, space), 127);
  if (!pt || space == std::string_view::npos) return LineError(line, "invalid rtpmap", value);
  std::string_view encoding = Trim(value.substr(space + 1));
  size_t slash = encoding.find('/');
  std::string_view name = Trim(encoding.substr(0, slash));
  if (name.empty()) return LineError(line, "invalid rtpmap", value);
  uint32_t clock_rate = 0;
  std::string_view parameters;
  if (slash != std::string_view::npos) {
    std::string_view rest = encoding.substr(slash + 1);
    size_t slash2 = rest.find('/');
    auto clock = ParseUint(Trim(rest.substr(0, slash2)), UINT32_MAX);
    if (!clock) return LineError(line, "invalid rtpmap", value);
    clock_rate = *clock;
    if (slash2 != std::string_view::npos) parameters = Trim(rest.substr(slash2 + 1));
  }
  for (size_t i = 0; i < b.media.formats.size(); ++i) {
    Format& f = b.media.formats[i];
    if (f.payload_type != *pt || b.has_rtpmap[i]) continue;
    f.encoding_name = std::string(name);
    f.clock_rate = clock_rate;
    f.encoding_parameters = std::string(parameters);
    b.has_rtpmap[i] = true;
  }
  return base::Error();
}

// "a=fmtp:<payload type> <parameters>"
base::Error ApplyFmtp(MediaBuilder& b, std::string_view value, int line) {
  value = Trim(value);
  size_t space = value.find_first_of(" \t");
  auto pt = ParseUint(value.substr(0, space), 127);
  if (!pt) return LineError(line, "invalid fmtp", value);
  std::string_view parameters = space == std::string_view::npos ? std::string_view() : Trim(value.substr(space + 1));
  for (size_t i = 0; i < b.media.formats.size(); ++i) {
    if (b.media.formats[i].payload_type != *pt || b.has_fmtp[i]) continue;
    b.media.formats[i].fmtp = std::string(parameters);
    b.has_fmtp[i] = true;
  }
  return base::Error();
}

// "m=<media> <port>[/<number of ports>] <proto> <fmt> ..."
base::Error StartMedia(MediaBuilder& b, std::string_view value, int line) {
  auto fields = SplitBlanks(value);
  if (fields.size() < 4) return LineError(line, "invalid media description", value);
  // Every payload type once is 128; a camera lists a handful. Each format
  // costs the client reception state, so a longer list is refused.
  if (fields.size() - 3 > kMaxFormats) return base::Error::Wrap(fmt::format("line {}", line), kErrTooManyFormats);
  b.media.type = std::string(fields[0]);
  std::string_view port = fields[1];
  if (size_t slash = port.find('/'); slash != std::string_view::npos) {
    if (!ParseUint(port.substr(slash + 1), 65535)) return LineError(line, "invalid media port", value);
    port = port.substr(0, slash);
  }
  auto port_value = ParseUint(port, 65535);
  if (!port_value) return LineError(line, "invalid media port", value);
  b.media.port = static_cast<uint16_t>(*port_value);
  b.media.protocol = std::string(fields[2]);
  for (size_t i = 3; i < fields.size(); ++i) {
    auto pt = ParseUint(fields[i], 127);
    if (!pt) return LineError(line, "invalid payload type in media description", value);
    Format f;
    f.payload_type = static_cast<uint8_t>(*pt);
    for (const StaticType& s : kStaticTypes) {
      if (s.payload_type != f.payload_type) continue;
      f.encoding_name = std::string(s.name);
      f.clock_rate = s.clock_rate;
      f.encoding_parameters = std::string(s.channels);
    }
    b.media.formats.push_back(std::move(f));
  }
  b.has_rtpmap.assign(b.media.formats.size(), false);
  b.has_fmtp.assign(b.media.formats.size(), false);
  return base::Error();
}

bool HasH264(const SessionDescription& desc, const Media& current) {
  auto any = [](const Media& m) {
    for (const Format& f : m.formats) {
      if (f.h264) return true;
    }
    return false;
  };
  if (any(current)) return true;
  for (const Media& m : desc.medias) {
    if (any(m)) return true;
  }
  return false;
}

// Classifies the formats of a finished media. A format whose parameters do
// not parse is left unclassified and noted, so that an audio or metadata
// track nobody records cannot make the camera's description unusable;
// the H.264 format the recorder would select is the exception: the
// description is refused as it is.
base::Error FinishMedia(MediaBuilder& b, SessionDescription& desc) {
  if (b.skipped) return base::Error();
  for (size_t i = 0; i < b.media.formats.size(); ++i) {
    Format& f = b.media.formats[i];
    const bool h264_selected = IsH264(f, b.has_rtpmap[i]) && !HasH264(desc, b.media);
    if (auto err = Classify(f, b.has_rtpmap[i])) {
      err = base::Error::Wrap(fmt::format("media {}", desc.medias.size() + 1), err);
      if (h264_selected) return err;
      f.h264.reset();
      f.g711.reset();
      Skip(desc, base::Error::Wrap("format skipped", err));
    }
  }
  desc.medias.push_back(std::move(b.media));
  return base::Error();
}

}  // namespace

std::optional<std::string> Format::FmtpParameter(std::string_view key) const {
  std::string_view rest = fmtp;
  while (!rest.empty()) {
    size_t semicolon = rest.find(';');
    std::string_view parameter = Trim(rest.substr(0, semicolon));
    size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && EqualFold(Trim(parameter.substr(0, equals)), key)) {
      return std::string(Trim(parameter.substr(equals + 1)));
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return std::nullopt;
}

namespace {

const Attribute* Find(const std::vector<Attribute>& attributes, std::string_view name) {
  for (const Attribute& a : attributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace

const Attribute* Media::FindAttribute(std::string_view name) const { return Find(attributes, name); }

const Format* Media::FindFormat(uint8_t payload_type) const {
  for (const Format& f : formats) {
    if (f.payload_type == payload_type) return &f;
  }
  return nullptr;
}

const Attribute* SessionDescription::FindAttribute(std::string_view name) const { return Find(attributes, name); }

ParseResult Parse(std::string_view text) {
  SessionDescription desc;
  std::optional<MediaBuilder> media;
  size_t media_lines = 0;
  bool seen_version = false;
  int line_number = 0;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty()) continue;  // some cameras end the body with blank lines

    if (line.size() < 2 || line[1] != '=' || !IsLetter(line[0])) {
      return {{}, LineError(line_number, "invalid line", line)};
    }
    const char type = line[0];
    std::string_view value = line.substr(2);
    if (!seen_version) {
      // RFC 4566 section 5: the description starts with "v=0".
      if (type != 'v' || Trim(value) != "0") return {{}, LineError(line_number, "expected \"v=0\", got", line)};
      seen_version = true;
      continue;
    }
    switch (type) {
      case 'm': {
        if (media) {
          if (auto err = FinishMedia(*media, desc)) return {{}, err};
        }
        // Every media is set up, with ports of its own: a description of
        // thousands would cost as many sockets.
        if (++media_lines > kMaxMedias) {
          return {{}, base::Error::Format("line {}: more than {} media descriptions", line_number, kMaxMedias)};
        }
        media.emplace();
        if (auto err = StartMedia(*media, value, line_number)) {
          if (base::Is(err, kErrTooManyFormats)) return {{}, err};
          // A media of a kind this reader cannot take (formats that are
          // not RTP payload types, a port it cannot read) is not set up;
          // its lines are passed over.
          media.emplace();
          media->skipped = true;
          Skip(desc, base::Error::Wrap("media skipped", err));
        }
        break;
      }
      case 'a': {
        if (media && media->skipped) break;
        Attribute a;
        size_t colon = value.find(':');
        a.name = std::string(Trim(value.substr(0, colon)));
        if (colon != std::string_view::npos) {
          a.value = std::string(Trim(value.substr(colon + 1)));
          a.has_value = true;
        }
        if (a.name.empty()) {
          Skip(desc, base::Error::Wrap("attribute skipped", LineError(line_number, "invalid attribute", line)));
          break;
        }
        if (media) {
          base::Error err;
          if (a.name == "rtpmap") {
            err = ApplyRtpmap(*media, a.value, line_number);
          } else if (a.name == "fmtp") {
            err = ApplyFmtp(*media, a.value, line_number);
          } else if (a.name == "control" && media->media.control.empty()) {
            media->media.control = a.value;
          }
          // An rtpmap or fmtp that does not parse tells nothing of its
          // format, which is then read as if it had none.
          if (err) {
            Skip(desc, base::Error::Wrap("attribute skipped", err));
            break;
          }
          media->media.attributes.push_back(std::move(a));
        } else {
          if (a.name == "control" && desc.control.empty()) desc.control = a.value;
          desc.attributes.push_back(std::move(a));
        }
        break;
      }
      default:
        // o=, s=, i=, u=, e=, p=, c=, b=, t=, r=, z=, k= and types this
        // reader does not know carry nothing the recorder needs.
        break;
    }
  }
  if (!seen_version) return {{}, base::Error::New("empty session description")};
  if (media) {
    if (auto err = FinishMedia(*media, desc)) return {{}, err};
  }
  return {std::move(desc), base::Error()};
}

std::optional<h264::Bytes> DecodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  h264::Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    uint32_t v;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      v = static_cast<uint32_t>(c - 'a' + 26);
    } else if (c >= '0' && c <= '9') {
      v = static_cast<uint32_t>(c - '0' + 52);
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      return std::nullopt;
    }
    bits = bits << 6 | v;
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(bits >> 16));
      out.push_back(static_cast<uint8_t>(bits >> 8));
      out.push_back(static_cast<uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) {
    out.push_back(static_cast<uint8_t>(bits >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<uint8_t>(bits >> 10));
    out.push_back(static_cast<uint8_t>(bits >> 2));
  }
  return out;
}

}  // namespace sdp
