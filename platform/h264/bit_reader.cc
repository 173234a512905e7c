/*
 * Walks a bit position through a byte view, with the Exp-Golomb and flag reads built on ReadBits.
 * A failure moves the position to the end and sticks, so later reads return 0.
 */
#include "platform/h264/bit_reader.h"

namespace h264 {

uint32_t BitReader::ReadBits(int n) {
  if (!ok_ || n < 0 || n > 32 || static_cast<size_t>(n) > BitsLeft()) {
    Fail();
    return 0;
  }
  uint64_t value = 0;
  while (n > 0) {
    size_t byte = pos_ / 8;
    int offset = static_cast<int>(pos_ % 8);
    int take = 8 - offset < n ? 8 - offset : n;
    // Takes what this byte still holds: at offset 6 with n = 5, first its low 2 bits, then the top
    // 3 of the next.
    uint32_t bits = (data_[byte] >> (8 - offset - take)) & ((1u << take) - 1);
    value = (value << take) | bits;
    pos_ += take;
    n -= take;
  }
  return static_cast<uint32_t>(value);
}

uint32_t BitReader::ReadUE() {
  int leading_zeros = 0;
  while (ok_ && ReadBits(1) == 0) {
    if (!ok_) break;
    if (++leading_zeros > 31) {
      Fail();
      return 0;
    }
  }
  if (!ok_) return 0;
  if (leading_zeros == 0) return 0;
  uint32_t suffix = ReadBits(leading_zeros);
  if (!ok_) return 0;
  // Bits 00101 have two leading zeros and suffix 01, giving 4 - 1 + 1 = 4.
  return static_cast<uint32_t>((uint64_t{1} << leading_zeros) - 1 + suffix);
}

int32_t BitReader::ReadSE() {
  // Codes 1, 2, 3, 4 become 1, -1, 2, -2.
  uint32_t k = ReadUE();
  // k <= 2^32 - 2, so both halves fit an int32.
  if (k % 2 == 1) return static_cast<int32_t>((static_cast<uint64_t>(k) + 1) / 2);
  return -static_cast<int32_t>(k / 2);
}

void BitReader::Skip(size_t n) {
  if (!ok_ || n > BitsLeft()) {
    Fail();
    return;
  }
  pos_ += n;
}

bool BitReader::MoreRBSPData() const {
  if (!ok_) return false;
  // Find the last bit set to one: the rbsp_stop_one_bit.
  size_t end = data_.size();
  while (end > 0 && data_[end - 1] == 0) --end;
  if (end == 0) return false;
  uint8_t last = data_[end - 1];
  int trailing = 0;
  while ((last & (1u << trailing)) == 0) ++trailing;
  size_t stop_bit = end * 8 - 1 - static_cast<size_t>(trailing);
  return pos_ < stop_bit;
}

}  // namespace h264
