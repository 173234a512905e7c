#pragma once

// Reads the fields of a structured fuzz input. Past the end every read
// gives zeros or empty bytes, so that any input is a valid one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kvfuzz {

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  bool empty() const { return data_.empty(); }
  size_t size() const { return data_.size(); }

  uint8_t Byte() {
    if (data_.empty()) return 0;
    const uint8_t b = data_[0];
    data_ = data_.subspan(1);
    return b;
  }
  // Big-endian.
  uint16_t U16() {
    const uint8_t high = Byte();
    return static_cast<uint16_t>(high << 8 | Byte());
  }
  uint32_t U32() {
    const uint16_t high = U16();
    return uint32_t{high} << 16 | U16();
  }
  // Up to n bytes, fewer at the end of the input.
  std::span<const uint8_t> Take(size_t n) {
    n = std::min(n, data_.size());
    const auto out = data_.first(n);
    data_ = data_.subspan(n);
    return out;
  }

 private:
  std::span<const uint8_t> data_;
};

}  // namespace kvfuzz
