#include "platform/h264/dts_extractor.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <numeric>

#include "platform/h264/pps.h"
#include "platform/h264/slice_header.h"
#include "platform/h264/sps.h"

// How the estimate works.
//
// A decoder outputs pictures in presentation order after holding back as
// many decoded pictures as the stream reorders (the reorder depth, D): once
// more than D pictures wait, the one with the earliest presentation leaves.
// Played through with PTS instead of pictures, that gives a DTS for every
// access unit: push its PTS into a small sorted buffer, and while more than
// D values wait, the smallest one leaves and is the DTS. For a stream with a
// steady frame rate this is the encoder's own DTS (the PTS of the picture
// D places earlier in presentation order), it never exceeds the access
// unit's PTS (its own PTS is in the buffer) and never decreases (whatever
// waits lies at or after the previous DTS).
//
// While the output waits (the depth has just grown: the first pictures of
// a stream with B-frames, or a picture lost from a group) nothing leaves,
// and the previous DTS would repeat. Decoding order admits no repeat, so
// the DTS is then the previous one plus one tick of 90 kHz: the smallest
// that still lies after it, so that it stays below the PTS of any picture
// still to come. A value leaving the buffer later at or below what has
// been stepped over (a PTS repeated, or a tick apart) is raised the same
// way. Only an access unit whose PTS is the previous DTS gets it again:
// there is no room between the two. One tick is far below a frame's
// duration, so a steady stream is exact again once values leave the
// buffer.
//
// D is learned: a picture decoded after pictures that it is presented
// before shows reordering directly (its count of waiting later PTS). That
// alone comes one picture too late, since the reference picture that jumps
// ahead in presentation order arrives before the B-pictures it leaves room
// for. The picture order count (8.2.1) shows that room: pictures of one IDR
// period occupy POC slots a fixed step apart (2 per frame unless the stream
// shows otherwise), and a slot below the highest one received that has not
// arrived yet is a picture still to come, presented before the ones above
// it. While such a slot is pending, its PTS (interpolated between its
// neighbours) bounds how far the buffer may drain, and D may run one ahead
// of what has been seen. A slot that never comes (a lost picture) stops
// counting once the output has passed it.
//
// Without reordering D stays 0 and the DTS is the PTS.

namespace h264 {
namespace {

// The most reordering followed: a decoded picture buffer holds at most 16
// frames (A.3.1), so no conforming stream reorders more.
constexpr int kMaxReorder = 16;
// POC slots tracked above the lowest missing one.
constexpr int64_t kSlotWindow = 64;

base::Error NoSPS() { return base::Error::New("SPS not received yet"); }

}  // namespace

struct DTSExtractor::State {
  // Parameter sets by id, as the slices refer to them.
  std::array<std::unique_ptr<SPS>, 32> sps;
  bool have_sps = false;
  std::array<PPS, 256> pps{};
  std::bitset<256> have_pps;

  bool have_prev = false;
  int64_t prev_dts = 0;

  // Picture order count decoding of pic_order_cnt_type 0 (8.2.1.1): the
  // previous reference picture's PicOrderCntMsb and pic_order_cnt_lsb.
  int64_t prev_poc_msb = 0;
  int64_t prev_poc_lsb = 0;

  // PTS of decoded pictures not output yet, ascending.
  std::array<int64_t, kMaxReorder + 1> waiting{};
  int waiting_count = 0;
  // The largest reordering seen.
  int reorder = 0;

  // POC slots of the current IDR period: slot k holds POC period_poc +
  // k * poc_step. Slots below `cursor` have arrived or were given up;
  // bit i of `arrived` says slot cursor + i has arrived (bit 0 is clear).
  int64_t poc_step = 2;
  bool in_period = false;
  int64_t period_poc = 0;
  int64_t period_max_poc = 0;
  int64_t period_gcd = 0;  // of the POC distances to period_poc seen
  int period_pictures = 0;
  int64_t cursor = 0;
  uint64_t arrived = 0;
  std::array<int64_t, kSlotWindow> slot_pts{};
  // The last arrived slot below the cursor, for interpolation.
  int64_t below_slot = 0;
  int64_t below_pts = 0;

  void StartPeriod(int64_t poc, int64_t pts) {
    // A whole period whose POC distances share a larger step than assumed
    // shows the stream's real step (an encoder counting 4 per frame).
    if (in_period && period_pictures >= 3 && period_gcd > poc_step) poc_step = period_gcd;
    in_period = true;
    period_poc = poc;
    period_max_poc = poc;
    period_gcd = 0;
    period_pictures = 1;
    RestartSlots(0, pts);
  }

  void RestartSlots(int64_t slot, int64_t pts) {
    cursor = slot + 1;
    arrived = 0;
    below_slot = slot;
    below_pts = pts;
  }

