#pragma once

#include <cstdint>
#include <memory>

#include "platform/base/error.h"
#include "platform/h264/nalu.h"

namespace h264 {

// Estimates decode timestamps of H.264 access units from their PTS and
// the picture order count of their slices.
//
// Contract:
//  - It reads the SPS units of the access units it is given and needs one
//    before it gives any DTS. Every unit it is given is non-empty.
//  - The first access unit after creation (an IDR picture) gets DTS = PTS.
//  - DTS = PTS when the SPS says pic_order_cnt_type 2 or
//    frame_mbs_only_flag 0, and whenever no reordering is seen; with
//    reordered pictures (B-frames) the DTS is estimated from the POC and
//    the previous DTS.
//  - The DTS rises from one access unit to the next: when the estimate
//    would repeat the previous DTS (the output waits for reordered
//    pictures to come), it is the previous DTS plus one tick. It repeats
//    only for a PTS equal to the previous DTS, and never decreases.
//  - It fails when no SPS has been received yet, when an SPS cannot be
//    parsed, when the SPS uses pic_order_cnt_type 1, when more pictures
//    are reordered than it can follow, when a slice header cannot be read,
//    and when the DTS would lie after the PTS or before the previous DTS.
//    After a failure its previous DTS is unchanged.
class DTSExtractor {
 public:
  struct Result {
    int64_t dts = 0;
    base::Error err;
  };

  DTSExtractor();
  ~DTSExtractor();
  DTSExtractor(DTSExtractor&&) noexcept;
  DTSExtractor& operator=(DTSExtractor&&) noexcept;

  // au: the NAL units of one access unit; pts in 90 kHz units.
  Result Extract(AccessUnitView au, int64_t pts);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace h264
