/*
 * Reads the leading fields of a PPS from a fixed stack buffer, so a long unit costs no more than a
 * short one. The header byte is checked on the raw unit first, then the unescaped prefix is read
 * bit by bit, and the ids are range-checked last.
 */
#include "platform/h264/pps.h"

#include <array>

#include "platform/h264/bit_reader.h"
#include "platform/h264/emulation_prevention.h"

namespace h264 {

PPSResult ParsePPS(NalView nalu) {
  // Has to come first, since the next checks read nalu[0].
  if (nalu.empty()) return {{}, base::Error::New("invalid PPS: empty unit")};
  if (nalu[0] & 0x80) return {{}, base::Error::New("invalid PPS: forbidden_zero_bit set")};
  if (TypeOf(nalu) != NalType::kPPS) {
    return {{}, base::Error::Format("invalid PPS: NAL unit type {}", nalu[0] & 0x1F)};
  }
  // Header byte, two ue(v) of at most 63 bits and two flags fit in 18 bytes.
  std::array<uint8_t, 24> rbsp;
  // Stops once 24 bytes are written; n is smaller for a short unit, which keeps the reader off the
  // uninitialised rest.
  size_t n = RemoveEmulationPrevention(nalu, std::span<uint8_t>(rbsp));
  BitReader r(ByteView(rbsp.data(), n));

  PPSResult result;
  PPS& p = result.pps;
  r.Skip(8);                                                      // NAL unit header
  p.pic_parameter_set_id = r.ReadUE();                            // pic_parameter_set_id ue(v), 0..255
  p.seq_parameter_set_id = r.ReadUE();                            // seq_parameter_set_id ue(v), 0..31
  p.entropy_coding_mode_flag = r.ReadFlag();                      // entropy_coding_mode_flag u(1)
  p.bottom_field_pic_order_in_frame_present_flag = r.ReadFlag();  // bottom_field_pic_order_in_frame_present_flag u(1)
  if (!r.ok()) return {{}, base::Error::New("invalid PPS: truncated")};
  // DTSExtractor indexes its 256-entry PPS table with this id unchecked, so 256 would already
  // write past the end.
  if (p.pic_parameter_set_id > 255) {
    return {{}, base::Error::Format("invalid PPS: pic_parameter_set_id {} out of range", p.pic_parameter_set_id)};
  }
  // Likewise the index into its 32 SPS slots when a slice refers to this PPS.
  if (p.seq_parameter_set_id > 31) {
    return {{}, base::Error::Format("invalid PPS: seq_parameter_set_id {} out of range", p.seq_parameter_set_id)};
  }
  return result;
}

}  // namespace h264
