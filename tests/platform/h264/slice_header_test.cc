/*
 * Checks ParseSliceHeader and ReadSlicePPSId from two sides: on clips made by MakeH264Clip, and on
 * single units that MakeSlice writes from a chosen SliceHeader. For clips the exact values are not
 * known beforehand, so the test relies on how frame_num and pic_order_cnt_lsb must advance from
 * picture to picture. For written units the fields are compared with those put in, and bad units
 * must give an exact error text. A header can only be read with the SPS and PPS it was written
 * for, since they decide which fields are present and how wide they are.
 */
#include "platform/h264/slice_header.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "tests/support/h264/bit_writer.h"
#include "tests/support/h264/clip.h"
#include "tests/support/support.h"

namespace h264 {
namespace {

using testsupport::ClipOptions;

// 20 x 15 macroblocks make 300, so first_mb_in_slice may run from 0 to 299. The log2 values of 16
// make frame_num and pic_order_cnt_lsb 16 bits wide, with 65535 as the largest value. poc_type
// decides which order count fields a header carries: the lsb for 0, the deltas for 1, none for 2.
SPS SmallSPS(uint32_t poc_type) {
  SPS s;
  s.profile_idc = 100;
  s.level_idc = 30;
  s.log2_max_frame_num = 16;
  s.pic_order_cnt_type = poc_type;
  s.log2_max_pic_order_cnt_lsb = 16;
  s.pic_width_in_mbs = 20;
  s.pic_height_in_map_units = 15;
  return s;
}

// The headers of every slice of real clips, read with the clip's own
// parameter sets. Within each IDR period, pictures taken in the order of
// their PTS must have pic_order_cnt_lsb 2 apart (modulo its range), which
// only holds when every field before it was read at the right bit.
TEST(SliceHeaderTest, ReadsEncoderOutput) {
  struct Case {
    const char* name;
    ClipOptions options;
  };
  const Case cases[] = {
      {"b-pyramid", {.frames = 40, .bframes = 3, .pyramid = true, .gop = 20}},
      {"B-frames, 4 slices", {.frames = 20, .bframes = 2, .x264_params = "slices=4"}},
      {"interlaced", {.frames = 20, .interlaced = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto units = testsupport::MakeH264Clip(c.options, dir.path());
    ASSERT_FALSE(units.empty());
    // These live across access units, since a stream need not repeat its parameter sets before
    // each picture. A slice is parsed with the latest ones seen, so an SPS and a PPS have to come
    // before the first slice.
    SPS sps;
    PPS pps;
    std::map<int64_t, uint32_t> lsb_by_pts;  // of the current IDR period
    uint32_t prev_frame_num = 0;
    // The map iterates in PTS order although pictures are added in decoding order, which puts
    // B-frames back between their references. The modulo covers a wrap: with a range of 16, 14
    // followed by 0 gives (0 + 16 - 14) % 16 = 2. A map with fewer than two entries compares
    // nothing.
    auto check_period = [&] {
      const uint32_t max_lsb = 1u << sps.log2_max_pic_order_cnt_lsb;
      std::optional<uint32_t> prev;
      for (const auto& [pts, lsb] : lsb_by_pts) {
        if (prev) {
          EXPECT_EQ((lsb + max_lsb - *prev) % max_lsb, 2u) << "at PTS " << pts;
        }
        prev = lsb;
      }
      lsb_by_pts.clear();
    };
    int slices = 0;
    for (const auto& au : units) {
      std::optional<SliceHeader> first;
      for (const auto& nalu : au.nalus) {
        NalType type = TypeOf(nalu);
        if (type == NalType::kSPS) sps = ParseSPS(nalu).sps;
        if (type == NalType::kPPS) pps = ParsePPS(nalu).pps;
        if (type != NalType::kIDR && type != NalType::kNonIDR) continue;
        ++slices;
        // Needs no parameter sets, so a caller can use the id to choose the PPS before the full
        // parse.
        auto [id, id_err] = ReadSlicePPSId(nalu);
        ASSERT_FALSE(id_err) << id_err.Text();
        EXPECT_EQ(id, pps.pic_parameter_set_id);
        auto [h, err] = ParseSliceHeader(nalu, sps, pps);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(h.IdrPicFlag(), au.idr);
        EXPECT_FALSE(h.field_pic_flag);  // x264 codes interlace as MBAFF frames
        if (!first) {
          EXPECT_EQ(h.first_mb_in_slice, 0u);
          first = h;
        } else {
          // Every slice of a picture repeats these.
          EXPECT_GT(h.first_mb_in_slice, first->first_mb_in_slice);
          EXPECT_EQ(h.frame_num, first->frame_num);
          EXPECT_EQ(h.pic_order_cnt_lsb, first->pic_order_cnt_lsb);
          EXPECT_EQ(h.idr_pic_id, first->idr_pic_id);
        }
      }
      // Without a slice in the access unit, first would be empty and the lines below could not
      // dereference it.
      ASSERT_TRUE(first);
      if (au.idr) {
        // Has to run before this picture's lsb is stored: an IDR picture restarts the count, so
        // its value does not continue the old period. At the first IDR picture the map is still
        // empty.
        check_period();
        EXPECT_EQ(first->frame_num, 0u);
        // Types 5 to 9 mean the same as 0 to 4 but promise one type for the whole picture, so both
        // 2 and 7 pass.
        EXPECT_EQ(first->slice_type % 5, 2u);  // I
      } else {
        // frame_num counts reference pictures (7.4.3): it goes up by one
        // after each.
        EXPECT_EQ(first->frame_num, (prev_frame_num + 1) % (1u << sps.log2_max_frame_num));
      }
      // Non-reference pictures leave prev_frame_num alone. After a reference picture with
      // frame_num 3, a non-reference B picture has 4 and so does the next reference picture; only
      // after that is 5 expected.
      if (first->nal_ref_idc != 0) prev_frame_num = first->frame_num;
      lsb_by_pts[au.pts] = first->pic_order_cnt_lsb;
    }
    // No IDR picture follows the last period to trigger its check.
    check_period();
    EXPECT_GE(slices, c.options.frames);
  }
}

TEST(SliceHeaderTest, WrittenFieldsReadBack) {
  // colour_plane_id is coded only with separate_colour_plane_flag, which an SPS carries only for
  // chroma_format_idc 3.
  SPS planes = SmallSPS(0);
  planes.chroma_format_idc = 3;
  planes.separate_colour_plane_flag = true;
  SPS fields = SmallSPS(0);
  // Lets headers carry field_pic_flag. The 15 map units now stand for 30 macroblock rows in a
  // frame, so one field still has 20 x 15 = 300 macroblocks and 299 stays valid.
  fields.frame_mbs_only_flag = false;
  SPS type1 = SmallSPS(1);
  SPS type2 = SmallSPS(2);
  PPS bottom;
  bottom.pic_parameter_set_id = 7;
  bottom.seq_parameter_set_id = 0;
  bottom.bottom_field_pic_order_in_frame_present_flag = true;
  PPS plain;

  auto header = [](NalType type, uint8_t ref, uint32_t pps_id) {
    SliceHeader h;
    h.nal_unit_type = type;
    h.nal_ref_idc = ref;
    h.pic_parameter_set_id = pps_id;
    return h;
  };
  SliceHeader idr = header(NalType::kIDR, 3, 7);
  idr.slice_type = 7;
  idr.frame_num = 0;
  idr.idr_pic_id = 65535;
  idr.pic_order_cnt_lsb = 65535;
  // The lowest value se(v) can hold: it is code number 4294967294, the largest that ue(v) allows.
  idr.delta_pic_order_cnt_bottom = -2147483647;
  SliceHeader b = header(NalType::kNonIDR, 0, 0);
  b.first_mb_in_slice = 299;  // the last macroblock of 20x15
  b.slice_type = 1;
  // Fills all 16 bits with an uneven pattern, so a read that starts one bit off gives another
  // number.
  b.frame_num = 0xABCD;
  b.pic_order_cnt_lsb = 0x0102;
  SliceHeader plane = b;
  plane.colour_plane_id = 2;
  SliceHeader bottom_field = b;
  bottom_field.field_pic_flag = true;
  bottom_field.bottom_field_flag = true;
  // Must match the PPS used in this case, as ParseSliceHeader refuses a header that names another
  // id.
  bottom_field.pic_parameter_set_id = 7;
  SliceHeader top_field = b;
  top_field.field_pic_flag = true;
  SliceHeader deltas = header(NalType::kNonIDR, 1, 7);
  deltas.delta_pic_order_cnt = {2147483647, -5};
  SliceHeader zeros = header(NalType::kNonIDR, 2, 0);  // 00 00 0x in the RBSP: escaped

  struct Case {
    const char* name;
    SliceHeader h;
    SPS sps;
    PPS pps;
  };
  const Case cases[] = {
      {"IDR with bottom delta, largest values", idr, SmallSPS(0), bottom},
      {"B slice", b, SmallSPS(0), plain},
      {"colour plane", plane, planes, plain},
      {"bottom field: no bottom delta", bottom_field, fields, bottom},
      {"top field", top_field, fields, plain},
      {"POC type 1 deltas", deltas, type1, bottom},
      {"POC type 2", b, type2, plain},
      {"zero fields", zeros, SmallSPS(0), plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes nalu = testsupport::MakeSlice(c.h, c.sps, c.pps);
    auto [got, err] = ParseSliceHeader(nalu, c.sps, c.pps);
    ASSERT_FALSE(err) << err.Text();
    const SliceHeader& want = c.h;
    EXPECT_EQ(got.nal_unit_type, want.nal_unit_type);
    EXPECT_EQ(got.nal_ref_idc, want.nal_ref_idc);
    EXPECT_EQ(got.first_mb_in_slice, want.first_mb_in_slice);
    EXPECT_EQ(got.slice_type, want.slice_type);
    EXPECT_EQ(got.pic_parameter_set_id, want.pic_parameter_set_id);
    EXPECT_EQ(got.colour_plane_id, want.colour_plane_id);
    EXPECT_EQ(got.frame_num, want.frame_num);
    EXPECT_EQ(got.field_pic_flag, want.field_pic_flag);
    EXPECT_EQ(got.bottom_field_flag, want.bottom_field_flag);
    EXPECT_EQ(got.idr_pic_id, want.idr_pic_id);
    // Types 1 and 2 do not code the lsb. The "POC type 2" case sets 0x0102 in b, but that value
    // has no place in the bits.
    if (c.sps.pic_order_cnt_type == 0) {
      EXPECT_EQ(got.pic_order_cnt_lsb, want.pic_order_cnt_lsb);
    }
    // The bottom delta is coded for whole frames only. Where a delta is absent from the bits, the
    // parser must report 0.
    bool bottom_present = c.pps.bottom_field_pic_order_in_frame_present_flag && !want.field_pic_flag;
    EXPECT_EQ(got.delta_pic_order_cnt_bottom,
              c.sps.pic_order_cnt_type == 0 && bottom_present ? want.delta_pic_order_cnt_bottom : 0);
    EXPECT_EQ(got.delta_pic_order_cnt[0], c.sps.pic_order_cnt_type == 1 ? want.delta_pic_order_cnt[0] : 0);
    EXPECT_EQ(got.delta_pic_order_cnt[1],
              c.sps.pic_order_cnt_type == 1 && bottom_present ? want.delta_pic_order_cnt[1] : 0);
    EXPECT_EQ(ReadSlicePPSId(nalu).pic_parameter_set_id, want.pic_parameter_set_id);
  }
}

TEST(SliceHeaderTest, RejectsBadSlices) {
  const SPS sps = SmallSPS(0);
  const PPS pps;
  // Starts from a header that parses and lets the caller spoil one field, so the error can come
  // from that field alone.
  auto slice = [&](auto change) {
    SliceHeader h;
    h.nal_unit_type = NalType::kNonIDR;
    h.nal_ref_idc = 2;
    change(h);
    return testsupport::MakeSlice(h, sps, pps);
  };
  PPS pps3;
  pps3.pic_parameter_set_id = 3;
  SPS planes = sps;
  planes.chroma_format_idc = 3;
  planes.separate_colour_plane_flag = true;
  // Has to be written with planes: under the plain SPS its colour_plane_id would not be coded, and
  // there would be nothing to reject.
  SliceHeader plane3;
  plane3.nal_unit_type = NalType::kNonIDR;
  plane3.colour_plane_id = 3;

  struct Case {
    const char* name;
    Bytes nalu;
    const SPS& sps;
    const char* error;
  };
  // The low five bits of the first byte are the unit type, so 0x67 is type 7 and 0x41 is type 1.
  // In "cut in frame_num", 0xE0 starts with three 1 bits, each a ue(v) of 0 for first_mb_in_slice,
  // slice_type and the PPS id, which leaves five of the 16 bits of frame_num.
  const Case cases[] = {
      {"empty", {}, sps, "invalid slice: empty unit"},
      {"SPS unit", {0x67, 0x42}, sps, "invalid slice: NAL unit type 7"},
      {"SEI unit", {0x06, 0x05}, sps, "invalid slice: NAL unit type 6"},
      {"forbidden bit", {0xC1, 0x88}, sps, "invalid slice: forbidden_zero_bit set"},
      {"header byte only", {0x41}, sps, "invalid slice header: truncated"},
      {"zeros", {0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, sps, "invalid slice header: truncated"},
      {"cut in frame_num", {0x41, 0xE0}, sps, "invalid slice header: truncated"},
      {"slice_type", slice([](SliceHeader& h) { h.slice_type = 10; }), sps,
       "invalid slice header: slice_type 10 out of range"},
      {"another PPS", slice([](SliceHeader& h) { h.pic_parameter_set_id = 3; }), sps,
       "invalid slice header: refers to PPS 3, given PPS 0"},
      {"first_mb_in_slice", slice([](SliceHeader& h) { h.first_mb_in_slice = 300; }), sps,
       "invalid slice header: first_mb_in_slice 300 out of range"},
      {"idr_pic_id", testsupport::MakeSlice({.nal_unit_type = NalType::kIDR, .idr_pic_id = 65536}, sps, pps), sps,
       "invalid slice header: idr_pic_id 65536 out of range"},
      {"colour_plane_id", testsupport::MakeSlice(plane3, planes, pps), planes,
       "invalid slice header: colour_plane_id 3 out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [h, err] = ParseSliceHeader(c.nalu, c.sps, pps);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
  }
  EXPECT_EQ(ParseSliceHeader(slice([](SliceHeader&) {}), sps, pps3).err.Text(),
            "invalid slice header: refers to PPS 0, given PPS 3");
  // With no PPS to compare against, ReadSlicePPSId checks the range 0 to 255 itself.
  EXPECT_EQ(ReadSlicePPSId(slice([](SliceHeader& h) { h.pic_parameter_set_id = 256; })).err.Text(),
            "invalid slice header: pic_parameter_set_id 256 out of range");
  // The leading 1 bit is first_mb_in_slice 0; the seven zeros after it do not complete slice_type,
  // so the id is not reached.
  EXPECT_EQ(ReadSlicePPSId(Bytes{0x41, 0x80}).err.Text(), "invalid slice header: truncated");
}

// Every prefix of a slice header fails or reads the same fields.
TEST(SliceHeaderTest, EveryPrefixFailsOrAgrees) {
  SPS sps = SmallSPS(0);
  PPS pps;
  pps.bottom_field_pic_order_in_frame_present_flag = true;
  SliceHeader want;
  want.nal_unit_type = NalType::kIDR;
  want.nal_ref_idc = 3;
  want.first_mb_in_slice = 17;
  want.slice_type = 7;
  want.frame_num = 0;
  want.idr_pic_id = 1234;
  // The first and the last of the 16 bits are set, so losing either end changes the value.
  want.pic_order_cnt_lsb = 0x8001;
  want.delta_pic_order_cnt_bottom = -3;
  Bytes whole = testsupport::MakeSlice(want, sps, pps);
  // Slice data after the header, as a real slice has.
  whole.insert(whole.end(), {0x12, 0x34, 0x56});
  // Runs from the empty unit up to and including the whole one. Prefixes that end in the slice
  // data still hold the full header and may parse.
  for (size_t n = 0; n <= whole.size(); ++n) {
    SCOPED_TRACE(n);
    Bytes prefix(whole.begin(), whole.begin() + static_cast<long>(n));
    auto [got, err] = ParseSliceHeader(prefix, sps, pps);
    if (err) continue;
    EXPECT_EQ(got.first_mb_in_slice, want.first_mb_in_slice);
    EXPECT_EQ(got.idr_pic_id, want.idr_pic_id);
    EXPECT_EQ(got.pic_order_cnt_lsb, want.pic_order_cnt_lsb);
    EXPECT_EQ(got.delta_pic_order_cnt_bottom, want.delta_pic_order_cnt_bottom);
  }
}

}  // namespace
}  // namespace h264
