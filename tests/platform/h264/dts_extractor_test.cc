#include "platform/h264/dts_extractor.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "tests/support/h264/bit_writer.h"
#include "tests/support/h264/clip.h"
#include "tests/support/support.h"

namespace h264 {
namespace {

using testsupport::ClipAccessUnit;
using testsupport::ClipOptions;

std::vector<NalView> Views(const std::vector<Bytes>& nalus) { return {nalus.begin(), nalus.end()}; }

// A hand-made stream: one SPS and PPS, slices whose headers carry the
// picture order count.
struct Synthetic {
  SPS sps;
  PPS pps;

  // With bottom_delta, slices of non-IDR pictures carry their POC as a top
  // field count one too high and a delta_pic_order_cnt_bottom of -1: the
  // frame's POC is the smaller, the bottom one.
  bool bottom_delta = false;

  explicit Synthetic(uint32_t poc_type = 0, uint32_t log2_max_lsb = 8, bool bottom = false) : bottom_delta(bottom) {
    pps.bottom_field_pic_order_in_frame_present_flag = bottom;
    sps.profile_idc = 77;
    sps.level_idc = 31;
    sps.log2_max_frame_num = 8;
    sps.pic_order_cnt_type = poc_type;
    sps.log2_max_pic_order_cnt_lsb = log2_max_lsb;
    sps.max_num_ref_frames = 4;
    sps.pic_width_in_mbs = 20;
    sps.pic_height_in_map_units = 15;
    sps.direct_8x8_inference_flag = true;
  }

  Bytes Slice(bool idr, bool reference, int64_t poc) const {
    SliceHeader h;
    h.nal_unit_type = idr ? NalType::kIDR : NalType::kNonIDR;
    h.nal_ref_idc = reference ? 2 : 0;
    h.slice_type = idr ? 7 : reference ? 5 : 6;
    int64_t top = bottom_delta && !idr ? poc + 1 : poc;
    h.delta_pic_order_cnt_bottom = bottom_delta && !idr ? -1 : 0;
    h.pic_order_cnt_lsb = static_cast<uint32_t>(top % (int64_t{1} << sps.log2_max_pic_order_cnt_lsb));
    return testsupport::MakeSlice(h, sps, pps);
  }

