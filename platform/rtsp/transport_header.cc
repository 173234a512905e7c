#include "platform/rtsp/transport_header.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/rtsp/header_util.h"

namespace rtsp {
namespace {

bool ParseInt(std::string_view s, int max, int* out) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v < 0 || v > max) return false;
  *out = v;
  return true;
}

// "a-b", or "a" meaning a and a+1.
bool ParsePair(std::string_view s, int max, PortPair* out) {
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) {
    if (!ParseInt(s, max, &out->first)) return false;
    out->second = out->first + 1;
    return out->second <= max;
  }
  return ParseInt(TrimBlanks(s.substr(0, dash)), max, &out->first) &&
         ParseInt(TrimBlanks(s.substr(dash + 1)), max, &out->second);
}

// A parameter value without its quotes. No value of these parameters holds
// a quote of its own, so every quote goes, also the stray ones of a broken
// header, and so do the blanks they leave at the ends: what is written again
// then reads back the same.
std::string Unquote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '"') out.push_back(c);
  }
  size_t first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(" \t") - first + 1);
}

TransportHeaderResult ParseOne(std::string_view spec) {
  TransportHeaderResult out;
  auto parts = SplitTrim(spec, ';');
  std::string_view protocol = parts[0];
  if (EqualFold(protocol, "RTP/AVP") || EqualFold(protocol, "RTP/AVP/UDP")) {
    out.transport.protocol = TransportHeader::Protocol::kUDP;
  } else if (EqualFold(protocol, "RTP/AVP/TCP")) {
    out.transport.protocol = TransportHeader::Protocol::kTCP;
  } else {
    out.err = base::Error::Format("invalid transport header: unsupported protocol '{}'", protocol);
    return out;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    auto [key, value] = SplitParameter(parts[i]);
    if (key.empty()) continue;
    auto& t = out.transport;
    bool ok = true;
    if (EqualFold(key, "unicast")) {
      t.delivery = TransportHeader::Delivery::kUnicast;
    } else if (EqualFold(key, "multicast")) {
      t.delivery = TransportHeader::Delivery::kMulticast;
    } else if (EqualFold(key, "client_port")) {
      ok = ParsePair(value, 65535, &t.client_ports.emplace());
    } else if (EqualFold(key, "server_port")) {
      ok = ParsePair(value, 65535, &t.server_ports.emplace());
    } else if (EqualFold(key, "interleaved")) {
      ok = ParsePair(value, 255, &t.interleaved.emplace());
    } else if (EqualFold(key, "source")) {
      t.source = Unquote(value);
    } else if (EqualFold(key, "destination")) {
      t.destination = Unquote(value);
    } else if (EqualFold(key, "mode")) {
      t.mode = Unquote(value);
    } else if (EqualFold(key, "ssrc")) {
      // Cameras write the SSRC with or without leading zeros, and some
      // write more than 8 digits; an unreadable one is ignored since the
      // client learns the SSRC from the packets anyway.
      uint32_t v = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v, 16);
      if (ec == std::errc() && ptr == value.data() + value.size()) t.ssrc = v;
    }
    if (!ok) {
      out.err = base::Error::Format("invalid transport header: invalid {} '{}'", key, value);
      return out;
    }
  }
  return out;
}

}  // namespace

TransportHeaderResult ParseTransportHeader(std::string_view value) {
  return ParseOne(value.substr(0, value.find(',')));
}

TransportHeadersResult ParseTransportHeaders(std::string_view value) {
  TransportHeadersResult out;
  for (std::string_view spec : SplitTrim(value, ',')) {
    auto [t, err] = ParseOne(spec);
    if (err) {
      out.err = err;
      break;
    }
    out.transports.push_back(std::move(t));
  }
  return out;
}

std::string WriteTransportHeader(const TransportHeader& t) {
  std::string out = t.protocol == TransportHeader::Protocol::kTCP ? "RTP/AVP/TCP" : "RTP/AVP";
  if (t.delivery == TransportHeader::Delivery::kUnicast) out += ";unicast";
  if (t.delivery == TransportHeader::Delivery::kMulticast) out += ";multicast";
  if (!t.destination.empty()) out += ";destination=" + t.destination;
  if (!t.source.empty()) out += ";source=" + t.source;
  auto pair = [&](std::string_view key, const std::optional<PortPair>& p) {
    if (p) out += fmt::format(";{}={}-{}", key, p->first, p->second);
  };
  pair("interleaved", t.interleaved);
  pair("client_port", t.client_ports);
  pair("server_port", t.server_ports);
  if (t.ssrc) out += fmt::format(";ssrc={:08X}", *t.ssrc);
  if (!t.mode.empty()) out += ";mode=" + t.mode;
  return out;
}

}  // namespace rtsp
