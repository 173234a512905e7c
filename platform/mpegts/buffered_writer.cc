/*
 * Handles what does not fit the buffer, and keeps the first output error for later calls.
 */
#include "platform/mpegts/buffered_writer.h"

namespace mpegts {

base::Error BufferedWriter::WriteOutBuffer() {
  if (out_ == nullptr) {
    err_ = base::Error::New("buffered writer has no output");
    return err_;
  }
  if (auto err = out_->WriteOutBlock(buf_, len_); err) {
    err_ = err;
    return err_;
  }
  written_out_ += len_;
  len_ = 0;
  return {};
}

base::Error BufferedWriter::WriteSlow(h264::ByteView data) {
  if (err_) return err_;
  // Data that exactly fits stays buffered. With 4000 of 4096 bytes held, writing 200 sends out a
  // full buffer and leaves 104.
  while (data.size() > buf_.size() - len_) {
    size_t n = buf_.size() - len_;
    std::memcpy(buf_.data() + len_, data.data(), n);
    len_ = buf_.size();
    data = data.subspan(n);
    if (auto err = WriteOutBuffer(); err) return err;
  }
  return Write(data);
}

base::Error BufferedWriter::Flush() {
  if (err_) return err_;
  if (len_ == 0) return {};
  return WriteOutBuffer();
}

}  // namespace mpegts