  // An access unit as the muxer hands it over: parameter sets in front of
  // IDR pictures.
  std::vector<Bytes> AccessUnit(bool idr, bool reference, int64_t poc) const {
    if (idr) return {testsupport::MakeSPS(sps), testsupport::MakePPS(pps), Slice(true, true, 0)};
    return {Slice(false, reference, poc)};
  }
};

constexpr int64_t kFrame = 3600;  // 25 frames per second
constexpr int64_t kStart = 900000;

// A picture of a hand-made stream: kind 'I' (IDR), 'P' (reference) or 'B'
// (not a reference), its POC within its IDR period, and its presentation
// time in frames.
struct Pic {
  char kind;
  int64_t poc;
  int64_t frame;
};

// A DTS of the tables below: a frame since kStart, and the ticks of 90 kHz
// after it that a DTS steps on while the output waits. Frame -1 is an
// error.
struct At {
  At(int64_t f, int64_t t = 0) : frame(f), ticks(t) {}  // not explicit: the tables write plain frames
  int64_t frame;
  int64_t ticks;
};

std::vector<int64_t> Ticks(const std::vector<At>& dts) {
  std::vector<int64_t> out;
  for (const At& at : dts) out.push_back(at.frame < 0 ? -1 : at.frame * kFrame + at.ticks);
  return out;
}

// Checks what every answer of the estimator promises, given the previous
// DTS given out: at or before the PTS, and after the previous DTS unless
// the PTS leaves no room.
void ExpectOrdered(std::optional<int64_t> prev, int64_t dts, int64_t pts) {
  EXPECT_LE(dts, pts);
  if (!prev) return;
  if (pts == *prev) {
    EXPECT_EQ(dts, *prev);
  } else {
    EXPECT_GT(dts, *prev) << "PTS " << pts;
  }
}

// Runs pics through a fresh extractor and gives each DTS in ticks since
// kStart, or -1 for an error.
std::vector<int64_t> Estimate(const std::vector<Pic>& pics, uint32_t log2_max_lsb, bool bottom_delta) {
  Synthetic stream(0, log2_max_lsb, bottom_delta);
  DTSExtractor extractor;
  std::vector<int64_t> out;
  std::optional<int64_t> prev;
  for (const auto& p : pics) {
    auto au = stream.AccessUnit(p.kind == 'I', p.kind != 'B', p.poc);
    const int64_t pts = kStart + p.frame * kFrame;
    auto [dts, err] = extractor.Extract(Views(au), pts);
    if (err) {
      out.push_back(-1);
      continue;
    }
    ExpectOrdered(prev, dts, pts);
    prev = dts;
    out.push_back(dts - kStart);
  }
  return out;
}

// I P B B P B B ...: each P three frames ahead, the two B-frames between.
std::vector<Pic> TwoBFrames(int groups) {
  std::vector<Pic> pics = {{'I', 0, 0}};
  for (int g = 0; g < groups; ++g) {
    pics.push_back({'P', 2 * (3 * g + 3), 3 * g + 3});
    pics.push_back({'B', 2 * (3 * g + 1), 3 * g + 1});
    pics.push_back({'B', 2 * (3 * g + 2), 3 * g + 2});
  }
  return pics;
}

// DTS = the n-th frame of presentation order, `delay` frames back; the
// first `delay` + 1 pictures, which the delay would put before the first,
// get the first PTS and one tick more each.
std::vector<At> Delayed(size_t count, int64_t delay) {
  std::vector<At> out;
  for (size_t n = 0; n < count; ++n) {
    const auto i = static_cast<int64_t>(n);
    out.push_back(i <= delay ? At(0, i) : At(i - delay));
  }
  return out;
}

// Streams written to show one behaviour each, with the DTS worked out by
// hand. "Exact" below means what an encoder that knew its delay from the
// start writes: the presentation time `depth` frames back.
TEST(DTSExtractorTest, HandMadeStreams) {
  std::vector<Pic> pyramid = {{'I', 0, 0}};
  for (int g = 0; g < 4; ++g) {
    int64_t b = 4 * g;
    pyramid.push_back({'P', 2 * (b + 4), b + 4});
    pyramid.push_back({'P', 2 * (b + 2), b + 2});  // the B-frame others refer to
    pyramid.push_back({'B', 2 * (b + 1), b + 1});
    pyramid.push_back({'B', 2 * (b + 3), b + 3});
  }
  std::vector<Pic> in_order, step1, step4;
  for (int n = 0; n < 12; ++n) {
    in_order.push_back({n == 0 ? 'I' : 'P', 2 * n, n});
    step1.push_back({n == 0 ? 'I' : 'P', n, n});
    step4.push_back({n % 6 == 0 ? 'I' : 'P', 4 * (n % 6), n});
  }
  // Ten frames in order, then B-frames: the first reordering comes after
  // pic_order_cnt_lsb (4 bits) has wrapped.
  std::vector<Pic> late_wrap;
  std::vector<At> late_wrap_dts;
  for (int n = 0; n < 10; ++n) late_wrap.push_back({n == 0 ? 'I' : 'P', 2 * n, n});
  for (const Pic& p : TwoBFrames(3)) {
    if (p.kind != 'I') late_wrap.push_back({p.kind, p.poc + 18, p.frame + 9});
  }
  // The first P-frame after the wrap waits for its B-frames: a tick on.
  for (int64_t n = 0; n < static_cast<int64_t>(late_wrap.size()); ++n) {
    late_wrap_dts.push_back(n < 10 ? At(n) : n == 10 ? At(9, 1) : At(n - 1));
  }
  std::vector<Pic> lost_b = TwoBFrames(3);
  lost_b.erase(lost_b.begin() + 3);  // B2
  std::vector<Pic> lost_p = TwoBFrames(4);
  lost_p.erase(lost_p.begin() + 4);  // P6

  struct Case {
    const char* name;
    std::vector<Pic> pics;
    std::vector<At> dts;
    uint32_t log2_max_lsb = 8;
    bool bottom_delta = false;
  };
  const Case cases[] = {
      {"POC type 0 in order: DTS = PTS", in_order, Delayed(12, 0)},
      {"POC counting 1 per frame", step1, Delayed(12, 0)},
      // The first period's POC gaps look like B-frames to come; the second
      // period knows the step.
      {"POC counting 4 per frame", step4, {0, {0, 1}, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11}},
      // The P-frame waits for the B-frames its POC gap announces, a tick
      // after the IDR picture: exact from the third picture on.
      {"two B-frames", TwoBFrames(4), Delayed(13, 1)},
      // pic_order_cnt_lsb of 4 bits wraps every 8 frames.
      {"two B-frames, POC lsb wrapping", TwoBFrames(8), Delayed(25, 1), 4},
      {"B-frames after the POC lsb wrapped", late_wrap, late_wrap_dts, 4},
      {"two B-frames, POC of the bottom field", TwoBFrames(4), Delayed(13, 1), 8, true},
      // Depth 2 shows at the third picture: exact from the fourth.
      {"b-pyramid", pyramid, Delayed(17, 2)},
      // The missing B-frame holds the output back until the output passes
      // its place; exact again from the P-frame after.
      {"lost B-frame", lost_b, {0, {0, 1}, 1, {1, 1}, 3, 5, 6, 7, 8}},
      // The missing P-frame's slot, for a time, looks like reordering.
      {"lost P-frame", lost_p, {0, {0, 1}, 1, 2, 3, 4, 5, {5, 1}, 7, 9, 10, 11}},
      // A camera that stamps a B-frame with the time of the one before:
      // there is no room for a DTS between the two, so it repeats there
      // and only there.
      {"a PTS repeated",
       {{'I', 0, 0}, {'P', 6, 3}, {'B', 2, 1}, {'B', 4, 1}, {'P', 12, 6}, {'B', 8, 4}, {'B', 10, 5}, {'P', 18, 9}},
       {0, {0, 1}, 1, 1, 3, 4, 5, 6}},
      // B-frames later than their POC gap announced fail (their PTS lies
      // before the DTS given out); each teaches one more frame of delay.
      {"B-frames later than announced",
       {{'I', 0, 0},
        {'P', 6, 3},
        {'P', 12, 6},
        {'B', 2, 1},
        {'B', 4, 2},
        {'B', 8, 4},
        {'B', 10, 5},
        {'P', 18, 9},
        {'B', 14, 7},
        {'B', 16, 8}},
       {0, {0, 1}, 3, -1, -1, {3, 1}, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Estimate(c.pics, c.log2_max_lsb, c.bottom_delta), Ticks(c.dts));
  }
}

// More reordering than a decoder can hold fails with its own error; what
// is given out still rises, and the stream goes on after it.
TEST(DTSExtractorTest, TooDeepReorderingFails) {
  std::vector<Pic> pics = {{'I', 0, 0}};
  for (int k = 20; k >= 1; --k) pics.push_back({'P', 2 * k, k});
  for (int k = 21; k < 40; ++k) pics.push_back({k == 21 ? 'I' : 'P', 2 * (k - 21), k});
  Synthetic stream;
  DTSExtractor extractor;
  std::optional<int64_t> prev;
  int failures = 0;
  for (const auto& p : pics) {
    auto au = stream.AccessUnit(p.kind == 'I', true, p.poc);
    int64_t pts = kStart + p.frame * kFrame;
    auto [dts, err] = extractor.Extract(Views(au), pts);
    if (err) {
      EXPECT_EQ(err.Text(), "too many reordered frames");
      ++failures;
      continue;
    }
    ExpectOrdered(prev, dts, pts);
    prev = dts;
  }
  EXPECT_GT(failures, 0);
  EXPECT_GT(prev, kStart + 20 * kFrame);
}

// After a failure the estimator gives the next access unit the DTS it
// would have given it without the failed one. The failed units carry a
// PTS far ahead, so a DTS taken over from them would show.
TEST(DTSExtractorTest, FailuresLeaveThePreviousDTS) {
  Synthetic type0;
  Synthetic type2(2);
  Synthetic type1(1);
  Bytes truncated_sps = testsupport::MakeSPS(type0.sps);
  truncated_sps.resize(5);
  PPS other_pps;
  other_pps.pic_parameter_set_id = 5;

  struct Case {
    const char* name;
    const Synthetic& stream;  // the good units before and after
    bool fresh;               // the failing unit comes first
    std::vector<Bytes> au;
    int64_t pts;
    const char* error;
  };
  const Case cases[] = {
      {"no SPS yet", type0, true, {type0.Slice(true, true, 0)}, 0, "SPS not received yet"},
      {"no SPS yet, PPS only",
       type0,
       true,
       {testsupport::MakePPS(type0.pps), type0.Slice(true, true, 0)},
       0,
       "SPS not received yet"},
      {"bad SPS",
       type0,
       false,
       {truncated_sps, testsupport::MakePPS(type0.pps), type0.Slice(true, true, 0)},
       100,
       "unable to parse SPS: invalid SPS: truncated"},
      {"POC type 1 SPS", type0, false, type1.AccessUnit(true, true, 0), 100, "pic_order_cnt_type 1 is not supported"},
      {"cut slice header",
       type0,
       false,
       {{0x41, 0x9A}},
       100,
       "unable to parse slice header: invalid slice header: truncated"},
      {"slice header of garbage",
       type0,
       false,
       {{0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
       100,
       "unable to parse slice header: invalid slice header: truncated"},
      {"slice of an unknown PPS",
       type0,
       false,
       {testsupport::MakeSlice({.nal_ref_idc = 2, .nal_unit_type = NalType::kNonIDR, .pic_parameter_set_id = 5},
                               type0.sps, other_pps)},
       100,
       "unable to parse slice header: PPS 5 not received"},
      {"no slice",
       type0,
       false,
       {{0x06, 0x05, 0x01, 0x00, 0x80}},
       100,
       "unable to parse slice header: access unit has no slice"},
      // PTS gone back while the POC goes on: no DTS can be both at or after
      // the previous one and at or before this PTS.
      {"DTS after PTS", type0, false, type0.AccessUnit(false, true, 6), 1, "DTS 907200 would be after PTS 903600"},
      {"DTS before the previous DTS", type2, false, type2.AccessUnit(false, true, 6), 1,
       "DTS 903600 would be before the previous DTS 907200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DTSExtractor extractor;
    auto feed = [&](const std::vector<Bytes>& au, int64_t frame) {
      return extractor.Extract(Views(au), kStart + frame * kFrame);
    };
    if (!c.fresh) {
      for (int n = 0; n < 3; ++n) ASSERT_FALSE(feed(c.stream.AccessUnit(n == 0, true, 2 * n), n).err);
    }
    auto [dts, err] = feed(c.au, c.pts);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    // The next units, as the muxer sends them after a failure: an IDR
    // picture with its parameter sets, then a P-frame.
    int64_t next = c.fresh ? 0 : 3;
    auto idr = feed(c.stream.AccessUnit(true, true, 0), next);
    ASSERT_FALSE(idr.err) << idr.err.Text();
    EXPECT_EQ(idr.dts, kStart + next * kFrame);
    auto p = feed(c.stream.AccessUnit(false, true, 2), next + 1);
    ASSERT_FALSE(p.err) << p.err.Text();
    EXPECT_EQ(p.dts, kStart + (next + 1) * kFrame);
  }
}

// Real encoder output with ffprobe's timestamps. Every DTS lies at or
// before its PTS and rises from one picture to the next; from `exact_from`
// on it is ffprobe's DTS. The encoder writes its DTS with its whole delay
// from the first picture on (the first DTS below the first PTS, the
// `depth`-th at the first PTS); the estimator must give the first picture
// its PTS and learns the delay from the stream, stepping a tick at a time
// meanwhile, so the first `depth` + 1 pictures cannot match:
//  - no B-frames (POC type 2) and interlaced (frame_mbs_only_flag 0):
//    DTS = PTS, exact throughout;
//  - B-frames without pyramid (depth 1): exact from the third picture;
//  - b-pyramid (depth 2): exact from the fourth;
//  - adaptive B-frame placement: the depth shows only when the encoder
//    first uses it, so exact from the second IDR period on.
// A picture lost on the way (`lost`, an index into the clip) holds the
// output back until the output has passed its place; from `exact_again`
// on the DTS is the encoder's again.
TEST(DTSExtractorTest, EncoderStreams) {
  constexpr size_t kNone = SIZE_MAX;
  struct Case {
    const char* name;
    ClipOptions options;
    size_t exact_from;
    size_t lost = kNone;
    size_t exact_again = kNone;
  };
  const ClipOptions two_b = {.frames = 60, .bframes = 2, .x264_params = "b-adapt=0"};
  const ClipOptions pyramid = {.frames = 60, .bframes = 3, .pyramid = true, .x264_params = "b-adapt=0"};
  const Case cases[] = {
      {"no B-frames", {.frames = 50}, 0},
      {"interlaced", {.frames = 50, .interlaced = true}, 0},
      {"2 B-frames", two_b, 2},
      {"3 B-frames", {.frames = 60, .bframes = 3, .x264_params = "b-adapt=0"}, 2},
      {"3 B-frames, b-pyramid", pyramid, 3},
      {"adaptive B-frames", {.frames = 75, .bframes = 3, .x264_params = "b-adapt=1"}, 25},
      {"adaptive B-frames, b-pyramid", {.frames = 75, .bframes = 3, .pyramid = true, .x264_params = "b-adapt=2"}, 25},
      // Decoding order I P B B P B B P ...: the first B-frame of the
      // second group, and the P-frame after it. The DTS that a lost
      // picture's place holds back steps a tick on.
      {"2 B-frames, a B-frame lost", two_b, 2, 5, 8},
      {"2 B-frames, a P-frame lost", two_b, 2, 7, 13},
      // I P B b b P B b b ...: the B-frame of the second group that the
      // others refer to.
      {"b-pyramid, the middle B-frame lost", pyramid, 3, 6, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto units = testsupport::MakeH264Clip(c.options, dir.path());
    ASSERT_EQ(units.size(), static_cast<size_t>(c.options.frames));
    ASSERT_TRUE(units[0].idr);
    DTSExtractor extractor;
    std::optional<int64_t> prev;
    bool reordered = false;
    for (size_t i = 0; i < units.size(); ++i) {
      if (i == c.lost) continue;
      SCOPED_TRACE(i);
      auto [dts, err] = extractor.Extract(Views(units[i].nalus), units[i].pts);
      ASSERT_FALSE(err) << err.Text();
      if (i == 0) {
        EXPECT_EQ(dts, units[i].pts);
      }
      ExpectOrdered(prev, dts, units[i].pts);
      if (i >= c.exact_from && (i < c.lost || i >= c.exact_again)) {
        EXPECT_EQ(dts, units[i].dts);
      }
      reordered = reordered || units[i].dts != units[i].pts;
      prev = dts;
    }
    EXPECT_EQ(reordered, c.options.bframes > 0);
  }
}

// One estimator serves the whole session: a stream that starts without
// reordering and continues, after an IDR picture, with a b-pyramid.
TEST(DTSExtractorTest, ReorderingStartsMidSession) {
  testsupport::TempDir dir_a, dir_b;
  auto plain = testsupport::MakeH264Clip({.frames = 30}, dir_a.path());
  auto pyramid = testsupport::MakeH264Clip({.frames = 30, .bframes = 3, .pyramid = true, .x264_params = "b-adapt=0"},
                                           dir_b.path());
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(pyramid.empty());
  DTSExtractor extractor;
  for (const auto& au : plain) {
    auto [dts, err] = extractor.Extract(Views(au.nalus), au.pts);
    ASSERT_FALSE(err);
    EXPECT_EQ(dts, au.pts);
  }
  // The second clip continues one frame after the first one's last picture.
  const int64_t shift = plain.back().pts + kFrame - pyramid.front().pts;
  std::optional<int64_t> prev = plain.back().pts;
  for (size_t i = 0; i < pyramid.size(); ++i) {
    SCOPED_TRACE(i);
    int64_t pts = pyramid[i].pts + shift;
    auto [dts, err] = extractor.Extract(Views(pyramid[i].nalus), pts);
    ASSERT_FALSE(err) << err.Text();
    ExpectOrdered(prev, dts, pts);
    if (i == 0) {
      EXPECT_EQ(dts, pts);
    } else if (i >= 3) {
      EXPECT_EQ(dts, pyramid[i].dts + shift);
    }
    prev = dts;
  }
}

// Real units with bits flipped, bytes cut or zeroed: every answer is a
// DTS that keeps the promises or an error, never a crash (this test is
// also run under the address and undefined behaviour sanitizers).
TEST(DTSExtractorTest, DamagedUnitsKeepThePromises) {
  testsupport::TempDir dir;
  auto units = testsupport::MakeH264Clip({.frames = 50, .bframes = 3, .pyramid = true, .gop = 10}, dir.path());
  ASSERT_FALSE(units.empty());
  std::mt19937 rng(5);
  int failures = 0;
  for (int round = 0; round < 20; ++round) {
    DTSExtractor extractor;
    std::optional<int64_t> prev;
    for (const auto& unit : units) {
      std::vector<Bytes> au = unit.nalus;
      for (auto& nalu : au) {
        if (rng() % 4 != 0 || nalu.size() < 2) continue;
        switch (rng() % 3) {
          case 0:
            for (int k = 0; k < 3; ++k) nalu[1 + rng() % std::min<size_t>(nalu.size() - 1, 40)] ^= 1 << (rng() % 8);
            break;
          case 1:
            nalu.resize(1 + rng() % std::min<size_t>(nalu.size() - 1, 40));
            break;
          default:
            std::fill(nalu.begin() + 1, nalu.begin() + static_cast<long>(std::min<size_t>(nalu.size(), 12)), 0);
        }
      }
      auto [dts, err] = extractor.Extract(Views(au), unit.pts);
      if (err) {
        ++failures;
        continue;
      }
      ExpectOrdered(prev, dts, unit.pts);
      prev = dts;
    }
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace h264
