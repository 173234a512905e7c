#include "platform/h264/sps.h"

#include <vector>

#include "platform/h264/bit_reader.h"
#include "platform/h264/emulation_prevention.h"

namespace h264 {
namespace {

// Sizes that no real camera comes near; they keep the arithmetic below far
// from overflow when the input is garbage.
constexpr uint32_t kMaxPicSizeInMbs = 4096;

bool HasChromaFormatFields(uint8_t profile_idc);

// The profiles of Annex A, G and H. Another profile_idc is no stream this
// parser knows the syntax of.
bool KnownProfile(uint8_t profile_idc) {
  switch (profile_idc) {
    case 66:  // Baseline
    case 77:  // Main
    case 88:  // Extended
      return true;
    default:
      return HasChromaFormatFields(profile_idc);
  }
}

bool HasChromaFormatFields(uint8_t profile_idc) {
  switch (profile_idc) {
    case 100:  // High
    case 110:  // High 10
    case 122:  // High 4:2:2
    case 244:  // High 4:4:4 Predictive
    case 44:   // CAVLC 4:4:4 Intra
    case 83:   // Scalable Baseline
    case 86:   // Scalable High
    case 118:  // Multiview High
    case 128:  // Stereo High
    case 138:  // Multiview Depth High
    case 139:  // Enhanced Multiview Depth High
    case 134:  // MFC High
    case 135:  // MFC Depth High
      return true;
    default:
      return false;
  }
}

// scaling_list() of 7.3.2.1.1.1. The lists only matter to a decoder; they
// are read to get past them.
bool SkipScalingList(BitReader& r, int size) {
  int last_scale = 8;
  int next_scale = 8;
  for (int j = 0; j < size; ++j) {
    if (next_scale != 0) {
      int32_t delta_scale = r.ReadSE();  // delta_scale se(v), -128..127
      if (!r.ok() || delta_scale < -128 || delta_scale > 127) return false;
      next_scale = (last_scale + delta_scale + 256) % 256;
    }
    last_scale = next_scale == 0 ? last_scale : next_scale;
  }
  return true;
}

// hrd_parameters() of E.1.2, read past.
bool SkipHRDParameters(BitReader& r) {
  uint32_t cpb_cnt_minus1 = r.ReadUE();  // cpb_cnt_minus1 ue(v), 0..31
  if (!r.ok() || cpb_cnt_minus1 > 31) return false;
  r.ReadBits(4);  // bit_rate_scale u(4)
  r.ReadBits(4);  // cpb_size_scale u(4)
  for (uint32_t i = 0; i <= cpb_cnt_minus1; ++i) {
    r.ReadUE();    // bit_rate_value_minus1[i] ue(v)
    r.ReadUE();    // cpb_size_value_minus1[i] ue(v)
    r.ReadFlag();  // cbr_flag[i] u(1)
  }
  r.ReadBits(5);  // initial_cpb_removal_delay_length_minus1 u(5)
  r.ReadBits(5);  // cpb_removal_delay_length_minus1 u(5)
  r.ReadBits(5);  // dpb_output_delay_length_minus1 u(5)
  r.ReadBits(5);  // time_offset_length u(5)
  return r.ok();
}

// vui_parameters() of E.1.1.
bool ParseVUI(BitReader& r, VUI& vui) {
  constexpr uint8_t kExtendedSAR = 255;
  vui.aspect_ratio_info_present_flag = r.ReadFlag();  // aspect_ratio_info_present_flag u(1)
  if (vui.aspect_ratio_info_present_flag) {
    vui.aspect_ratio_idc = static_cast<uint8_t>(r.ReadBits(8));  // aspect_ratio_idc u(8)
    if (vui.aspect_ratio_idc == kExtendedSAR) {
      vui.sar_width = static_cast<uint16_t>(r.ReadBits(16));   // sar_width u(16)
      vui.sar_height = static_cast<uint16_t>(r.ReadBits(16));  // sar_height u(16)
    }
  }
  if (r.ReadFlag()) {  // overscan_info_present_flag u(1)
    r.ReadFlag();      // overscan_appropriate_flag u(1)
  }
  vui.video_signal_type_present_flag = r.ReadFlag();  // video_signal_type_present_flag u(1)
  if (vui.video_signal_type_present_flag) {
    vui.video_format = static_cast<uint8_t>(r.ReadBits(3));  // video_format u(3)
    vui.video_full_range_flag = r.ReadFlag();                // video_full_range_flag u(1)
    vui.colour_description_present_flag = r.ReadFlag();      // colour_description_present_flag u(1)
    if (vui.colour_description_present_flag) {
      vui.colour_primaries = static_cast<uint8_t>(r.ReadBits(8));          // colour_primaries u(8)
      vui.transfer_characteristics = static_cast<uint8_t>(r.ReadBits(8));  // transfer_characteristics u(8)
      vui.matrix_coefficients = static_cast<uint8_t>(r.ReadBits(8));       // matrix_coefficients u(8)
    }
  }
  if (r.ReadFlag()) {              // chroma_loc_info_present_flag u(1)
    uint32_t top = r.ReadUE();     // chroma_sample_loc_type_top_field ue(v), 0..5
    uint32_t bottom = r.ReadUE();  // chroma_sample_loc_type_bottom_field ue(v), 0..5
    if (top > 5 || bottom > 5) return false;
  }
  vui.timing_info_present_flag = r.ReadFlag();  // timing_info_present_flag u(1)
  if (vui.timing_info_present_flag) {
    vui.num_units_in_tick = r.ReadBits(32);    // num_units_in_tick u(32), > 0
    vui.time_scale = r.ReadBits(32);           // time_scale u(32), > 0
    vui.fixed_frame_rate_flag = r.ReadFlag();  // fixed_frame_rate_flag u(1)
    if (r.ok() && (vui.num_units_in_tick == 0 || vui.time_scale == 0)) return false;
  }
  vui.nal_hrd_parameters_present_flag = r.ReadFlag();  // nal_hrd_parameters_present_flag u(1)
  if (vui.nal_hrd_parameters_present_flag && !SkipHRDParameters(r)) return false;
  vui.vcl_hrd_parameters_present_flag = r.ReadFlag();  // vcl_hrd_parameters_present_flag u(1)
  if (vui.vcl_hrd_parameters_present_flag && !SkipHRDParameters(r)) return false;
  if (vui.nal_hrd_parameters_present_flag || vui.vcl_hrd_parameters_present_flag) {
    r.ReadFlag();  // low_delay_hrd_flag u(1)
  }
  vui.pic_struct_present_flag = r.ReadFlag();     // pic_struct_present_flag u(1)
  vui.bitstream_restriction_flag = r.ReadFlag();  // bitstream_restriction_flag u(1)
  if (vui.bitstream_restriction_flag) {
    r.ReadFlag();                                   // motion_vectors_over_pic_boundaries_flag u(1)
    uint32_t max_bytes_per_pic_denom = r.ReadUE();  // max_bytes_per_pic_denom ue(v), 0..16
    uint32_t max_bits_per_mb_denom = r.ReadUE();    // max_bits_per_mb_denom ue(v), 0..16
    uint32_t mv_horizontal = r.ReadUE();            // log2_max_mv_length_horizontal ue(v), 0..15
    uint32_t mv_vertical = r.ReadUE();              // log2_max_mv_length_vertical ue(v), 0..15
    vui.max_num_reorder_frames = r.ReadUE();        // max_num_reorder_frames ue(v)
    vui.max_dec_frame_buffering = r.ReadUE();       // max_dec_frame_buffering ue(v), <= 16
    if (max_bytes_per_pic_denom > 16 || max_bits_per_mb_denom > 16 || mv_horizontal > 16 || mv_vertical > 16 ||
        vui.max_dec_frame_buffering > 16 || vui.max_num_reorder_frames > vui.max_dec_frame_buffering) {
      return false;
    }
  }
  return r.ok();
}

// Errors are made on the way out only: a good SPS costs no allocation.
base::Error Truncated() { return base::Error::New("invalid SPS: truncated"); }

base::Error OutOfRange(const char* field, uint32_t value) {
  return base::Error::Format("invalid SPS: {} {} out of range", field, value);
}

SPSResult ParseRBSP(ByteView rbsp) {
  SPSResult result;
  SPS& s = result.sps;
  BitReader r(rbsp);

  r.Skip(8);                                            // NAL unit header
  s.profile_idc = static_cast<uint8_t>(r.ReadBits(8));  // profile_idc u(8)
  s.constraint_flags =
      static_cast<uint8_t>(r.ReadBits(8));            // constraint_set0..5_flag u(1) each, reserved_zero_2bits u(2)
  s.level_idc = static_cast<uint8_t>(r.ReadBits(8));  // level_idc u(8)
  s.seq_parameter_set_id = r.ReadUE();                // seq_parameter_set_id ue(v), 0..31
  if (!r.ok()) return {{}, Truncated()};
  if (!KnownProfile(s.profile_idc))
    return {{}, base::Error::Format("invalid SPS: unknown profile_idc {}", s.profile_idc)};
  if (s.seq_parameter_set_id > 31) return {{}, OutOfRange("seq_parameter_set_id", s.seq_parameter_set_id)};

  if (HasChromaFormatFields(s.profile_idc)) {
    s.chroma_format_idc = r.ReadUE();  // chroma_format_idc ue(v), 0..3
    if (r.ok() && s.chroma_format_idc > 3) return {{}, OutOfRange("chroma_format_idc", s.chroma_format_idc)};
    if (s.chroma_format_idc == 3) {
      s.separate_colour_plane_flag = r.ReadFlag();  // separate_colour_plane_flag u(1)
    }
    uint32_t bit_depth_luma_minus8 = r.ReadUE();    // bit_depth_luma_minus8 ue(v), 0..6
    uint32_t bit_depth_chroma_minus8 = r.ReadUE();  // bit_depth_chroma_minus8 ue(v), 0..6
    if (!r.ok()) return {{}, Truncated()};
    if (bit_depth_luma_minus8 > 6) return {{}, OutOfRange("bit_depth_luma_minus8", bit_depth_luma_minus8)};
    if (bit_depth_chroma_minus8 > 6) return {{}, OutOfRange("bit_depth_chroma_minus8", bit_depth_chroma_minus8)};
    s.bit_depth_luma = bit_depth_luma_minus8 + 8;
    s.bit_depth_chroma = bit_depth_chroma_minus8 + 8;
    s.qpprime_y_zero_transform_bypass_flag = r.ReadFlag();  // qpprime_y_zero_transform_bypass_flag u(1)
    s.seq_scaling_matrix_present_flag = r.ReadFlag();       // seq_scaling_matrix_present_flag u(1)
    if (s.seq_scaling_matrix_present_flag) {
      int lists = s.chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        if (r.ReadFlag()) {  // seq_scaling_list_present_flag[i] u(1)
          // Six 4x4 lists, then the 8x8 ones.
          if (!SkipScalingList(r, i < 6 ? 16 : 64)) {
            return {{}, r.ok() ? base::Error::New("invalid SPS: delta_scale out of range") : Truncated()};
          }
        }
      }
    }
  }

