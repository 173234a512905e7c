#pragma once

#include <array>
#include <cstdint>

#include "platform/base/error.h"
#include "platform/h264/nalu.h"

namespace h264 {

// Video usability information (ITU-T H.264 E.1.1): the parts a recorder
// uses. The HRD parameters are read past, not kept.
struct VUI {
  bool aspect_ratio_info_present_flag = false;
  uint8_t aspect_ratio_idc = 0;
  uint16_t sar_width = 0;
  uint16_t sar_height = 0;

  bool video_signal_type_present_flag = false;
  uint8_t video_format = 5;  // 5: unspecified
  bool video_full_range_flag = false;
  bool colour_description_present_flag = false;
  uint8_t colour_primaries = 2;  // 2: unspecified
  uint8_t transfer_characteristics = 2;
  uint8_t matrix_coefficients = 2;

  // One tick is num_units_in_tick / time_scale seconds; a frame lasts two
  // ticks when the stream has no field pictures (E.2.1).
  bool timing_info_present_flag = false;
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  bool fixed_frame_rate_flag = false;

  bool nal_hrd_parameters_present_flag = false;
  bool vcl_hrd_parameters_present_flag = false;
  bool pic_struct_present_flag = false;

  // The decoder's reorder depth: at most max_num_reorder_frames frames
  // precede any frame in decoding order and follow it in output order.
  bool bitstream_restriction_flag = false;
  uint32_t max_num_reorder_frames = 0;
  uint32_t max_dec_frame_buffering = 0;
};

// A sequence parameter set (ITU-T H.264 7.3.2.1.1), with the values derived
// from it that the recorder needs.
struct SPS {
  uint8_t profile_idc = 0;
  // constraint_set0_flag ... constraint_set5_flag and reserved_zero_2bits,
  // the byte between profile_idc and level_idc (set0 in the top bit).
  uint8_t constraint_flags = 0;
  uint8_t level_idc = 0;
  uint32_t seq_parameter_set_id = 0;

  uint32_t chroma_format_idc = 1;  // 4:2:0 unless a high profile says so
  bool separate_colour_plane_flag = false;
  uint32_t bit_depth_luma = 8;
  uint32_t bit_depth_chroma = 8;
  bool qpprime_y_zero_transform_bypass_flag = false;
  bool seq_scaling_matrix_present_flag = false;

  uint32_t log2_max_frame_num = 4;  // frame_num has this many bits
  uint32_t pic_order_cnt_type = 0;
  // pic_order_cnt_type 0: pic_order_cnt_lsb has this many bits.
  uint32_t log2_max_pic_order_cnt_lsb = 4;
  // pic_order_cnt_type 1.
  bool delta_pic_order_always_zero_flag = false;
  int32_t offset_for_non_ref_pic = 0;
  int32_t offset_for_top_to_bottom_field = 0;
  uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
  std::array<int32_t, 255> offset_for_ref_frame{};

  uint32_t max_num_ref_frames = 0;
  bool gaps_in_frame_num_value_allowed_flag = false;
  uint32_t pic_width_in_mbs = 0;
  uint32_t pic_height_in_map_units = 0;
  // 0: the sequence may hold field pictures or field macroblock pairs.
  bool frame_mbs_only_flag = true;
  bool mb_adaptive_frame_field_flag = false;
  bool direct_8x8_inference_flag = false;

  bool frame_cropping_flag = false;
  uint32_t frame_crop_left_offset = 0;
  uint32_t frame_crop_right_offset = 0;
  uint32_t frame_crop_top_offset = 0;
  uint32_t frame_crop_bottom_offset = 0;

  // The picture size after cropping, in luma samples.
  uint32_t width = 0;
  uint32_t height = 0;

  bool vui_parameters_present_flag = false;
  // Left at its defaults when the VUI is absent, and also when it is cut
  // short or out of range: decoders ignore a broken VUI, so does this.
  VUI vui;

  // ChromaArrayType (7.4.2.1.1): 0 when the colour planes are coded apart.
  uint32_t ChromaArrayType() const { return separate_colour_plane_flag ? 0 : chroma_format_idc; }
};

struct SPSResult {
  SPS sps;
  base::Error err;
};

// Parses one SPS NAL unit (header byte included, no start code). Fails on a
// unit that is not an SPS, on data that ends before the VUI, and on values
// outside the ranges of 7.4.2.1.1; never reads outside nalu.
SPSResult ParseSPS(NalView nalu);

}  // namespace h264
