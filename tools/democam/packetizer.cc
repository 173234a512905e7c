/*
 * Turns the NAL units of one access unit into RTP payloads in a single pass, trying aggregation
 * first, then a whole packet, then fragments. The bytes are copied, so the results outlive the
 * input views. The marker flag is set after the loop, when the final payload is known.
 */
#include "tools/democam/packetizer.h"

namespace democam {

std::vector<Fragment> PacketizeAccessUnit(const std::vector<h264::NalView>& nalus, size_t max_payload) {
  std::vector<Fragment> out;
  for (size_t i = 0; i < nalus.size(); ++i) {
    h264::NalView nalu = nalus[i];
    if (nalu.empty()) continue;
    // The sum is one header byte and a 2-byte size before each unit: units of 20 and 4 bytes make
    // 29.
    if (h264::TypeOf(nalu) == h264::NalType::kSPS && i + 1 < nalus.size() && !nalus[i + 1].empty() &&
        h264::TypeOf(nalus[i + 1]) == h264::NalType::kPPS &&
        1 + 2 + nalu.size() + 2 + nalus[i + 1].size() <= max_payload) {
      h264::NalView pps = nalus[i + 1];
      Fragment f;
      // The aggregate's F and NRI are the largest of its units'.
      uint8_t nri = static_cast<uint8_t>(std::max(nalu[0] & 0x60, pps[0] & 0x60));
      f.payload.push_back(static_cast<uint8_t>(nri | 24));
      for (h264::NalView unit : {nalu, pps}) {
        f.payload.push_back(static_cast<uint8_t>(unit.size() >> 8));
        f.payload.push_back(static_cast<uint8_t>(unit.size()));
        f.payload.insert(f.payload.end(), unit.begin(), unit.end());
      }
      out.push_back(std::move(f));
      ++i;
      continue;
    }
    if (nalu.size() <= max_payload) {
      out.push_back({h264::Bytes(nalu.begin(), nalu.end()), false});
      continue;
    }
    uint8_t indicator = static_cast<uint8_t>((nalu[0] & 0xE0) | 28);
    uint8_t type = nalu[0] & 0x1F;
    size_t pos = 1;  // the NAL header travels in the FU indicator and header
    while (pos < nalu.size()) {
      // Two bytes go to the indicator and header. At max_payload 1400 a 3000-byte unit leaves 2999
      // bytes, sent as 1398, 1398 and 203.
      size_t n = std::min(max_payload - 2, nalu.size() - pos);
      Fragment f;
      uint8_t header = type;
      if (pos == 1) header |= 0x80;
      if (pos + n == nalu.size()) header |= 0x40;
      f.payload.reserve(n + 2);
      f.payload.push_back(indicator);
      f.payload.push_back(header);
      f.payload.insert(f.payload.end(), nalu.begin() + static_cast<std::ptrdiff_t>(pos),
                       nalu.begin() + static_cast<std::ptrdiff_t>(pos + n));
      out.push_back(std::move(f));
      pos += n;
    }
  }
  if (!out.empty()) out.back().last = true;
  return out;
}

}  // namespace democam
