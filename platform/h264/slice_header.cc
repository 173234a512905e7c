/*
 * Reads the leading fields of an H.264 slice header, in two steps because their layout depends on
 * parameter sets that the slice itself names. ReadSlicePPSId needs no parameter sets; with its id
 * the caller picks the PPS and SPS, then passes both to ParseSliceHeader, which starts again from
 * the first byte. Both check the unit type, strip emulation prevention into a small stack buffer
 * and read bits from there, keeping no state between calls.
 */
#include "platform/h264/slice_header.h"

#include <span>

#include "platform/h264/bit_reader.h"
#include "platform/h264/emulation_prevention.h"

namespace h264 {
namespace {

// The fields up to the picture order count take at most 8 + 7 * 63 + 2 + 16
// + 2 + 16 bits (seven Exp-Golomb codes of at most 63 bits), under 64 bytes.
constexpr size_t kPrefixBytes = 80;

base::Error Truncated() { return base::Error::New("invalid slice header: truncated"); }

// The empty check has to come first, since the other two read nalu[0]. Partitions B and C (types 3
// and 4) are refused because they carry no slice header.
base::Error CheckSliceUnit(NalView nalu) {
  if (nalu.empty()) return base::Error::New("invalid slice: empty unit");
  if (nalu[0] & 0x80) return base::Error::New("invalid slice: forbidden_zero_bit set");
  switch (nalu[0] & 0x1F) {
    case 1:  // coded slice of a non-IDR picture
    case 2:  // coded slice data partition A, which starts with the header
    case 5:  // coded slice of an IDR picture
      return {};
    default:
      return base::Error::Format("invalid slice: NAL unit type {}", nalu[0] & 0x1F);
  }
}

}  // namespace

SlicePPSIdResult ReadSlicePPSId(NalView nalu) {
  if (auto err = CheckSliceUnit(nalu)) return {0, err};
  std::array<uint8_t, kPrefixBytes> rbsp;
  // Escapes go before any bit is read: 00 00 03 01 in the unit stands for 00 00 01, and a leftover
  // 03 would shift every later field.
  size_t n = RemoveEmulationPrevention(nalu, std::span<uint8_t>(rbsp));
  // The array is uninitialised, so the reader is limited to the n bytes written.
  BitReader r(ByteView(rbsp.data(), n));
  r.Skip(8);                     // NAL unit header
  r.ReadUE();                    // first_mb_in_slice ue(v)
  r.ReadUE();                    // slice_type ue(v)
  uint32_t pps_id = r.ReadUE();  // pic_parameter_set_id ue(v), 0..255
  if (!r.ok()) return {0, Truncated()};
  if (pps_id > 255)
    return {0, base::Error::Format("invalid slice header: pic_parameter_set_id {} out of range", pps_id)};
  return {pps_id, {}};
}

// Every error comes with a default header, never a half-filled one.
SliceHeaderResult ParseSliceHeader(NalView nalu, const SPS& sps, const PPS& pps) {
  if (auto err = CheckSliceUnit(nalu)) return {{}, err};
  std::array<uint8_t, kPrefixBytes> rbsp;
  size_t n = RemoveEmulationPrevention(nalu, std::span<uint8_t>(rbsp));
  BitReader r(ByteView(rbsp.data(), n));

  SliceHeaderResult result;
  SliceHeader& h = result.header;
  // A first byte of 0x65 gives nal_ref_idc 3 and type 5, an IDR slice.
  h.nal_ref_idc = static_cast<uint8_t>((nalu[0] >> 5) & 0x03);  // nal_ref_idc u(2)
  h.nal_unit_type = TypeOf(nalu);                               // nal_unit_type u(5)
  r.Skip(8);
  h.first_mb_in_slice = r.ReadUE();     // first_mb_in_slice ue(v)
  h.slice_type = r.ReadUE();            // slice_type ue(v), 0..9
  h.pic_parameter_set_id = r.ReadUE();  // pic_parameter_set_id ue(v), 0..255
  if (!r.ok()) return {{}, Truncated()};
  if (h.slice_type > 9)
    return {{}, base::Error::Format("invalid slice header: slice_type {} out of range", h.slice_type)};
  // The sets decide which fields follow and how wide they are, so a wrong one would yield
  // plausible but false values.
  if (h.pic_parameter_set_id != pps.pic_parameter_set_id) {
    return {{},
            base::Error::Format("invalid slice header: refers to PPS {}, given PPS {}", h.pic_parameter_set_id,
                                pps.pic_parameter_set_id)};
  }
  if (pps.seq_parameter_set_id != sps.seq_parameter_set_id) {
    return {{},
            base::Error::Format("invalid slice header: PPS refers to SPS {}, given SPS {}", pps.seq_parameter_set_id,
                                sps.seq_parameter_set_id)};
  }
  // With fields a map unit spans two macroblock rows: 34 units make 68 rows, and at 120
  // macroblocks wide the last valid address is 8159. The 64-bit product cannot wrap.
  uint64_t frame_height_in_mbs = uint64_t{sps.frame_mbs_only_flag ? 1u : 2u} * sps.pic_height_in_map_units;
  if (h.first_mb_in_slice >= uint64_t{sps.pic_width_in_mbs} * frame_height_in_mbs) {
    return {{}, base::Error::Format("invalid slice header: first_mb_in_slice {} out of range", h.first_mb_in_slice)};
  }

  if (sps.separate_colour_plane_flag) {
    h.colour_plane_id = r.ReadBits(2);  // colour_plane_id u(2), 0..2
  }
  h.frame_num = r.ReadBits(static_cast<int>(sps.log2_max_frame_num));  // frame_num u(v)
  if (!sps.frame_mbs_only_flag) {
    h.field_pic_flag = r.ReadFlag();  // field_pic_flag u(1)
    if (h.field_pic_flag) {
      h.bottom_field_flag = r.ReadFlag();  // bottom_field_flag u(1)
    }
  }
  if (h.IdrPicFlag()) {
    h.idr_pic_id = r.ReadUE();  // idr_pic_id ue(v), 0..65535
  }
  // A single field has no bottom field to give an offset for.
  bool bottom_present = pps.bottom_field_pic_order_in_frame_present_flag && !h.field_pic_flag;
  if (sps.pic_order_cnt_type == 0) {
    h.pic_order_cnt_lsb = r.ReadBits(static_cast<int>(sps.log2_max_pic_order_cnt_lsb));  // pic_order_cnt_lsb u(v)
    if (bottom_present) {
      h.delta_pic_order_cnt_bottom = r.ReadSE();  // delta_pic_order_cnt_bottom se(v)
    }
  }
  // Type 2 codes no order count fields, so they stay zero.
  if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
    h.delta_pic_order_cnt[0] = r.ReadSE();  // delta_pic_order_cnt[0] se(v)
    if (bottom_present) {
      h.delta_pic_order_cnt[1] = r.ReadSE();  // delta_pic_order_cnt[1] se(v)
    }
  }
  // Tested before the ranges, so that a cut-off header is reported as truncated. Fields that were
  // not present hold 0 and pass.
  if (!r.ok()) return {{}, Truncated()};
  if (h.colour_plane_id > 2) {
    return {{}, base::Error::Format("invalid slice header: colour_plane_id {} out of range", h.colour_plane_id)};
  }
  if (h.idr_pic_id > 65535) {
    return {{}, base::Error::Format("invalid slice header: idr_pic_id {} out of range", h.idr_pic_id)};
  }
  return result;
}

}  // namespace h264