  // Moves the cursor over every arrived slot at it.
  void Advance() {
    while (arrived & 1) {
      below_slot = cursor;
      below_pts = slot_pts[cursor % kSlotWindow];
      ++cursor;
      arrived >>= 1;
    }
  }

  void Arrive(int64_t poc, int64_t pts) {
    period_max_poc = std::max(period_max_poc, poc);
    int64_t distance = poc - period_poc;
    if (distance <= 0) return;  // not a slot of this period
    ++period_pictures;
    period_gcd = std::gcd(period_gcd, distance);
    if (distance % poc_step != 0) {
      // The stream counts in smaller steps than assumed; earlier slot
      // numbers no longer hold.
      poc_step = std::gcd(poc_step, distance);
      RestartSlots(distance / poc_step, pts);
      return;
    }
    int64_t slot = distance / poc_step;
    if (slot < cursor) return;  // late for a slot given up, or repeated
    if (slot - cursor >= kSlotWindow) {
      RestartSlots(slot, pts);  // a jump too far to wait for what lies between
      return;
    }
    arrived |= uint64_t{1} << (slot - cursor);
    slot_pts[slot % kSlotWindow] = pts;
    Advance();
  }

  bool Pending() const { return arrived != 0; }

  // The interpolated PTS of the lowest missing slot; Pending() must hold.
  int64_t PendingPTS() const {
    int64_t above_slot = cursor + std::countr_zero(arrived);
    int64_t above_pts = slot_pts[above_slot % kSlotWindow];
    // PTS come from the network: a wild jump must not overflow.
    int64_t span = 0;
    int64_t scaled = 0;
    if (__builtin_sub_overflow(above_pts, below_pts, &span) ||
        __builtin_mul_overflow(span, cursor - below_slot, &scaled)) {
      return below_pts;
    }
    return below_pts + scaled / (above_slot - below_slot);
  }

  // Gives up missing slots that the output has already passed.
  void Expire() {
    while (Pending() && PendingPTS() < prev_dts) {
      ++cursor;
      arrived >>= 1;
      Advance();
    }
  }

  int CountWaitingAfter(int64_t pts) const {
    int n = 0;
    for (int i = 0; i < waiting_count; ++i) n += waiting[i] > pts ? 1 : 0;
    return n;
  }

  void Insert(int64_t pts) {
    int i = waiting_count++;
    while (i > 0 && waiting[i - 1] > pts) {
      waiting[i] = waiting[i - 1];
      --i;
    }
    waiting[i] = pts;
  }

  int64_t PopFirst() {
    int64_t first = waiting[0];
    std::copy(waiting.begin() + 1, waiting.begin() + waiting_count, waiting.begin());
    --waiting_count;
    return first;
  }

