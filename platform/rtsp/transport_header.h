#pragma once

// The Transport header (RFC 2326 section 12.39), as a client asks for it
// and as a camera answers it:
//   RTP/AVP;unicast;client_port=10000-10001
//   RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1F2E3D4C
// A request may offer several transports separated by ",".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace rtsp {

struct PortPair {
  int first = 0;
  int second = 0;
  bool operator==(const PortPair&) const = default;
};

struct TransportHeader {
  enum class Protocol { kUDP, kTCP };
  enum class Delivery { kUnspecified, kUnicast, kMulticast };

  Protocol protocol = Protocol::kUDP;  // RTP/AVP and RTP/AVP/UDP are UDP
  Delivery delivery = Delivery::kUnspecified;
  std::optional<PortPair> client_ports;
  std::optional<PortPair> server_ports;
  std::optional<PortPair> interleaved;
  std::string source;       // empty when absent
  std::string destination;  // empty when absent
  std::optional<uint32_t> ssrc;
  std::string mode;  // empty when absent
};

struct TransportHeaderResult {
  TransportHeader transport;
  base::Error err;
};

// The first transport of value.
TransportHeaderResult ParseTransportHeader(std::string_view value);
// Every transport of value, in order; stops at the first that cannot be
// read.
struct TransportHeadersResult {
  std::vector<TransportHeader> transports;
  base::Error err;
};
TransportHeadersResult ParseTransportHeaders(std::string_view value);

// Protocol, delivery, then the parameters that are set: destination,
// source, interleaved, client_port, server_port, ssrc (8 hex digits), mode.
std::string WriteTransportHeader(const TransportHeader& t);

}  // namespace rtsp
