#pragma once

#include <cstdint>

#include "platform/base/error.h"
#include "platform/h264/nalu.h"

namespace h264 {

// The leading fields of a picture parameter set (ITU-T H.264 7.3.2.2): what
// a slice header reader needs to get as far as the picture order count.
struct PPS {
  uint32_t pic_parameter_set_id = 0;
  uint32_t seq_parameter_set_id = 0;
  bool entropy_coding_mode_flag = false;
  // Slices of frames carry delta_pic_order_cnt_bottom (or
  // delta_pic_order_cnt[1]) when set.
  bool bottom_field_pic_order_in_frame_present_flag = false;
};

struct PPSResult {
  PPS pps;
  base::Error err;
};

// Parses the fields above from one PPS NAL unit (header byte included, no
// start code); the rest of the unit is not looked at. Never allocates.
PPSResult ParsePPS(NalView nalu);

}  // namespace h264
