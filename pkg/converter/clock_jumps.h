#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace converter {

// Follows the camera's clock for the segment muxer. A camera that restarts
// its encoder, or sets its clock, may step its RTP timestamps back, or far
// forward, under the same SSRC. Written as they come, the pictures after
// the step would go back (or leap) inside the segment, PTS, DTS and PCR
// alike, which players take for a broken stream.
//
// Instead, once the clock has jumped, access units are dropped up to the
// next IDR picture (those before it may refer to pictures from before the
// jump), and from that IDR on the output runs on from where it was: the
// IDR is presented one frame after the latest picture written, and every
// access unit after it is moved by the same amount. So within a segment,
// and across segments, DTS and PCR never go back and the PTS never falls
// behind what was shown. A jump is:
//  - back: a PTS more than one frame before the last DTS written, where no
//    picture of a sound stream can be;
//  - forward: a PTS more than kMaxForward after the latest PTS written (a
//    camera silent that long has ended its session already).
// One line tells of each jump, at the IDR, with the number of access units
// dropped for it. Nothing here does I/O.
class ClockJumps {
 public:
  static constexpr int64_t kMaxForward = 10 * 90000;  // 90 kHz
  // A frame until the stream shows its own: 25 per second.
  static constexpr int64_t kDefaultFrame = 3600;

  enum class Action {
    kWrite,    // write at pts
    kDrop,     // waiting for an IDR after a jump
    kRestart,  // an IDR after a jump: write at pts with a fresh DTS estimator, then Restart
  };
  struct Decision {
    Action action = Action::kWrite;
    int64_t pts = 0;  // the output PTS
  };

  // The output PTS for an access unit the camera presents at pts (90 kHz,
  // the session's time base), and what to do with it.
  Decision Map(int64_t pts, bool idr);
  // The IDR of a kRestart decision was taken: the output runs on from it.
  // Returns the line that tells of the jump.
  std::string Restart(const Decision& decision, int64_t pts);
  // An access unit of a decision was not written after all (the estimator
  // refused it): counted with the jump pending, if any.
  void Refused();
  // An access unit was written at output pts and dts.
  void Written(int64_t pts, int64_t dts);

  // What is added to the camera's PTS for the output.
  int64_t offset() const { return offset_; }

 private:
  int64_t offset_ = 0;
  std::optional<int64_t> last_dts_;
  int64_t max_pts_ = 0;  // the latest PTS written
  int64_t frame_ = kDefaultFrame;
  std::optional<int64_t> jump_;  // pending: the first PTS after it less max_pts_
  uint64_t dropped_ = 0;
};

}  // namespace converter
