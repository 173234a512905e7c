// The header values of a camera's answers: Transport, Session,
// WWW-Authenticate, RTP-Info and Public.
//
// Input: one header value; every parser reads it. Split at newlines, the
// lines are also the WWW-Authenticate challenges of one 401 answer.
//
// Invariants:
//  - a value that parses, written out again, parses to the same record;
//  - a method added at the end of a Public list is found in it;
//  - the Session id is what later requests send back: not empty, no blank
//    at either end and no ";";
//  - every RTP-Info stream has a URL without blanks at either end, that
//    holds no ";seq=" or ";rtptime=" (where its parameters begin);
//  - the Authorization answer to any challenge carries no control
//    character and, for Digest, not the password.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/rtsp/auth.h"
#include "platform/rtsp/authenticate_header.h"
#include "platform/rtsp/message.h"
#include "platform/rtsp/rtp_info_header.h"
#include "platform/rtsp/session_header.h"
#include "platform/rtsp/transport_header.h"

namespace {

bool SameTransport(const rtsp::TransportHeader& a, const rtsp::TransportHeader& b) {
  return a.protocol == b.protocol && a.delivery == b.delivery && a.client_ports == b.client_ports &&
         a.server_ports == b.server_ports && a.interleaved == b.interleaved && a.source == b.source &&
         a.destination == b.destination && a.ssrc == b.ssrc && a.mode == b.mode;
}

void CheckPair(const std::optional<rtsp::PortPair>& p, int max) {
  if (!p) return;
  KV_FUZZ_CHECK(p->first >= 0 && p->first <= max);
  KV_FUZZ_CHECK(p->second >= 0 && p->second <= max);
}

void Transport(std::string_view value) {
  auto [t, err] = rtsp::ParseTransportHeader(value);
  if (err) return;
  CheckPair(t.client_ports, 65535);
  CheckPair(t.server_ports, 65535);
  CheckPair(t.interleaved, 255);
  const std::string written = rtsp::WriteTransportHeader(t);
  auto [again, again_err] = rtsp::ParseTransportHeader(written);
  KV_FUZZ_CHECK_MSG(!again_err, "written Transport does not parse: " + written);
  KV_FUZZ_CHECK_MSG(SameTransport(t, again), "Transport changes when written: " + written);

  // The first of a list is the transport ParseTransportHeader reads.
  auto [list, list_err] = rtsp::ParseTransportHeaders(value);
  if (!list.empty()) KV_FUZZ_CHECK(SameTransport(list.front(), t));
}

void Session(std::string_view value) {
  auto [s, err] = rtsp::ParseSessionHeader(value);
  if (err) return;
  KV_FUZZ_CHECK(!s.id.empty());
  KV_FUZZ_CHECK(s.id.find(';') == std::string::npos);
  KV_FUZZ_CHECK(s.id.front() != ' ' && s.id.front() != '\t' && s.id.back() != ' ' && s.id.back() != '\t');
  KV_FUZZ_CHECK(s.timeout >= 0);
  const std::string written = rtsp::WriteSessionHeader(s);
  auto [again, again_err] = rtsp::ParseSessionHeader(written);
  KV_FUZZ_CHECK(!again_err);
  KV_FUZZ_CHECK(again.id == s.id && again.timeout == s.timeout);
}

void Authenticate(std::string_view value) {
  auto [h, err] = rtsp::ParseAuthenticateHeader(value);
  if (err) return;
  using Scheme = rtsp::AuthenticateHeader::Scheme;
  if (h.scheme == Scheme::kDigest) KV_FUZZ_CHECK(!h.nonce.empty());
  const std::string written = rtsp::WriteAuthenticateHeader(h);
  auto [again, again_err] = rtsp::ParseAuthenticateHeader(written);
  KV_FUZZ_CHECK_MSG(!again_err, "written WWW-Authenticate does not parse: " + written);
  KV_FUZZ_CHECK(again.scheme == h.scheme);
  KV_FUZZ_CHECK_MSG(again.realm == h.realm, "realm changes when written: " + written);
  if (h.scheme == Scheme::kDigest) {
    KV_FUZZ_CHECK_MSG(
        again.nonce == h.nonce && again.opaque == h.opaque && again.qop == h.qop && again.stale == h.stale,
        "Digest parameters change when written: " + written);
    KV_FUZZ_CHECK_MSG(again.algorithm == h.algorithm, "algorithm changes when written: " + written);
  }
}

void RtpInfo(std::string_view value) {
  for (const auto& stream : rtsp::ParseRtpInfoHeader(value)) {
    const std::string& url = stream.url;
    KV_FUZZ_CHECK(!url.empty());
    KV_FUZZ_CHECK(url.front() != ' ' && url.front() != '\t' && url.back() != ' ' && url.back() != '\t');
    std::string lower = url;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    KV_FUZZ_CHECK_MSG(lower.find(";seq=") == std::string::npos && lower.find(";rtptime=") == std::string::npos,
                      "parameters left in an RTP-Info URL: " + url);
  }
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

void Authorize(std::string_view value) {
  std::vector<std::string_view> challenges;
  for (size_t at = 0; at <= value.size();) {
    size_t nl = value.find('\n', at);
    if (nl == std::string_view::npos) nl = value.size();
    challenges.push_back(value.substr(at, nl - at));
    at = nl + 1;
  }
  constexpr std::string_view kPassword = "Pa55-w0rd-9431";
  auto [authorizer, err] = rtsp::Authorizer::Create("admin", kPassword, challenges);
  if (err) return;
  const std::string header = authorizer.Header("DESCRIBE", "rtsp://192.0.2.10/Streaming/Channels/101");
  bool clean_input = true;
  for (auto c : challenges) clean_input = clean_input && !HasControl(c);
  if (clean_input) KV_FUZZ_CHECK_MSG(!HasControl(header), "control character in Authorization: " + header);
  // (A camera may well echo it in a nonce, which the answer carries back.)
  if (authorizer.method() != rtsp::Authorizer::Method::kBasic && value.find(kPassword) == std::string_view::npos) {
    KV_FUZZ_CHECK(header.find(kPassword) == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  Transport(value);
  Session(value);
  Authenticate(value);
  Authorize(value);
  RtpInfo(value);
  // Public: the methods a camera lists.
  for (std::string_view method : {rtsp::kOptions, rtsp::kDescribe, rtsp::kSetup, rtsp::kPlay, rtsp::kGetParameter}) {
    (void)rtsp::ListHas(value, method);
    KV_FUZZ_CHECK(rtsp::ListHas(std::string(value) + ", " + std::string(method), method));
  }
  return 0;
}
