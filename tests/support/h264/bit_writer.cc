/*
 * Builds H.264 NAL units bit by bit for parser tests. Each Make function writes a one-byte NAL
 * header and then the syntax elements in the order a parser reads them, closes with trailing bits,
 * and passes the bytes through AddEmulationPrevention. The conditions around fields mirror the
 * standard's syntax, so a field that a parser would not expect is left out. MakeSlice takes the
 * SPS and PPS because they decide which slice fields exist and how wide they are.
 */
#include "tests/support/h264/bit_writer.h"

namespace testsupport {

// Writes the low n bits of value, highest first; bits above n are dropped. bits_in_last_ counts
// the used bits of the last byte, and 8 also stands for "no byte yet", so the first bit opens one.
// PutBits(3, 5) on an empty writer gives 1010 0000, or 0xA0.
void BitWriter::PutBits(int n, uint64_t value) {
  for (int i = n - 1; i >= 0; --i) {
    if (bits_in_last_ == 8) {
      bytes_.push_back(0);
      bits_in_last_ = 0;
    }
    if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> bits_in_last_);
    ++bits_in_last_;
  }
}

// Exp-Golomb: value + 1 in binary, preceded by one zero fewer than it has digits. For 3 the code
// is 4 (100), bits ends at 2, and 00100 is written; for 0 the prefix is empty and a single 1 is
// written.
void BitWriter::PutUE(uint64_t value) {
  uint64_t code = value + 1;
  int bits = 0;
  while ((code >> bits) > 1) ++bits;
  PutBits(bits, 0);
  PutBits(bits + 1, code);
}

// Maps signed values to unsigned ones by growing magnitude, positive first: 0, 1, -1, 2, -2 become
// 0, 1, 2, 3, 4.
void BitWriter::PutSE(int64_t value) {
  PutUE(value > 0 ? 2 * static_cast<uint64_t>(value) - 1 : 2 * static_cast<uint64_t>(-value));
}

// On a byte boundary the one bit opens a new byte, which becomes 0x80. The last byte of the unit
// is therefore never zero.
void BitWriter::PutTrailingBits() {
  PutBits(1, 1);
  while (bits_in_last_ != 8) PutBits(1, 0);
}

h264::Bytes BitWriter::Take() {
  // Makes the next PutBits open a new byte instead of writing into one that has been handed out.
  bits_in_last_ = 8;
  return std::move(bytes_);
}

