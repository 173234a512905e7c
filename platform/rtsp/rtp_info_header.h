#pragma once

// The RTP-Info header of a PLAY answer (RFC 2326 section 12.33): for each
// stream its URL and the sequence number and RTP time of the first packet
// the camera sends after PLAY.
//   RTP-Info = "RTP-Info" ":" 1#stream-url 1*parameter
//   stream-url = "url" "=" url
//   parameter = ";" "seq" "=" 1*DIGIT | ";" "rtptime" "=" 1*DIGIT
// A URL may hold ";" and "," itself, so a stream's URL runs up to its first
// ";seq=" or ";rtptime=", and a new stream starts only at ",url=".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtsp {

struct RtpInfoEntry {
  std::string url;
  std::optional<uint16_t> seq;      // absent when not given or not a 16-bit number
  std::optional<uint32_t> rtptime;  // absent when not given or not a 32-bit number
};

// The streams of the header, in order. What cannot be read is left out: the
// header is evidence of where a stream starts, never a reason to fail.
std::vector<RtpInfoEntry> ParseRtpInfoHeader(std::string_view value);

// The entry of the stream that was set up with stream_url (without
// credentials), or null: an absolute entry URL names it with the same path
// and query whatever its host (a camera may name itself by another
// address); a relative one is the end of stream_url after a "/". A
// trailing "/" is not told apart.
const RtpInfoEntry* FindRtpInfoStream(const std::vector<RtpInfoEntry>& streams, std::string_view stream_url);

}  // namespace rtsp