  uint32_t log2_max_frame_num_minus4 = r.ReadUE();  // log2_max_frame_num_minus4 ue(v), 0..12
  s.pic_order_cnt_type = r.ReadUE();                // pic_order_cnt_type ue(v), 0..2
  if (!r.ok()) return {{}, Truncated()};
  if (log2_max_frame_num_minus4 > 12) return {{}, OutOfRange("log2_max_frame_num_minus4", log2_max_frame_num_minus4)};
  s.log2_max_frame_num = log2_max_frame_num_minus4 + 4;
  if (s.pic_order_cnt_type > 2) return {{}, OutOfRange("pic_order_cnt_type", s.pic_order_cnt_type)};

  if (s.pic_order_cnt_type == 0) {
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = r.ReadUE();  // log2_max_pic_order_cnt_lsb_minus4 ue(v), 0..12
    if (!r.ok()) return {{}, Truncated()};
    if (log2_max_pic_order_cnt_lsb_minus4 > 12) {
      return {{}, OutOfRange("log2_max_pic_order_cnt_lsb_minus4", log2_max_pic_order_cnt_lsb_minus4)};
    }
    s.log2_max_pic_order_cnt_lsb = log2_max_pic_order_cnt_lsb_minus4 + 4;
  } else if (s.pic_order_cnt_type == 1) {
    s.delta_pic_order_always_zero_flag = r.ReadFlag();     // delta_pic_order_always_zero_flag u(1)
    s.offset_for_non_ref_pic = r.ReadSE();                 // offset_for_non_ref_pic se(v)
    s.offset_for_top_to_bottom_field = r.ReadSE();         // offset_for_top_to_bottom_field se(v)
    s.num_ref_frames_in_pic_order_cnt_cycle = r.ReadUE();  // num_ref_frames_in_pic_order_cnt_cycle ue(v), 0..255
    if (!r.ok()) return {{}, Truncated()};
    if (s.num_ref_frames_in_pic_order_cnt_cycle > 255) {
      return {{}, OutOfRange("num_ref_frames_in_pic_order_cnt_cycle", s.num_ref_frames_in_pic_order_cnt_cycle)};
    }
    for (uint32_t i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i) {
      s.offset_for_ref_frame[i] = r.ReadSE();  // offset_for_ref_frame[i] se(v)
    }
  }