  void ForgetOrder() {
    waiting_count = 0;
    in_period = false;
  }
};

DTSExtractor::DTSExtractor() : state_(std::make_unique<State>()) {}
DTSExtractor::~DTSExtractor() = default;
DTSExtractor::DTSExtractor(DTSExtractor&&) noexcept = default;
DTSExtractor& DTSExtractor::operator=(DTSExtractor&&) noexcept = default;

DTSExtractor::Result DTSExtractor::Extract(AccessUnitView au, int64_t pts) {
  State& s = *state_;

  // Parameter sets first: the slices of this access unit may need them.
  NalView slice;
  for (NalView nalu : au) {
    if (nalu.empty()) continue;
    switch (TypeOf(nalu)) {
      case NalType::kSPS: {
        auto [sps, err] = ParseSPS(nalu);
        if (err) return {0, base::Error::Wrap("unable to parse SPS", err)};
        auto& slot = s.sps[sps.seq_parameter_set_id];
        if (!slot) slot = std::make_unique<SPS>();
        *slot = sps;
        s.have_sps = true;
        break;
      }
      case NalType::kPPS: {
        // A PPS that cannot be read is left out; a slice that needs it
        // fails below.
        auto [pps, err] = ParsePPS(nalu);
        if (!err) {
          s.pps[pps.pic_parameter_set_id] = pps;
          s.have_pps.set(pps.pic_parameter_set_id);
        }
        break;
      }
      case NalType::kNonIDR:
      case NalType::kIDR:
        if (slice.empty()) slice = nalu;
        break;
      default:
        break;
    }
  }
  if (!s.have_sps) return {0, NoSPS()};
  if (slice.empty()) return {0, base::Error::New("unable to parse slice header: access unit has no slice")};

  auto [pps_id, id_err] = ReadSlicePPSId(slice);
  if (id_err) return {0, base::Error::Wrap("unable to parse slice header", id_err)};
  if (!s.have_pps.test(pps_id)) {
    return {0, base::Error::Format("unable to parse slice header: PPS {} not received", pps_id)};
  }
  const PPS& pps = s.pps[pps_id];
  if (!s.sps[pps.seq_parameter_set_id]) {
    return {0, base::Error::Format("unable to parse slice header: SPS {} not received", pps.seq_parameter_set_id)};
  }
  const SPS& sps = *s.sps[pps.seq_parameter_set_id];
  if (sps.pic_order_cnt_type == 1) return {0, base::Error::New("pic_order_cnt_type 1 is not supported")};

  auto [header, header_err] = ParseSliceHeader(slice, sps, pps);
  if (header_err) return {0, base::Error::Wrap("unable to parse slice header", header_err)};

  // Output order is decoding order with POC type 2 (8.2.1.3). A stream
  // that may code fields (frame_mbs_only_flag 0) gets DTS = PTS as well:
  // its pictures may be single fields, which this estimate does not pair.
  if (sps.pic_order_cnt_type == 2 || !sps.frame_mbs_only_flag) {
    if (s.have_prev && pts < s.prev_dts) {
      return {0, base::Error::Format("DTS {} would be before the previous DTS {}", pts, s.prev_dts)};
    }
    s.ForgetOrder();
    s.have_prev = true;
    s.prev_dts = pts;
    return {pts, {}};
  }

  // PicOrderCnt of a frame, 8.2.1.1: the lsb extended by the wrap count
  // of the previous reference picture, the smaller of the two fields.
  if (header.IdrPicFlag()) {
    s.prev_poc_msb = 0;
    s.prev_poc_lsb = 0;
  }
  const int64_t max_lsb = int64_t{1} << sps.log2_max_pic_order_cnt_lsb;
  const int64_t lsb = header.pic_order_cnt_lsb;
  int64_t msb = s.prev_poc_msb;
  if (lsb < s.prev_poc_lsb && s.prev_poc_lsb - lsb >= max_lsb / 2) {
    msb += max_lsb;
  } else if (lsb > s.prev_poc_lsb && lsb - s.prev_poc_lsb > max_lsb / 2) {
    msb -= max_lsb;
  }
  const int64_t top = msb + lsb;
  const int64_t poc = std::min(top, top + header.delta_pic_order_cnt_bottom);
  if (header.nal_ref_idc != 0) {
    s.prev_poc_msb = msb;
    s.prev_poc_lsb = lsb;
  }
  // A picture presented before one decoded earlier in its period.
  const bool poc_reordered = !header.IdrPicFlag() && s.in_period && poc < s.period_max_poc;
  if (header.IdrPicFlag() || !s.in_period) {
    s.StartPeriod(poc, pts);
  } else {
    s.Arrive(poc, pts);
  }

  if (!s.have_prev) {
    // The first picture: nothing is reordered before it.
    s.waiting_count = 0;
    s.have_prev = true;
    s.prev_dts = pts;
    return {pts, {}};
  }

  if (pts < s.prev_dts) {
    // Presented before what has already been given out. When its POC says
    // it is a reordered picture, the stream reorders deeper than followed
    // so far: follow one more from now on. (A PTS that merely went back
    // teaches nothing.)
    if (poc_reordered) s.reorder = std::min(s.reorder + 1, kMaxReorder);
    return {0, base::Error::Format("DTS {} would be after PTS {}", s.prev_dts, pts)};
  }
  const int reordered = s.CountWaitingAfter(pts);
  int depth = std::max(s.reorder, reordered);
  s.Expire();
  if (s.Pending()) {
    // Pictures still to come presented before those waiting: hold back one
    // more than seen while the count says so.
    int64_t pending = s.PendingPTS();
    int after = s.CountWaitingAfter(pending) + (pts > pending ? 1 : 0);
    if (after > depth) {
      if (depth == kMaxReorder) return {0, base::Error::New("too many reordered frames")};
      ++depth;
    }
  }
  if (s.waiting_count == static_cast<int>(s.waiting.size())) {
    return {0, base::Error::New("too many reordered frames")};  // not reached: depth bounds the buffer
  }
  s.reorder = std::max(s.reorder, reordered);

  s.Insert(pts);
  int64_t dts = s.prev_dts;  // nothing leaves: the output waits
  while (s.waiting_count > depth && s.waiting[0] <= pts) dts = s.PopFirst();
  // Decoding order is strict (a TS demuxer rejects a DTS that repeats, a
  // player makes a zero-length sample of it): while the output waits, or
  // what leaves is not past a DTS already stepped over, the DTS moves one
  // tick on. Only a PTS at the previous DTS leaves no room.
  if (dts <= s.prev_dts) dts = pts > s.prev_dts ? s.prev_dts + 1 : s.prev_dts;
  s.prev_dts = dts;
  return {dts, {}};
}

}  // namespace h264
