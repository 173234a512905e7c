#pragma once

// Cut points derived from the input itself, so that a finding replays
// from its saved input alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kvfuzz {

// FNV-1a of the input: the seed of the cuts.
inline uint64_t Hash(std::span<const uint8_t> data) {
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : data) h = (h ^ b) * 1099511628211ull;
  return h;
}

// A small deterministic generator (xorshift64*).
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed | 1) {}
  uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 2685821657736338717ull;
  }
  // A number in [0, n), n > 0.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_;
};

// Lengths of the pieces that cut size bytes: mostly short pieces (one byte
// at a time finds the resumption bugs), sometimes long ones.
inline std::vector<size_t> Pieces(size_t size, Random& random) {
  std::vector<size_t> out;
  while (size > 0) {
    size_t n;
    switch (random.Below(4)) {
      case 0:
        n = 1;
        break;
      case 1:
        n = 1 + random.Below(8);
        break;
      case 2:
        n = 1 + random.Below(64);
        break;
      default:
        n = 1 + random.Below(size);
        break;
    }
    n = std::min(n, size);
    out.push_back(n);
    size -= n;
  }
  return out;
}

}  // namespace kvfuzz