  s.max_num_ref_frames = r.ReadUE();                      // max_num_ref_frames ue(v), 0..MaxDpbFrames (<= 16)
  s.gaps_in_frame_num_value_allowed_flag = r.ReadFlag();  // gaps_in_frame_num_value_allowed_flag u(1)
  uint32_t pic_width_in_mbs_minus1 = r.ReadUE();          // pic_width_in_mbs_minus1 ue(v)
  uint32_t pic_height_in_map_units_minus1 = r.ReadUE();   // pic_height_in_map_units_minus1 ue(v)
  s.frame_mbs_only_flag = r.ReadFlag();                   // frame_mbs_only_flag u(1)
  if (!s.frame_mbs_only_flag) {
    s.mb_adaptive_frame_field_flag = r.ReadFlag();  // mb_adaptive_frame_field_flag u(1)
  }
  s.direct_8x8_inference_flag = r.ReadFlag();  // direct_8x8_inference_flag u(1)
  s.frame_cropping_flag = r.ReadFlag();        // frame_cropping_flag u(1)
  if (s.frame_cropping_flag) {
    s.frame_crop_left_offset = r.ReadUE();    // frame_crop_left_offset ue(v)
    s.frame_crop_right_offset = r.ReadUE();   // frame_crop_right_offset ue(v)
    s.frame_crop_top_offset = r.ReadUE();     // frame_crop_top_offset ue(v)
    s.frame_crop_bottom_offset = r.ReadUE();  // frame_crop_bottom_offset ue(v)
  }
  s.vui_parameters_present_flag = r.ReadFlag();  // vui_parameters_present_flag u(1)
  if (!r.ok()) return {{}, Truncated()};