h264::Bytes AddEmulationPrevention(h264::ByteView rbsp) {
  h264::Bytes out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    // zeros counts the zero bytes at the end of out since the last inserted 3. The reset matters
    // in long runs: 00 00 00 00 00 becomes 00 00 03 00 00 03 00.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

namespace {

// Profiles whose SPS carries the chroma format, bit depths and scaling lists. For others, such as
// 66 and 77, these fields are absent and the parser must go straight on to log2_max_frame_num.
bool HasChromaFormatFields(uint8_t profile_idc) {
  switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

h264::Bytes MakeSPS(const h264::SPS& s) {
  BitWriter w;
  w.PutBits(8, 0x67);  // nal_ref_idc 3, type 7
  w.PutBits(8, s.profile_idc);
  w.PutBits(8, s.constraint_flags);
  w.PutBits(8, s.level_idc);
  w.PutUE(s.seq_parameter_set_id);
  if (HasChromaFormatFields(s.profile_idc)) {
    w.PutUE(s.chroma_format_idc);
    if (s.chroma_format_idc == 3) w.PutFlag(s.separate_colour_plane_flag);
    w.PutUE(s.bit_depth_luma - 8);
    w.PutUE(s.bit_depth_chroma - 8);
    w.PutFlag(s.qpprime_y_zero_transform_bypass_flag);
    w.PutFlag(s.seq_scaling_matrix_present_flag);
    if (s.seq_scaling_matrix_present_flag) {
      // Lists 0 (4x4) and 6 (8x8) in full, list 7 falling back to the
      // default at once (first delta to 0), list 1 ending early (its
      // remaining entries repeat the last), the others absent.
      int lists = s.chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        bool present = i == 0 || i == 1 || i == 6 || i == 7;
        w.PutFlag(present);
        if (!present) continue;
        int size = i < 6 ? 16 : 64;
        int last = 8;
        for (int j = 0; j < size; ++j) {
          // The general formula gives 4 to 63, never 0, so only the two chosen cases stop a list.
          // List 1 gets 5, 12, 19, 26, 33 and then the stop.
          int next = i == 7 ? 0 : i == 1 && j == 5 ? 0 : 4 + (j * 7 + i) % 60;
          // 384 is 256 + 128 and keeps the dividend positive. List 0 starts with next 4 and last
          // 8: 380 % 256 - 128 = -4.
          int delta = (next - last + 384) % 256 - 128;  // -128..127, wraps like the decoder
          w.PutSE(delta);
          if (next == 0) break;
          last = next;
        }
      }
    }
  }
  // Stored values are the real ones while the syntax codes them with an offset: 4 is written here
  // as 0, and a width of 20 macroblocks further down as 19.
  w.PutUE(s.log2_max_frame_num - 4);
  w.PutUE(s.pic_order_cnt_type);
  // Type 2 has no fields of its own, so neither branch runs for it.
  if (s.pic_order_cnt_type == 0) {
    w.PutUE(s.log2_max_pic_order_cnt_lsb - 4);
  } else if (s.pic_order_cnt_type == 1) {
    w.PutFlag(s.delta_pic_order_always_zero_flag);
    w.PutSE(s.offset_for_non_ref_pic);
    w.PutSE(s.offset_for_top_to_bottom_field);
    w.PutUE(s.num_ref_frames_in_pic_order_cnt_cycle);
    // A larger count is still written as given above, but at most 255 offsets follow it.
    for (uint32_t i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle && i < 255; ++i)
      w.PutSE(s.offset_for_ref_frame[i]);
  }
  w.PutUE(s.max_num_ref_frames);
  w.PutFlag(s.gaps_in_frame_num_value_allowed_flag);
  w.PutUE(s.pic_width_in_mbs - 1);
  w.PutUE(s.pic_height_in_map_units - 1);
  w.PutFlag(s.frame_mbs_only_flag);
  if (!s.frame_mbs_only_flag) w.PutFlag(s.mb_adaptive_frame_field_flag);
  w.PutFlag(s.direct_8x8_inference_flag);
  w.PutFlag(s.frame_cropping_flag);
  if (s.frame_cropping_flag) {
    w.PutUE(s.frame_crop_left_offset);
    w.PutUE(s.frame_crop_right_offset);
    w.PutUE(s.frame_crop_top_offset);
    w.PutUE(s.frame_crop_bottom_offset);
  }
  w.PutFlag(s.vui_parameters_present_flag);
  if (s.vui_parameters_present_flag) {
    const h264::VUI& v = s.vui;
    w.PutFlag(false);  // aspect_ratio_info_present_flag
    w.PutFlag(false);  // overscan_info_present_flag
    w.PutFlag(false);  // video_signal_type_present_flag
    w.PutFlag(false);  // chroma_loc_info_present_flag
    w.PutFlag(v.timing_info_present_flag);
    if (v.timing_info_present_flag) {
      // A value of 1 begins with 31 zero bits, which hold at least three whole zero bytes at any
      // alignment, so such an SPS also exercises emulation prevention.
      w.PutBits(32, v.num_units_in_tick);
      w.PutBits(32, v.time_scale);
      w.PutFlag(v.fixed_frame_rate_flag);
    }
    w.PutFlag(false);  // nal_hrd_parameters_present_flag
    w.PutFlag(false);  // vcl_hrd_parameters_present_flag
    w.PutFlag(false);  // pic_struct_present_flag
    w.PutFlag(v.bitstream_restriction_flag);
    if (v.bitstream_restriction_flag) {
      w.PutFlag(true);  // motion_vectors_over_pic_boundaries_flag
      w.PutUE(2);       // max_bytes_per_pic_denom
      w.PutUE(1);       // max_bits_per_mb_denom
      w.PutUE(16);      // log2_max_mv_length_horizontal
      w.PutUE(16);      // log2_max_mv_length_vertical
      w.PutUE(v.max_num_reorder_frames);
      w.PutUE(v.max_dec_frame_buffering);
    }
  }
  w.PutTrailingBits();
  return AddEmulationPrevention(w.Take());
}

h264::Bytes MakePPS(const h264::PPS& p) {
  BitWriter w;
  w.PutBits(8, 0x68);  // nal_ref_idc 3, type 8
  w.PutUE(p.pic_parameter_set_id);
  w.PutUE(p.seq_parameter_set_id);
  w.PutFlag(p.entropy_coding_mode_flag);
  w.PutFlag(p.bottom_field_pic_order_in_frame_present_flag);
  // 0 means one slice group, so no slice group map fields follow.
  w.PutUE(0);        // num_slice_groups_minus1
  w.PutUE(0);        // num_ref_idx_l0_default_active_minus1
  w.PutUE(0);        // num_ref_idx_l1_default_active_minus1
  w.PutFlag(false);  // weighted_pred_flag
  w.PutBits(2, 0);   // weighted_bipred_idc
  w.PutSE(0);        // pic_init_qp_minus26
  w.PutSE(0);        // pic_init_qs_minus26
  w.PutSE(0);        // chroma_qp_index_offset
  w.PutFlag(true);   // deblocking_filter_control_present_flag
  w.PutFlag(false);  // constrained_intra_pred_flag
  w.PutFlag(false);  // redundant_pic_cnt_present_flag
  // The optional part starting with transform_8x8_mode_flag is left out; a parser that asks for
  // more RBSP data finds only the trailing bits.
  w.PutTrailingBits();
  return AddEmulationPrevention(w.Take());
}

h264::Bytes MakeSlice(const h264::SliceHeader& h, const h264::SPS& sps, const h264::PPS& pps) {
  BitWriter w;
  // forbidden_zero_bit, the first of the header byte's three parts: with nal_ref_idc 3 and type 5
  // the byte is 0x65.
  w.PutBits(1, 0);
  w.PutBits(2, h.nal_ref_idc);
  w.PutBits(5, static_cast<uint8_t>(h.nal_unit_type));
  w.PutUE(h.first_mb_in_slice);
  w.PutUE(h.slice_type);
  w.PutUE(h.pic_parameter_set_id);
  if (sps.separate_colour_plane_flag) w.PutBits(2, h.colour_plane_id);
  // The width comes from the SPS, so a larger frame_num loses its upper bits: with 4 bits, 17 is
  // written as 1.
  w.PutBits(static_cast<int>(sps.log2_max_frame_num), h.frame_num);
  if (!sps.frame_mbs_only_flag) {
    w.PutFlag(h.field_pic_flag);
    if (h.field_pic_flag) w.PutFlag(h.bottom_field_flag);
  }
  if (h.IdrPicFlag()) w.PutUE(h.idr_pic_id);
  // The bottom field's delta exists only for frame pictures; a field picture has just its own
  // count.
  bool bottom_present = pps.bottom_field_pic_order_in_frame_present_flag && !h.field_pic_flag;
  if (sps.pic_order_cnt_type == 0) {
    w.PutBits(static_cast<int>(sps.log2_max_pic_order_cnt_lsb), h.pic_order_cnt_lsb);
    if (bottom_present) w.PutSE(h.delta_pic_order_cnt_bottom);
  }
  if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
    w.PutSE(h.delta_pic_order_cnt[0]);
    if (bottom_present) w.PutSE(h.delta_pic_order_cnt[1]);
  }
  w.PutTrailingBits();
  return AddEmulationPrevention(w.Take());
}

}  // namespace testsupport
