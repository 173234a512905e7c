#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/base/error.h"
#include "platform/h264/nalu.h"

namespace mpegts {

// Where a BufferedWriter's full buffers go: a segment file, or memory in
// tests and benchmarks. WriteOut writes all of data or returns an error.
class Output {
 public:
  virtual ~Output() = default;
  virtual base::Error WriteOut(h264::ByteView data) = 0;
};

// A 4096-byte write buffer over an Output: the output receives writes of
// exactly 4096 bytes, and whatever is left at Flush. It keeps the first
// error of its output: once one write out has failed, every later Write
// and every Flush returns that same error and nothing more goes out.
class BufferedWriter {
 public:
  static constexpr size_t kSize = 4096;

  BufferedWriter() = default;
  explicit BufferedWriter(Output* out) : out_(out) {}
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // Starts afresh over out: empty, no error.
  void Reset(Output* out) {
    out_ = out;
    len_ = 0;
    written_out_ = 0;
    err_ = {};
  }

  base::Error Write(h264::ByteView data) {
    if (!err_ && data.size() <= kSize - len_) {
      if (!data.empty()) std::memcpy(buf_.data() + len_, data.data(), data.size());
      len_ += data.size();
      return {};
    }
    return WriteSlow(data);
  }

  // Writes out everything buffered.
  base::Error Flush();

  size_t Buffered() const { return len_; }
  // Bytes taken since Reset: written out, or in the buffer.
  uint64_t Taken() const { return written_out_ + len_; }
  // The kept error; none while every write out has succeeded.
  const base::Error& err() const { return err_; }

 private:
  base::Error WriteSlow(h264::ByteView data);
  base::Error WriteOutBuffer();

  Output* out_ = nullptr;
  size_t len_ = 0;
  uint64_t written_out_ = 0;
  base::Error err_;
  std::array<uint8_t, kSize> buf_;
};

}  // namespace mpegts
