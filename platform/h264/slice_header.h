#pragma once

#include <array>
#include <cstdint>

#include "platform/base/error.h"
#include "platform/h264/nalu.h"
#include "platform/h264/pps.h"
#include "platform/h264/sps.h"

namespace h264 {

// The start of a slice header (ITU-T H.264 7.3.3), up to and including the
// picture order count fields.
struct SliceHeader {
  uint8_t nal_ref_idc = 0;  // 0: not used for reference
  NalType nal_unit_type = NalType::kUnspecified;
  uint32_t first_mb_in_slice = 0;
  uint32_t slice_type = 0;  // 0..9; 5..9 say every slice of the picture has type slice_type - 5
  uint32_t pic_parameter_set_id = 0;
  uint32_t colour_plane_id = 0;
  uint32_t frame_num = 0;
  bool field_pic_flag = false;
  bool bottom_field_flag = false;
  uint32_t idr_pic_id = 0;
  uint32_t pic_order_cnt_lsb = 0;
  int32_t delta_pic_order_cnt_bottom = 0;
  std::array<int32_t, 2> delta_pic_order_cnt{};

  bool IdrPicFlag() const { return nal_unit_type == NalType::kIDR; }
};

struct SlicePPSIdResult {
  uint32_t pic_parameter_set_id = 0;
  base::Error err;
};

// The pic_parameter_set_id of a slice (NAL unit type 1, 2 or 5), which picks
// the parameter sets needed to read the rest of its header.
SlicePPSIdResult ReadSlicePPSId(NalView nalu);

struct SliceHeaderResult {
  SliceHeader header;
  base::Error err;
};

// Reads the slice header of nalu with the parameter sets it refers to (pps
// must be the slice's pic_parameter_set_id, sps the PPS's
// seq_parameter_set_id). Reads only a prefix of the unit; never allocates.
SliceHeaderResult ParseSliceHeader(NalView nalu, const SPS& sps, const PPS& pps);

}  // namespace h264
