#pragma once

// Real H.264 streams for tests: ffmpeg encodes a synthetic picture with
// libx264 into MPEG-TS, ffprobe reports each packet's PTS and DTS, and the
// elementary stream is split back into access units.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/h264/nalu.h"

namespace testsupport {

struct ClipOptions {
  int frames = 60;
  int bframes = 0;       // x264 bframes; 0 also makes x264 use pic_order_cnt_type 2
  bool pyramid = false;  // b-pyramid normal (B-frames used as references)
  bool interlaced = false;
  int width = 320;
  int height = 240;
  int fps = 25;
  int gop = 25;                  // an IDR picture every gop frames
  std::string x264_params = {};  // more x264 options, "key=value:key=value"
};

struct ClipAccessUnit {
  // In stream order, without start codes; the access unit delimiter first
  // (the encoder writes one per access unit).
  std::vector<h264::Bytes> nalus;
  int64_t pts = 0;  // 90 kHz, as ffprobe reports them
  int64_t dts = 0;
  bool idr = false;  // holds an IDR slice
};

// Encodes the clip into dir (clip.ts and clip.h264) and returns its access
// units in decoding order. On any failure of ffmpeg or ffprobe it records a
// gtest failure with their output and returns an empty list.
std::vector<ClipAccessUnit> MakeH264Clip(const ClipOptions& options, const std::filesystem::path& dir);

// Splits an Annex B byte stream into NAL units (start codes and trailing
// zero bytes removed).
std::vector<h264::Bytes> SplitAnnexB(const std::string& stream);

}  // namespace testsupport
