#pragma once

#include <cstddef>
#include <vector>

#include "platform/base/error.h"
#include "platform/mpegts/buffered_writer.h"

namespace tstest {

// An Output that keeps what it is given and can be told to fail from its
// nth write out on (counting from 0).
class MemoryOutput final : public mpegts::Output {
 public:
  base::Error WriteOut(h264::ByteView data) override {
    ++calls;
    if (fail_from >= 0 && static_cast<int>(sizes.size()) >= fail_from) return failure;
    data_.insert(data_.end(), data.begin(), data.end());
    sizes.push_back(data.size());
    return {};
  }
  const std::vector<uint8_t>& data() const { return data_; }

  std::vector<size_t> sizes;  // size of every successful write out
  int calls = 0;
  int fail_from = -1;
  base::Error failure = base::Error::New("write /seg.ts: no space left on device");

 private:
  std::vector<uint8_t> data_;
};

}  // namespace tstest
