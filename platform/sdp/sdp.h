#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/sdp/formats.h"

namespace sdp {

// An "a=" line: "a=name:value", or "a=name" (a property attribute, with
// has_value false).
struct Attribute {
  std::string name;
  std::string value;
  bool has_value = false;
};

// One payload format of a media, from the m= line, its rtpmap and its fmtp
// (RFC 4566 section 6, RFC 3551 for the static payload types).
struct Format {
  uint8_t payload_type = 0;
  // From "a=rtpmap:<pt> <name>/<clock rate>[/<parameters>]"; for a static
  // payload type without rtpmap, the name and clock rate of RFC 3551.
  std::string encoding_name;        // as written ("H264", "PCMA"); empty when unknown
  uint32_t clock_rate = 0;          // 0 when unknown
  std::string encoding_parameters;  // the channel count for audio; empty when absent
  // The parameters of "a=fmtp:<pt> <parameters>" as written; empty when
  // the media has no fmtp for this payload type.
  std::string fmtp;

  // The kinds the recorder acts on; at most one is set.
  std::optional<H264Format> h264;
  std::optional<G711Format> g711;

  // The value of key=value in fmtp (";"-separated, blanks around each
  // parameter ignored, key case-insensitive); nullopt when absent.
  std::optional<std::string> FmtpParameter(std::string_view key) const;
};

// One "m=" section.
struct Media {
  std::string type;                   // "video", "audio", "application", ...
  uint16_t port = 0;                  // as announced; RTSP cameras usually write 0
  std::string protocol;               // "RTP/AVP", "RTP/AVP/TCP", "RTP/SAVP", ...
  std::vector<Format> formats;        // in the order of the m= line
  std::string control;                // "a=control:" value; empty when absent
  std::vector<Attribute> attributes;  // every a= line of the media, in order

  // The first attribute of that name (case-sensitive, as RFC 4566 says),
  // or nullptr.
  const Attribute* FindAttribute(std::string_view name) const;
  // The format of a payload type, or nullptr when the media lists none.
  const Format* FindFormat(uint8_t payload_type) const;
};

// Bounds of a description. A camera has a handful of media with a handful
// of formats each; every media is set up with sockets of its own and every
// format gets reception state, so more is refused.
inline constexpr size_t kMaxMedias = 16;
inline constexpr size_t kMaxFormats = 128;  // per media: every payload type once
// Notes kept of what was skipped; the rest are only counted.
inline constexpr size_t kMaxSkippedNotes = 16;

struct SessionDescription {
  std::string control;                // session-level "a=control:" value ("*" kept); empty when absent
  std::vector<Attribute> attributes;  // session-level a= lines, in order
  std::vector<Media> medias;          // in description order
  // What was passed over because it did not parse, one text each, naming
  // the line or the media and format: a media line of an unknown form, an
  // unreadable attribute, rtpmap or fmtp, a format whose parameters do not
  // parse. At most kMaxSkippedNotes; skipped_more counts the others.
  std::vector<std::string> skipped;
  size_t skipped_more = 0;

  const Attribute* FindAttribute(std::string_view name) const;
};

struct ParseResult {
  SessionDescription desc;
  base::Error err;
};

// Parses a session description (RFC 4566). Lines may end in CRLF or LF;
// empty lines, lines of unknown type and unknown attributes are passed
// over; o=, s=, t= and c= are optional. What does not parse but concerns
// only one media, format or attribute is skipped and noted in skipped: an
// m= line without protocol or formats or with formats that are not
// payload types (the media and its lines), an unreadable attribute,
// rtpmap or fmtp (the line), a format with an unreadable channel count or
// packetization-mode (the format). Refused: a first line other than
// "v=0", a line without "<letter>=", more than kMaxMedias media or
// kMaxFormats formats in one media (the limit in the text), and an
// unreadable packetization-mode of the first H.264 format, the one the
// recorder takes. Error texts name the line number.
ParseResult Parse(std::string_view text);

// Standard base64 (RFC 4648 section 4), padding optional, as cameras write
// sprop-parameter-sets. nullopt on any other character or a bad length.
std::optional<h264::Bytes> DecodeBase64(std::string_view text);

}  // namespace sdp
