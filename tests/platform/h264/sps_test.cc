/*
 * Checks ParseSPS on units from encoded clips and on units that MakeSPS writes from a filled-in
 * SPS. Both paths compare the parsed fields and the picture size, which the parser derives from
 * macroblock counts and cropping. Units that are cut, of the wrong type or out of range must fail
 * with an exact message, while a faulty VUI costs only the VUI. Most hand-made units start from
 * CameraSPS and change a few fields, so its values have to stay valid for the others to test what
 * they name.
 */
#include "platform/h264/sps.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/h264/bit_writer.h"
#include "tests/support/h264/clip.h"
#include "tests/support/support.h"

namespace h264 {
namespace {

using testsupport::ClipOptions;
using testsupport::MakeSPS;

// Returns a copy, so the result stays valid when the list of units is a temporary, as it is in the
// calls below. Gives nullopt if no unit is an SPS; callers assert on that before they dereference
// it.
std::optional<Bytes> FirstSPS(const std::vector<testsupport::ClipAccessUnit>& units) {
  for (const auto& au : units) {
    for (const auto& nalu : au.nalus) {
      if (TypeOf(nalu) == NalType::kSPS) return nalu;
    }
  }
  return std::nullopt;
}

// A plain progressive SPS as a camera sends it: Main profile, 1280x720
// (45 macroblock rows, 720 = 736 - 2 * 8 cropped), POC type 0.
SPS CameraSPS() {
  // The profile matters to the tests that change this SPS: profile 77 does not code chroma format
  // or bit depth, so they must switch to 100 to get those fields into the unit. The crop offset of
  // 8 counts in units of 2 lines, which holds only for 4:2:0 frames; a change of chroma format or
  // field coding needs another offset to keep 720 lines.
  SPS s;
  s.profile_idc = 77;
  s.constraint_flags = 0x40;
  s.level_idc = 31;
  s.log2_max_frame_num = 8;
  s.pic_order_cnt_type = 0;
  s.log2_max_pic_order_cnt_lsb = 8;
  s.max_num_ref_frames = 1;
  s.pic_width_in_mbs = 80;
  s.pic_height_in_map_units = 46;
  s.direct_8x8_inference_flag = true;
  s.frame_cropping_flag = true;
  s.frame_crop_bottom_offset = 8;
  return s;
}

// What the encoder writes, read back by the parser: the fields a recorder
// relies on, for every kind of stream the tests make.
TEST(SPSTest, ParsesEncoderOutput) {
  struct Case {
    const char* name;
    ClipOptions options;
    uint8_t profile_idc;
    // Type 2 derives output order from decoding order, so it fits only streams without reordering;
    // the cases with B-frames have type 0.
    uint32_t poc_type;
    bool frame_mbs_only;
    uint32_t width, height;
    // How many pictures may have to be held back for output order: 0 without B-frames, 1 with
    // plain ones, and 2 when B-frames are themselves used as references.
    uint32_t max_num_reorder_frames;
  };
  // The "cropped" size is not a multiple of 16: 326x246 is coded as 21 x 16 macroblocks, or
  // 336x256, and the parser must take 10 off each dimension. The "baseline" case turns off CABAC,
  // the 8x8 transform and weighted prediction, tools which that profile lacks.
  const Case cases[] = {
      {"high, no B-frames", {.frames = 2}, 100, 2, true, 320, 240, 0},
      {"B-frames", {.frames = 2, .bframes = 2}, 100, 0, true, 320, 240, 1},
      {"b-pyramid", {.frames = 2, .bframes = 3, .pyramid = true}, 100, 0, true, 320, 240, 2},
      {"interlaced", {.frames = 2, .interlaced = true}, 100, 0, false, 320, 240, 0},
      {"cropped", {.frames = 2, .width = 326, .height = 246}, 100, 2, true, 326, 246, 0},
      {"baseline", {.frames = 2, .x264_params = "cabac=0:8x8dct=0:weightp=0"}, 66, 2, true, 320, 240, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto sps_bytes = FirstSPS(testsupport::MakeH264Clip(c.options, dir.path()));
    ASSERT_TRUE(sps_bytes);
    auto [sps, err] = ParseSPS(*sps_bytes);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(sps.profile_idc, c.profile_idc);
    EXPECT_EQ(sps.pic_order_cnt_type, c.poc_type);
    EXPECT_EQ(sps.frame_mbs_only_flag, c.frame_mbs_only);
    // The flag is coded only when frame_mbs_only_flag is 0. The interlaced clip uses MBAFF, so
    // here the two are opposites.
    EXPECT_EQ(sps.mb_adaptive_frame_field_flag, !c.frame_mbs_only);
    EXPECT_EQ(sps.width, c.width);
    EXPECT_EQ(sps.height, c.height);
    // The baseline SPS does not code this field, so there the 1 is the value the parser has to
    // infer.
    EXPECT_EQ(sps.chroma_format_idc, 1u);
    // 25 frames per second: a tick of 1/50 s, two per frame.
    EXPECT_TRUE(sps.vui.timing_info_present_flag);
    // The frame rate is time_scale / (2 * num_units_in_tick), here 50 / (2 * 1) = 25.
    EXPECT_EQ(sps.vui.time_scale, 50u);
    EXPECT_EQ(sps.vui.num_units_in_tick, 1u);
    EXPECT_TRUE(sps.vui.bitstream_restriction_flag);
    EXPECT_EQ(sps.vui.max_num_reorder_frames, c.max_num_reorder_frames);
  }
}

TEST(SPSTest, WrittenFieldsReadBack) {
  SPS camera = CameraSPS();
  SPS type1 = CameraSPS();
  type1.pic_order_cnt_type = 1;
  // With type 1 the field is not written, so this must equal what the parser reports for an absent
  // one, or the comparison below fails.
  type1.log2_max_pic_order_cnt_lsb = 4;  // not in a type 1 SPS
  type1.offset_for_non_ref_pic = -2;
  type1.offset_for_top_to_bottom_field = 1;
  // Has to equal the number of entries in offset_for_ref_frame, which are coded one after another
  // behind this count.
  type1.num_ref_frames_in_pic_order_cnt_cycle = 3;
  type1.offset_for_ref_frame = {2, -4, 6};
  SPS high = CameraSPS();
  high.profile_idc = 100;
  high.chroma_format_idc = 3;
  high.separate_colour_plane_flag = true;
  // The two depths differ, so a parser that swapped luma and chroma would be noticed. They are
  // coded minus 8, as 2 and 1.
  high.bit_depth_luma = 10;
  high.bit_depth_chroma = 9;
  // Scaling data comes before log2_max_frame_num, so the fields after it match only if the parser
  // steps over it to the right bit.
  high.seq_scaling_matrix_present_flag = true;
  high.frame_crop_bottom_offset = 16;  // 4:4:4 crops in whole lines
  SPS fields = CameraSPS();
  fields.frame_mbs_only_flag = false;
  fields.mb_adaptive_frame_field_flag = true;
  // Without frame_mbs_only_flag a map unit covers two macroblock rows: 23 * 2 * 16 = 736 lines,
  // less 4 * 4 cropped, gives 720.
  fields.pic_height_in_map_units = 23;
  fields.frame_crop_bottom_offset = 4;  // in units of 4 lines
  fields.vui_parameters_present_flag = true;
  fields.vui.timing_info_present_flag = true;
  // 60000 / (2 * 1001) is about 29.97 frames per second.
  fields.vui.num_units_in_tick = 1001;
  fields.vui.time_scale = 60000;
  fields.vui.bitstream_restriction_flag = true;
  fields.vui.max_num_reorder_frames = 2;
  fields.vui.max_dec_frame_buffering = 4;

  struct Case {
    const char* name;
    SPS sps;
    // Expected results of the parser's own arithmetic, given apart from the SPS fields that go
    // into the unit.
    uint32_t width, height;
  };
  const Case cases[] = {
      {"camera", camera, 1280, 720},
      {"pic_order_cnt_type 1", type1, 1280, 720},
      {"high 4:4:4, planes apart", high, 1280, 720},
      {"field pairs", fields, 1280, 720},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, err] = ParseSPS(MakeSPS(c.sps));
    ASSERT_FALSE(err) << err.Text();
    const SPS& want = c.sps;
    EXPECT_EQ(got.profile_idc, want.profile_idc);
    EXPECT_EQ(got.constraint_flags, want.constraint_flags);
    EXPECT_EQ(got.level_idc, want.level_idc);
    EXPECT_EQ(got.chroma_format_idc, want.chroma_format_idc);
    EXPECT_EQ(got.separate_colour_plane_flag, want.separate_colour_plane_flag);
    // Planes coded apart are each treated like monochrome, so the result is 0 although
    // chroma_format_idc is 3.
    EXPECT_EQ(got.ChromaArrayType(), want.separate_colour_plane_flag ? 0u : want.chroma_format_idc);
    EXPECT_EQ(got.bit_depth_luma, want.bit_depth_luma);
    EXPECT_EQ(got.bit_depth_chroma, want.bit_depth_chroma);
    EXPECT_EQ(got.log2_max_frame_num, want.log2_max_frame_num);
    EXPECT_EQ(got.pic_order_cnt_type, want.pic_order_cnt_type);
    EXPECT_EQ(got.log2_max_pic_order_cnt_lsb, want.log2_max_pic_order_cnt_lsb);
    EXPECT_EQ(got.offset_for_non_ref_pic, want.offset_for_non_ref_pic);
    EXPECT_EQ(got.offset_for_top_to_bottom_field, want.offset_for_top_to_bottom_field);
    EXPECT_EQ(got.num_ref_frames_in_pic_order_cnt_cycle, want.num_ref_frames_in_pic_order_cnt_cycle);
    EXPECT_EQ(got.offset_for_ref_frame, want.offset_for_ref_frame);
    EXPECT_EQ(got.max_num_ref_frames, want.max_num_ref_frames);
    EXPECT_EQ(got.frame_mbs_only_flag, want.frame_mbs_only_flag);
    EXPECT_EQ(got.mb_adaptive_frame_field_flag, want.mb_adaptive_frame_field_flag);
    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.height, c.height);
    EXPECT_EQ(got.vui.timing_info_present_flag, want.vui.timing_info_present_flag);
    EXPECT_EQ(got.vui.num_units_in_tick, want.vui.num_units_in_tick);
    EXPECT_EQ(got.vui.time_scale, want.vui.time_scale);
    EXPECT_EQ(got.vui.max_num_reorder_frames, want.vui.max_num_reorder_frames);
    EXPECT_EQ(got.vui.max_dec_frame_buffering, want.vui.max_dec_frame_buffering);
  }
}

TEST(SPSTest, RejectsBadUnits) {
  // Spoils a valid SPS before writing it. Where a field is coded only under a condition, the
  // change must also set that condition, such as profile_idc 100 for chroma_format_idc or type 1
  // for the POC cycle.
  auto with = [](auto change) {
    SPS s = CameraSPS();
    change(s);
    return MakeSPS(s);
  };
  struct Case {
    const char* name;
    Bytes nalu;
    const char* error;
  };
  // Messages quote the value as coded, not as stored: bit_depth_luma 15 is reported as 7,
  // log2_max_frame_num 17 as 13 and a width of 100000 as 99999. "32 leading zeros" is a ue(v) code
  // too long for 32 bits and must fail although bytes remain. "crop everything" removes 2 * (320 +
  // 320) = 1280, the full width. In "crop overflow", 32-bit arithmetic would wrap 2 * (4294967294
  // + 4294967294) to -8 and yield 744 lines, so the sum needs a wider type or a check.
  const Case cases[] = {
      {"empty", {}, "invalid SPS: empty unit"},
      {"header only", {0x67}, "invalid SPS: truncated"},
      {"unknown profile", {0x67, 0x43, 0x40, 0x1F, 0xFF}, "invalid SPS: unknown profile_idc 67"},
      {"PPS type", {0x68, 0x4D, 0x40, 0x1F}, "invalid SPS: NAL unit type 8"},
      {"forbidden bit", {0xE7, 0x4D, 0x40, 0x1F}, "invalid SPS: forbidden_zero_bit set"},
      {"cut after level", {0x67, 0x4D, 0x40, 0x1F}, "invalid SPS: truncated"},
      {"all zeros", Bytes(16, 0x00), "invalid SPS: NAL unit type 0"},
      {"zeros after the header", {0x67, 0x4D, 0x40, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0}, "invalid SPS: truncated"},
      {"all ones", {0x67, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "invalid SPS: unknown profile_idc 255"},
      {"cut in the size fields", {0x67, 0x4D, 0x40, 0x1F, 0xFF}, "invalid SPS: truncated"},
      {"32 leading zeros",
       {0x67, 0x4D, 0x40, 0x1F, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "invalid SPS: truncated"},
      {"seq_parameter_set_id", with([](SPS& s) { s.seq_parameter_set_id = 32; }),
       "invalid SPS: seq_parameter_set_id 32 out of range"},
      {"chroma_format_idc", with([](SPS& s) { s.profile_idc = 100, s.chroma_format_idc = 4; }),
       "invalid SPS: chroma_format_idc 4 out of range"},
      {"bit depth", with([](SPS& s) { s.profile_idc = 100, s.bit_depth_luma = 15; }),
       "invalid SPS: bit_depth_luma_minus8 7 out of range"},
      {"log2_max_frame_num", with([](SPS& s) { s.log2_max_frame_num = 17; }),
       "invalid SPS: log2_max_frame_num_minus4 13 out of range"},
      {"pic_order_cnt_type", with([](SPS& s) { s.pic_order_cnt_type = 3; }),
       "invalid SPS: pic_order_cnt_type 3 out of range"},
      {"log2_max_pic_order_cnt_lsb", with([](SPS& s) { s.log2_max_pic_order_cnt_lsb = 17; }),
       "invalid SPS: log2_max_pic_order_cnt_lsb_minus4 13 out of range"},
      {"POC cycle", with([](SPS& s) { s.pic_order_cnt_type = 1, s.num_ref_frames_in_pic_order_cnt_cycle = 256; }),
       "invalid SPS: num_ref_frames_in_pic_order_cnt_cycle 256 out of range"},
      {"max_num_ref_frames", with([](SPS& s) { s.max_num_ref_frames = 17; }),
       "invalid SPS: max_num_ref_frames 17 out of range"},
      {"width", with([](SPS& s) { s.pic_width_in_mbs = 100000; }),
       "invalid SPS: pic_width_in_mbs_minus1 99999 out of range"},
      {"crop everything", with([](SPS& s) { s.frame_crop_left_offset = 320, s.frame_crop_right_offset = 320; }),
       "invalid SPS: cropping leaves no picture"},
      {"crop overflow",
       with([](SPS& s) { s.frame_crop_top_offset = 4294967294u, s.frame_crop_bottom_offset = 4294967294u; }),
       "invalid SPS: cropping leaves no picture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sps, err] = ParseSPS(c.nalu);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
  }
}

// A broken VUI loses the VUI, not the SPS: decoders play such streams.
TEST(SPSTest, BrokenVUIIsDropped) {
  // Only the time scale is wrong, so the rest of the SPS must parse as usual.
  SPS s = CameraSPS();
  s.vui_parameters_present_flag = true;
  s.vui.timing_info_present_flag = true;
  s.vui.num_units_in_tick = 1;
  s.vui.time_scale = 0;  // must be positive
  auto [got, err] = ParseSPS(MakeSPS(s));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(got.vui_parameters_present_flag);
  // The flag was 1 in the unit but reads as false once the VUI is dropped, while
  // vui_parameters_present_flag stays true. Code that wants the frame rate must therefore test
  // this flag, not the outer one.
  EXPECT_FALSE(got.vui.timing_info_present_flag);
  EXPECT_EQ(got.width, 1280u);
}

// Every prefix of a real SPS either fails or gives the same fields as the
// whole unit (only the VUI may be lost): nothing is made up from missing
// bytes. Under the sanitizers this also shows no read outside the unit.
TEST(SPSTest, EveryPrefixFailsOrAgrees) {
  testsupport::TempDir dir;
  for (const ClipOptions& options :
       {ClipOptions{.frames = 1}, ClipOptions{.frames = 2, .bframes = 2, .interlaced = true}}) {
    auto whole = FirstSPS(testsupport::MakeH264Clip(options, dir.path()));
    ASSERT_TRUE(whole);
    auto [want, want_err] = ParseSPS(*whole);
    ASSERT_FALSE(want_err);
    int failures = 0;
    // Stops one byte short of the whole unit, which was parsed above to get the reference values.
    for (size_t n = 0; n < whole->size(); ++n) {
      SCOPED_TRACE(n);
      Bytes prefix(whole->begin(), whole->begin() + static_cast<long>(n));
      auto [got, err] = ParseSPS(prefix);
      if (err) {
        ++failures;
        continue;
      }
      EXPECT_EQ(got.profile_idc, want.profile_idc);
      EXPECT_EQ(got.pic_order_cnt_type, want.pic_order_cnt_type);
      EXPECT_EQ(got.log2_max_pic_order_cnt_lsb, want.log2_max_pic_order_cnt_lsb);
      EXPECT_EQ(got.frame_mbs_only_flag, want.frame_mbs_only_flag);
      EXPECT_EQ(got.width, want.width);
      EXPECT_EQ(got.height, want.height);
      // Accepts two outcomes: the timing was lost with the cut VUI, or it equals that of the whole
      // unit. A time scale put together from partial bits fails.
      EXPECT_FALSE(got.vui.timing_info_present_flag && got.vui.time_scale != want.vui.time_scale);
    }
    // Keeps the test from passing on a parser that accepts anything. Prefixes of 0 to 4 bytes hold
    // at most the unit header, profile, constraint flags and level, so those five must fail; the
    // bound asks for at least three more.
    EXPECT_GE(failures, 8);
  }
}

}  // namespace
}  // namespace h264
