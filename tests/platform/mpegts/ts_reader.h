#pragma once

// A small reader of transport streams for tests: it splits a stream into
// packets and packets into their fields, and gathers PES packets, so that
// tests state what a stream holds instead of comparing offsets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tstest {

using Bytes = std::vector<uint8_t>;

// a - b on the 33-bit clock of PTS, DTS and PCR, in [-2^32, 2^32).
inline int64_t Diff33(int64_t a, int64_t b) {
  constexpr int64_t kWrap = int64_t{1} << 33;
  int64_t d = (a - b) % kWrap;
  if (d < 0) d += kWrap;
  return d >= kWrap / 2 ? d - kWrap : d;
}

struct Packet {
  Bytes raw;
  uint16_t pid = 0;
  bool unit_start = false;
  uint8_t adaptation_field_control = 0;
  uint8_t counter = 0;
  // Adaptation field, when adaptation_field_control is 11.
  bool has_field = false;
  uint8_t field_length = 0;
  std::optional<uint8_t> field_flags;  // absent when the length is 0
  bool random_access = false;
  std::optional<uint64_t> pcr_base;
  uint8_t pcr_reserved = 0;
  uint16_t pcr_extension = 0;
  size_t stuffing = 0;  // bytes after the flags (and PCR)
  bool stuffing_all_ff = true;
  Bytes payload;
};

// Splits data into 188-byte packets; "" on success, else what is wrong.
inline std::string ParsePackets(const Bytes& data, std::vector<Packet>* packets) {
  if (data.size() % 188 != 0) return "length " + std::to_string(data.size()) + " is no multiple of 188";
  for (size_t off = 0; off < data.size(); off += 188) {
    Packet p;
    p.raw.assign(data.begin() + off, data.begin() + off + 188);
    const Bytes& b = p.raw;
    if (b[0] != 0x47) return "no sync byte at " + std::to_string(off);
    if ((b[1] & 0x80) || (b[1] & 0x20) || (b[3] & 0xC0)) return "error, priority or scrambling bit set";
    p.unit_start = b[1] & 0x40;
    p.pid = static_cast<uint16_t>(((b[1] & 0x1F) << 8) | b[2]);
    p.adaptation_field_control = (b[3] >> 4) & 3;
    p.counter = b[3] & 0x0F;
    size_t pos = 4;
    if (p.adaptation_field_control == 3) {
      p.has_field = true;
      p.field_length = b[4];
      pos = 5 + p.field_length;
      if (pos > 188) return "adaptation field too long";
      if (p.field_length > 0) {
        uint8_t flags = b[5];
        p.field_flags = flags;
        p.random_access = flags & 0x40;
        size_t q = 6;
        if (flags & 0x10) {
          uint64_t base = (uint64_t{b[6]} << 25) | (uint64_t{b[7]} << 17) | (uint64_t{b[8]} << 9) |
                          (uint64_t{b[9]} << 1) | (b[10] >> 7);
          p.pcr_base = base;
          p.pcr_reserved = (b[10] >> 1) & 0x3F;
          p.pcr_extension = static_cast<uint16_t>(((b[10] & 1) << 8) | b[11]);
          q = 12;
        }
        p.stuffing = pos - q;
        for (size_t i = q; i < pos; ++i) p.stuffing_all_ff &= b[i] == 0xFF;
      }
    } else if (p.adaptation_field_control != 1) {
      return "adaptation_field_control " + std::to_string(p.adaptation_field_control);
    }
    p.payload.assign(b.begin() + pos, b.end());
    packets->push_back(std::move(p));
  }
  return "";
}

inline int64_t ReadTimestamp(const uint8_t* b) {
  return (int64_t{(b[0] >> 1) & 7} << 30) | (int64_t{b[1]} << 22) | (int64_t{b[2] >> 1} << 15) | (int64_t{b[3]} << 7) |
         (b[4] >> 1);
}

struct Pes {
  size_t first_packet = 0;  // index in the packet list
  size_t packet_count = 0;
  uint8_t flags = 0;  // the byte after 0x80: 0x80 or 0xC0
  uint8_t header_length = 0;
  int64_t pts = 0;
  std::optional<int64_t> dts;
  Bytes header;   // the whole PES header
  Bytes payload;  // the elementary stream bytes
};

// The PES packets of pid, in order; "" on success.
inline std::string GatherPes(const std::vector<Packet>& packets, uint16_t pid, std::vector<Pes>* out) {
  std::vector<std::pair<size_t, Bytes>> units;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].pid != pid) continue;
    if (packets[i].unit_start) {
      units.push_back({i, {}});
    } else if (units.empty()) {
      return "payload before the first unit start";
    }
    units.back().second.insert(units.back().second.end(), packets[i].payload.begin(), packets[i].payload.end());
  }
  for (size_t u = 0; u < units.size(); ++u) {
    const Bytes& b = units[u].second;
    if (b.size() < 9 || b[0] != 0 || b[1] != 0 || b[2] != 1 || b[3] != 0xE0) return "bad PES start";
    if (b[4] != 0 || b[5] != 0) return "PES_packet_length not 0";
    if (b[6] != 0x80) return "bad byte after the length";
    Pes pes;
    pes.first_packet = units[u].first;
    size_t end = u + 1 < units.size() ? units[u + 1].first : packets.size();
    for (size_t i = pes.first_packet; i < end; ++i) pes.packet_count += packets[i].pid == pid;
    pes.flags = b[7];
    pes.header_length = b[8];
    if (b.size() < 9u + pes.header_length) return "PES header cut";
    if (pes.flags & 0x80) pes.pts = ReadTimestamp(&b[9]);
    if ((pes.flags & 0xC0) == 0xC0) pes.dts = ReadTimestamp(&b[14]);
    pes.header.assign(b.begin(), b.begin() + 9 + pes.header_length);
    pes.payload.assign(b.begin() + 9 + pes.header_length, b.end());
    out->push_back(std::move(pes));
  }
  return "";
}

inline Bytes Hex(const std::string& text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace tstest