  if (s.max_num_ref_frames > 16) return {{}, OutOfRange("max_num_ref_frames", s.max_num_ref_frames)};
  if (pic_width_in_mbs_minus1 >= kMaxPicSizeInMbs) {
    return {{}, OutOfRange("pic_width_in_mbs_minus1", pic_width_in_mbs_minus1)};
  }
  if (pic_height_in_map_units_minus1 >= kMaxPicSizeInMbs) {
    return {{}, OutOfRange("pic_height_in_map_units_minus1", pic_height_in_map_units_minus1)};
  }
  s.pic_width_in_mbs = pic_width_in_mbs_minus1 + 1;
  s.pic_height_in_map_units = pic_height_in_map_units_minus1 + 1;

  // 7.4.2.1.1: the crop offsets count in units of CropUnitX / CropUnitY,
  // the chroma subsampling and, with fields, two lines per unit.
  uint64_t fields = s.frame_mbs_only_flag ? 1 : 2;
  uint64_t frame_height_in_mbs = fields * s.pic_height_in_map_units;
  uint64_t sub_width_c = s.chroma_format_idc == 1 || s.chroma_format_idc == 2 ? 2 : 1;
  uint64_t sub_height_c = s.chroma_format_idc == 1 ? 2 : 1;
  uint64_t crop_unit_x = s.ChromaArrayType() == 0 ? 1 : sub_width_c;
  uint64_t crop_unit_y = (s.ChromaArrayType() == 0 ? 1 : sub_height_c) * fields;
  uint64_t full_width = uint64_t{s.pic_width_in_mbs} * 16;
  uint64_t full_height = frame_height_in_mbs * 16;
  uint64_t crop_x = crop_unit_x * (uint64_t{s.frame_crop_left_offset} + s.frame_crop_right_offset);
  uint64_t crop_y = crop_unit_y * (uint64_t{s.frame_crop_top_offset} + s.frame_crop_bottom_offset);
  if (crop_x >= full_width || crop_y >= full_height) {
    return {{}, base::Error::New("invalid SPS: cropping leaves no picture")};
  }
  s.width = static_cast<uint32_t>(full_width - crop_x);
  s.height = static_cast<uint32_t>(full_height - crop_y);

  if (s.vui_parameters_present_flag) {
    VUI vui;
    if (ParseVUI(r, vui)) s.vui = vui;
  }
  return result;
}

}  // namespace

SPSResult ParseSPS(NalView nalu) {
  if (nalu.empty()) return {{}, base::Error::New("invalid SPS: empty unit")};
  if (nalu[0] & 0x80) return {{}, base::Error::New("invalid SPS: forbidden_zero_bit set")};
  if (TypeOf(nalu) != NalType::kSPS) {
    return {{}, base::Error::Format("invalid SPS: NAL unit type {}", nalu[0] & 0x1F)};
  }
  // Parameter sets are small; the stack holds any a camera sends, and a
  // larger one still parses from the heap.
  std::array<uint8_t, 512> stack;
  if (nalu.size() <= stack.size()) {
    size_t n = RemoveEmulationPrevention(nalu, std::span<uint8_t>(stack));
    return ParseRBSP(ByteView(stack.data(), n));
  }
  Bytes heap;
  RemoveEmulationPrevention(nalu, heap);
  return ParseRBSP(heap);
}

}  // namespace h264
