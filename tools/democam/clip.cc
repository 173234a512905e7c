/*
 * Turns an H.264 elementary stream, its text index and a mu-law file into tables of RTP payloads.
 * LoadClip takes the index one access unit at a time, splits it into NAL units, pads an IDR
 * picture if asked, and appends the packetizer's output to one byte buffer that the payload
 * entries address by offset. The audio is cut into fixed packets afterwards, and the A-law track
 * is a copy of that result with each byte re-coded, so both share offsets and times.
 */
#include "tools/democam/clip.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/g711/expansion.h"
#include "tools/democam/packetizer.h"

namespace democam {
namespace {

constexpr size_t kMaxPayload = 1400;              // RTP packets stay within 1472 bytes
constexpr int64_t kFrameUs = 40000;               // 25 fps
constexpr uint32_t kAudioSamplesPerPacket = 160;  // 20 ms at 8000 Hz
constexpr uint8_t kFillerDataType = 12;           // nal_unit_type of filler data

bool ReadAll(const std::string& path, h264::Bytes* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// The NAL units of an Annex B access unit.
std::vector<h264::NalView> SplitAnnexB(h264::ByteView au) {
  std::vector<h264::NalView> out;
  size_t i = 0, start = std::string::npos;
  while (i + 3 <= au.size()) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if (start != std::string::npos) {
        // Zeros before a start code do not belong to the unit. In 67 42 00 00 00 01 the scan
        // matches at the second zero, so the first one is trimmed here and 67 42 remains.
        size_t end = i;
        while (end > start && au[end - 1] == 0) --end;
        out.push_back(au.subspan(start, end - start));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::string::npos && start < au.size()) out.push_back(au.subspan(start));
  return out;
}

}  // namespace

std::string DefaultClipDir() { return DEMOCAM_CLIP_DIR; }

uint8_t EncodeAlaw(int16_t sample) {
  // A set sign bit is a positive sample. The magnitude's segment is the
  // position of its highest bit above bit 7 (segment 0 and 1 both step by
  // 16), and the step the four bits below that bit.
  const uint8_t sign = sample >= 0 ? 0x80 : 0x00;
  // -32768 has no positive int16_t counterpart: unclipped, a magnitude of 32768 would give segment
  // 7 with step 0 instead of step 15.
  const int magnitude = std::min(32767, sample >= 0 ? sample : -static_cast<int>(sample));
  int segment = 0;
  while (segment < 7 && (magnitude >> (segment + 8)) != 0) ++segment;
  const int step = (magnitude >> (segment == 0 ? 4 : segment + 3)) & 0x0F;
  // For 1000 the loop stops at segment 2, and 1000 >> 5 is 31, so the step is 15: 0x80 | 0x20 |
  // 0x0F is 0xAF, and 0xFA after the inversion.
  return static_cast<uint8_t>((sign | segment << 4 | step) ^ 0x55);
}

uint8_t MulawToAlaw(uint8_t mulaw) { return EncodeAlaw(g711::kMulawTable[mulaw]); }

h264::Bytes FillerNal(size_t size) {
  h264::Bytes b(std::max<size_t>(size, 2), 0xFF);
  b.front() = kFillerDataType;  // nal_ref_idc 0
  b.back() = 0x80;              // rbsp_trailing_bits
  return b;
}

ClipResult LoadClip(const std::string& dir, size_t idr_bytes) {
  ClipResult out;
  h264::Bytes es, ulaw;
  if (!ReadAll(dir + "/clip.h264", &es) || !ReadAll(dir + "/clip.ulaw", &ulaw)) {
    out.err = base::Error::Format("cannot read the clip in {}", dir);
    return out;
  }
  std::ifstream index(dir + "/clip.index");
  if (!index) {
    out.err = base::Error::Format("cannot read {}/clip.index", dir);
    return out;
  }
  Clip& clip = out.clip;
  size_t frames = 0;
  int idrs = 0;
  // Declared outside the loop body's NAL list, which holds only a view of it until the packetizer
  // has copied the bytes.
  h264::Bytes filler;
  uint64_t offset, size;
  int64_t pts, dts;
  while (index >> offset >> size >> pts >> dts) {
    if (offset + size > es.size() || pts < 0 || dts < 0) {
      out.err = base::Error::New("clip.index does not match clip.h264");
      return out;
    }
    auto nalus = SplitAnnexB(h264::ByteView(es).subspan(offset, size));
    bool idr = false;
    size_t bytes = 0;
    for (auto n : nalus) {
      bytes += n.size();
      if (n.empty()) continue;
      // The first parameter sets win; the session description is built from them.
      if (h264::TypeOf(n) == h264::NalType::kSPS && clip.sps.empty()) clip.sps.assign(n.begin(), n.end());
      if (h264::TypeOf(n) == h264::NalType::kPPS && clip.pps.empty()) clip.pps.assign(n.begin(), n.end());
      idr |= h264::TypeOf(n) == h264::NalType::kIDR;
    }
    // frames is still the index of this picture: with the second IDR at frame 50 the result is 49
    // * 40000 = 1960000 us.
    if (idr && ++idrs == 2) clip.first_gop_us = static_cast<int64_t>(frames - 1) * kFrameUs;
    // Filler data may follow the picture's slices in its access unit
    // (ITU-T H.264 section 7.4.1.2.3); decoders skip it.
    if (idr && bytes + 2 <= idr_bytes) {
      filler = FillerNal(idr_bytes - bytes);
      nalus.push_back(filler);
    }
    const size_t first = clip.video.payloads.size();
    for (auto& f : PacketizeAccessUnit(nalus, kMaxPayload)) {
      RtpPayload p;
      p.offset = static_cast<uint32_t>(clip.video.data.size());
      p.size = static_cast<uint32_t>(f.payload.size());
      p.timestamp = static_cast<uint32_t>(pts);
      p.send_us = static_cast<int64_t>(frames) * kFrameUs;  // in decode order, one frame time apart
      p.marker = f.last;
      clip.video.data.insert(clip.video.data.end(), f.payload.begin(), f.payload.end());
      clip.video.payloads.push_back(p);
    }
    if (idr && first < clip.video.payloads.size()) clip.video.payloads[first].key = true;
    ++frames;
  }
  if (idrs < 2) clip.first_gop_us = static_cast<int64_t>(frames == 0 ? 0 : frames - 1) * kFrameUs;
  if (frames == 0 || clip.sps.empty() || clip.pps.empty()) {
    out.err = base::Error::New("the clip holds no access unit with SPS and PPS");
    return out;
  }
  // One frame is 90000 / 25 = 3600 ticks, so 250 frames make 900000 ticks and 10 s.
  clip.video.loop_ticks = static_cast<uint32_t>(frames * 3600);
  clip.video.loop_us = static_cast<int64_t>(frames) * kFrameUs;

  clip.audio.data = std::move(ulaw);
  // A tail shorter than 160 bytes gets no payload. Mu-law has one byte per sample, so the byte
  // offset serves as the timestamp too.
  size_t packets = clip.audio.data.size() / kAudioSamplesPerPacket;
  for (size_t i = 0; i < packets; ++i) {
    RtpPayload p;
    p.offset = static_cast<uint32_t>(i * kAudioSamplesPerPacket);
    p.size = kAudioSamplesPerPacket;
    p.timestamp = static_cast<uint32_t>(i * kAudioSamplesPerPacket);
    p.send_us = static_cast<int64_t>(i) * 20000;
    p.marker = i == 0;
    clip.audio.payloads.push_back(p);
  }
  clip.audio.loop_ticks = static_cast<uint32_t>(packets * kAudioSamplesPerPacket);
  clip.audio.loop_us = static_cast<int64_t>(packets) * 20000;

  clip.alaw = clip.audio;
  for (auto& b : clip.alaw.data) b = MulawToAlaw(b);
  return out;
}

}  // namespace democam
