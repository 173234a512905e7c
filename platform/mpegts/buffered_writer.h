#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/base/error.h"
#include "platform/h264/nalu.h"

namespace mpegts {

// Where a BufferedWriter's full buffers go: a segment file, or memory in
// tests and benchmarks. WriteOut writes all of data or returns an error.
class Output {
 public:
  virtual ~Output() = default;
  virtual base::Error WriteOut(h264::ByteView data) = 0;
  // Writes out the first len bytes of block, the writer's own buffer. An
  // output that keeps the bytes for later may take the block itself and
  // leave another of the same size in its place, sparing a copy; by
  // default they are written out from where they are.
  virtual base::Error WriteOutBlock(std::vector<uint8_t>& block, size_t len) {
    return WriteOut(h264::ByteView(block.data(), len));
  }
};

// A write buffer over an Output, 4096 bytes unless given another size: the
// output receives writes of exactly the buffer's size, and whatever is
// left at Flush (through WriteOutBlock, so the output may swap the buffer
// for another of the same size). It keeps the first error of its output: once one write
// out has failed, every later Write and every Flush returns that same
// error and nothing more goes out.
class BufferedWriter {
 public:
  static constexpr size_t kSize = 4096;

  BufferedWriter() : BufferedWriter(nullptr) {}
  explicit BufferedWriter(Output* out, size_t size = kSize) : out_(out), buf_(size) {}
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // Starts afresh over out: empty, no error, the same size.
  void Reset(Output* out) {
    out_ = out;
    len_ = 0;
    written_out_ = 0;
    err_ = {};
  }

  base::Error Write(h264::ByteView data) {
    if (!err_ && data.size() <= buf_.size() - len_) {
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
  size_t size() const { return buf_.size(); }
  // The kept error; none while every write out has succeeded.
  const base::Error& err() const { return err_; }

 private:
  base::Error WriteSlow(h264::ByteView data);
  base::Error WriteOutBuffer();

  Output* out_ = nullptr;
  size_t len_ = 0;
  uint64_t written_out_ = 0;
  base::Error err_;
  std::vector<uint8_t> buf_;
};

}  // namespace mpegts
