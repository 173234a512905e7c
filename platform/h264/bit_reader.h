#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/h264/nalu.h"

namespace h264 {

// Reads the syntax elements of an RBSP (emulation prevention already
// removed, see emulation_prevention.h), most significant bit first, with
// the descriptors of ITU-T H.264 7.2: u(n), ue(v) and se(v).
//
// Running past the end, or an Exp-Golomb code too long for 32 bits, puts
// the reader into a failed state: that read and every later one return 0
// and ok() turns false. A parser reads a group of fields and checks ok()
// once, so bad input costs a branch, never undefined behaviour.
class BitReader {
 public:
  explicit BitReader(ByteView rbsp) : data_(rbsp) {}

  // u(n) for 0 <= n <= 32; a larger n fails the reader.
  uint32_t ReadBits(int n);
  // u(1).
  bool ReadFlag() { return ReadBits(1) != 0; }
  // ue(v), 9.1: leadingZeroBits zeros, a one, then leadingZeroBits bits;
  // codeNum = 2^leadingZeroBits - 1 + those bits. More than 31 leading zeros
  // would not fit 32 bits and no syntax element of H.264 needs them.
  uint32_t ReadUE();
  // se(v), 9.1.1: codeNum k maps to (-1)^(k+1) * Ceil(k / 2).
  int32_t ReadSE();
  // Skips n bits.
  void Skip(size_t n);

  // more_rbsp_data() of 7.2: true while there is anything before the
  // rbsp_stop_one_bit, the last bit set to one in the data.
  bool MoreRBSPData() const;

  bool ok() const { return ok_; }
  size_t BitsLeft() const { return data_.size() * 8 - pos_; }
  size_t BitPosition() const { return pos_; }
  bool ByteAligned() const { return pos_ % 8 == 0; }

 private:
  void Fail() {
    ok_ = false;
    pos_ = data_.size() * 8;
  }

  ByteView data_;
  size_t pos_ = 0;  // in bits
  bool ok_ = true;
};

}  // namespace h264
