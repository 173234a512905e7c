// H.264 access units through the parsers of the bitstream: SPS, PPS and
// slice headers, and the DTS estimator that reads them
// (h264::DTSExtractor), as the muxer feeds it.
//
// Input: access units with their PTS (fuzz/access_units.h).
//
// Invariants:
//  - every parameter set and slice header reader gives a value or an
//    error for any unit;
//  - a parsed SPS has its values within the ranges of ITU-T H.264
//    7.4.2.1.1, and a picture size that follows from them;
//  - every DTS the estimator gives lies at or before its PTS and after
//    the previous DTS, failures in between included, or equals the
//    previous DTS when the PTS does (no room between them); the first one
//    is the PTS.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/access_units.h"
#include "fuzz/check.h"
#include "fuzz/reader.h"
#include "platform/h264/dts_extractor.h"
#include "platform/h264/pps.h"
#include "platform/h264/slice_header.h"
#include "platform/h264/sps.h"

namespace {

void CheckSPS(const h264::SPS& sps) {
  KV_FUZZ_CHECK(sps.seq_parameter_set_id <= 31);
  KV_FUZZ_CHECK(sps.chroma_format_idc <= 3);
  KV_FUZZ_CHECK(sps.bit_depth_luma >= 8 && sps.bit_depth_luma <= 14);
  KV_FUZZ_CHECK(sps.bit_depth_chroma >= 8 && sps.bit_depth_chroma <= 14);
  KV_FUZZ_CHECK(sps.log2_max_frame_num >= 4 && sps.log2_max_frame_num <= 16);
  KV_FUZZ_CHECK(sps.pic_order_cnt_type <= 2);
  if (sps.pic_order_cnt_type == 0) {
    KV_FUZZ_CHECK(sps.log2_max_pic_order_cnt_lsb >= 4 && sps.log2_max_pic_order_cnt_lsb <= 16);
  }
  KV_FUZZ_CHECK(sps.num_ref_frames_in_pic_order_cnt_cycle <= 255);
  KV_FUZZ_CHECK(sps.width > 0 && sps.height > 0);
  KV_FUZZ_CHECK(sps.width <= sps.pic_width_in_mbs * 16);
  KV_FUZZ_CHECK(sps.height <= sps.pic_height_in_map_units * 16 * (sps.frame_mbs_only_flag ? 1 : 2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::Reader in(std::span<const uint8_t>(data, size));
  auto aus = kvfuzz::ReadAccessUnits(in);

  // The parsers on their own, with the latest parameter sets for slices.
  std::optional<h264::SPS> sps;
  std::optional<h264::PPS> pps;
  for (const auto& au : aus) {
    for (h264::NalView unit : au.views) {
      if (unit.empty()) continue;
      switch (h264::TypeOf(unit)) {
        case h264::NalType::kSPS: {
          auto [s, err] = h264::ParseSPS(unit);
          if (!err) {
            CheckSPS(s);
            sps = s;
          }
          break;
        }
        case h264::NalType::kPPS: {
          auto [p, err] = h264::ParsePPS(unit);
          if (!err) {
            KV_FUZZ_CHECK(p.pic_parameter_set_id <= 255 && p.seq_parameter_set_id <= 31);
            pps = p;
          }
          break;
        }
        case h264::NalType::kNonIDR:
        case h264::NalType::kIDR: {
          (void)h264::ReadSlicePPSId(unit);
          if (sps && pps) {
            auto [header, err] = h264::ParseSliceHeader(unit, *sps, *pps);
            if (!err) {
              KV_FUZZ_CHECK(header.slice_type <= 9);
              KV_FUZZ_CHECK(header.frame_num < (uint32_t{1} << sps->log2_max_frame_num));
            }
          }
          break;
        }
        default:
          break;
      }
    }
  }

  // The estimator over the whole sequence. The muxer never hands it an
  // empty unit.
  h264::DTSExtractor extractor;
  std::optional<int64_t> previous;
  std::vector<h264::NalView> units;
  for (const auto& au : aus) {
    units.clear();
    for (h264::NalView unit : au.views) {
      if (!unit.empty()) units.push_back(unit);
    }
    auto [dts, err] = extractor.Extract(units, au.pts);
    if (err) {
      KV_FUZZ_CHECK(!err.Text().empty());
      continue;
    }
    KV_FUZZ_CHECK_MSG(dts <= au.pts, "DTS " + std::to_string(dts) + " after PTS " + std::to_string(au.pts));
    if (previous) {
      KV_FUZZ_CHECK_MSG(dts > *previous || (dts == *previous && au.pts == *previous),
                        "DTS " + std::to_string(dts) + " not after the previous DTS " + std::to_string(*previous) +
                            " (PTS " + std::to_string(au.pts) + ")");
    } else {
      KV_FUZZ_CHECK_MSG(dts == au.pts, "first DTS is not the PTS");
    }
    previous = dts;
  }
  return 0;
}
