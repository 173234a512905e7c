#pragma once

// The few H.264 units the muxer tests need, made with the shared test
// writers: a 64x64 Main profile stream whose slice headers the DTS
// estimator reads, with stand-in macroblock data to give units a size.

#include <cstdint>
#include <vector>

#include "tests/support/h264/bit_writer.h"

namespace muxertest {

using Bytes = std::vector<uint8_t>;

// frame_num and (POC type 0) pic_order_cnt_lsb of 4 bits each.
inline h264::SPS TestSPS(uint32_t poc_type, uint8_t level = 30) {
  h264::SPS sps;
  sps.profile_idc = 77;
  sps.level_idc = level;
  sps.log2_max_frame_num = 4;
  sps.pic_order_cnt_type = poc_type;
  sps.log2_max_pic_order_cnt_lsb = 4;
  sps.max_num_ref_frames = 2;
  sps.pic_width_in_mbs = 4;
  sps.pic_height_in_map_units = 4;
  sps.frame_mbs_only_flag = true;
  sps.direct_8x8_inference_flag = true;
  return sps;
}

inline Bytes MakeSPS(uint32_t poc_type, uint8_t level = 30) { return testsupport::MakeSPS(TestSPS(poc_type, level)); }
inline Bytes MakePPS() { return testsupport::MakePPS(h264::PPS{}); }

enum class Slice { kIDR, kP, kB };

// A slice of the POC type 0 stream above; B slices are non-reference
// pictures. body_size bytes without zero runs follow the header.
inline Bytes MakeSlice(Slice kind, uint32_t frame_num, uint32_t poc_lsb, size_t body_size = 20) {
  h264::SliceHeader h;
  h.nal_ref_idc = kind == Slice::kB ? 0 : 3;
  h.nal_unit_type = kind == Slice::kIDR ? h264::NalType::kIDR : h264::NalType::kNonIDR;
  h.slice_type = kind == Slice::kIDR ? 7 : kind == Slice::kP ? 5 : 6;
  h.frame_num = frame_num & 15;
  h.pic_order_cnt_lsb = poc_lsb & 15;
  Bytes unit = testsupport::MakeSlice(h, TestSPS(0), h264::PPS{});
  for (size_t i = 0; i < body_size; ++i) unit.push_back(static_cast<uint8_t>(0x5A ^ (i & 0x3F)));
  return unit;
}

}  // namespace muxertest
