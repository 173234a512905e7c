// Access units of any content through the segment muxer
// (converter::MpegtsMuxer::WriteH264) into one segment file, which is then
// read back as MPEG-TS.
//
// Input: access units with their PTS (fuzz/access_units.h).
//
// Invariants:
//  - the segment is whole transport packets of 188 bytes, each starting
//    with the sync byte 0x47, beginning with the PAT and the PMT, with
//    continuity counters that step by one on every PID;
//  - the video PES packets are exactly the access units the muxer said it
//    wrote, in order: PTS modulo 2^33, a DTS field only when the DTS
//    differs, and as payload the delimiter 09 F0 and then the units, each
//    after a 4-byte start code: the stored SPS and PPS in front of an IDR
//    picture, the units of the access unit but delimiters, parameter sets
//    and empty ones, unchanged;
//  - nothing is written before the first IDR picture with both parameter
//    sets known, nor for an access unit without a slice;
//  - the PTS written is the access unit's moved by the muxer's offset for
//    the camera's clock jumps, and the DTS never goes back nor passes it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/access_units.h"
#include "fuzz/check.h"
#include "fuzz/reader.h"
#include "fuzz/temp_dir.h"
#include "pkg/converter/mpegts_muxer.h"
#include "platform/base/log.h"
#include "platform/sdp/formats.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kPacketSize = 188;
constexpr uint64_t kMask33 = (uint64_t{1} << 33) - 1;

// One segment file per process, truncated by every Initialize.
const std::string& SegmentPath() {
  static const kvfuzz::TempDir dir("kv-fuzz-muxer");
  static const std::string path = dir.path() + "/segment.ts";
  return path;
}

struct Pes {
  uint64_t pts = 0;
  bool has_dts = false;
  uint64_t dts = 0;
  Bytes payload;
};

uint64_t ReadTimestamp(const uint8_t* p) {
  return (uint64_t{p[0]} >> 1 & 0x07) << 30 | uint64_t{p[1]} << 22 | (uint64_t{p[2]} >> 1) << 15 | uint64_t{p[3]} << 7 |
         p[4] >> 1;
}

// The transport packets of a segment, checked, and the PES packets of its
// video stream.
std::vector<Pes> Demux(const Bytes& ts) {
  KV_FUZZ_CHECK_MSG(ts.size() % kPacketSize == 0, "segment of " + std::to_string(ts.size()) + " bytes");
  std::map<int, int> continuity;
  std::vector<Bytes> pes_bytes;
  int video_pid = -1;
  for (size_t at = 0; at < ts.size(); at += kPacketSize) {
    const uint8_t* p = ts.data() + at;
    KV_FUZZ_CHECK_MSG(p[0] == 0x47, "no sync byte at " + std::to_string(at));
    const bool start = (p[1] & 0x40) != 0;
    const int pid = (p[1] & 0x1F) << 8 | p[2];
    const int control = p[3] >> 4 & 0x03;
    const int counter = p[3] & 0x0F;
    if (at == 0) KV_FUZZ_CHECK_MSG(pid == 0, "segment does not begin with the PAT");
    KV_FUZZ_CHECK(control != 0);
    size_t offset = 4;
    if (control & 0x02) {
      offset += 1 + size_t{p[4]};
      KV_FUZZ_CHECK(offset <= kPacketSize);
    }
    if (control & 0x01) {
      if (auto it = continuity.find(pid); it != continuity.end()) {
        KV_FUZZ_CHECK_MSG(counter == (it->second + 1) % 16, "continuity counter skips on PID " + std::to_string(pid));
      }
      continuity[pid] = counter;
    }
    if (pid == 0 || pid == 0x1FFF || !(control & 0x01)) continue;
    const uint8_t* payload = p + offset;
    const size_t size = kPacketSize - offset;
    if (start && size >= 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1 && payload[3] == 0xE0) {
      if (video_pid < 0) video_pid = pid;
      KV_FUZZ_CHECK(pid == video_pid);
      pes_bytes.emplace_back();
    }
    if (pid != video_pid) continue;  // the PMT
    KV_FUZZ_CHECK_MSG(!pes_bytes.empty(), "video payload before its PES header");
    pes_bytes.back().insert(pes_bytes.back().end(), payload, payload + size);
  }

  std::vector<Pes> out;
  for (const Bytes& b : pes_bytes) {
    KV_FUZZ_CHECK(b.size() >= 14);
    const size_t length = size_t{b[4]} << 8 | b[5];
    if (length != 0) KV_FUZZ_CHECK(length == b.size() - 6);
    KV_FUZZ_CHECK((b[6] & 0xC0) == 0x80);
    const int flags = b[7] >> 6;
    const size_t header = b[8];
    Pes pes;
    KV_FUZZ_CHECK(flags == 2 || flags == 3);
    KV_FUZZ_CHECK(header == (flags == 2 ? 5u : 10u));
    pes.pts = ReadTimestamp(&b[9]);
    pes.has_dts = flags == 3;
    if (pes.has_dts) {
      pes.dts = ReadTimestamp(&b[14]);
      KV_FUZZ_CHECK(pes.dts != pes.pts);
    }
    pes.payload.assign(b.begin() + 9 + static_cast<std::ptrdiff_t>(header), b.end());
    out.push_back(std::move(pes));
  }
  return out;
}

// What the muxer writes for an access unit: the delimiter, then the units
// with 4-byte start codes.
Bytes Expected(const std::vector<h264::NalView>& units) {
  Bytes out = {0, 0, 0, 1, 0x09, 0xF0};
  for (h264::NalView u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace

// The muxer logs when the timestamps step back; a fuzzer's input does that
// all the time, and the lines would only bury the fuzzer's own output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::SetLogSinkForTesting([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::Reader in(std::span<const uint8_t>(data, size));
  const auto aus = kvfuzz::ReadAccessUnits(in);

  sdp::H264Format format;
  converter::MpegtsMuxer muxer;
  muxer.H264Format = &format;
  muxer.FileName = SegmentPath();
  KV_FUZZ_CHECK(!muxer.Initialize());

  // The muxer's rules, followed alongside: the access units it must write.
  struct Written {
    uint64_t pts;
    Bytes payload;
  };
  std::vector<Written> expected;
  Bytes sps, pps;
  bool started = false;
  for (const auto& au : aus) {
    std::vector<h264::NalView> kept;
    bool idr = false, slice = false;
    for (h264::NalView u : au.views) {
      if (u.empty()) continue;
      switch (h264::TypeOf(u)) {
        case h264::NalType::kSPS:
          sps.assign(u.begin(), u.end());
          continue;
        case h264::NalType::kPPS:
          pps.assign(u.begin(), u.end());
          continue;
        case h264::NalType::kAccessUnitDelimiter:
          continue;
        case h264::NalType::kIDR:
          idr = true;
          slice = true;
          break;
        case h264::NalType::kNonIDR:
          slice = true;
          break;
        default:
          break;
      }
      kept.push_back(u);
    }
    const base::Error err = muxer.WriteH264(au.views, au.pts);
    // The parameter sets are stored whatever becomes of the access unit.
    KV_FUZZ_CHECK(format.sps == sps && format.pps == pps);
    if (idr && !sps.empty() && !pps.empty()) started = true;
    if (err || !slice || !started) continue;
    if (idr) kept.insert(kept.begin(), {h264::NalView(sps), h264::NalView(pps)});
    // Moved by what the camera's clock jumps asked for.
    const uint64_t written_pts = static_cast<uint64_t>(au.pts) + static_cast<uint64_t>(muxer.pts_offset());
    expected.push_back({written_pts & kMask33, Expected(kept)});
  }
  KV_FUZZ_CHECK(!muxer.FlushAndClose());

  std::ifstream file(SegmentPath(), std::ios::binary);
  const Bytes ts((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::vector<Pes> pes = Demux(ts);
  KV_FUZZ_CHECK_MSG(pes.size() == expected.size(), std::to_string(pes.size()) + " access units in the segment, " +
                                                       std::to_string(expected.size()) + " written");
  for (size_t i = 0; i < pes.size(); ++i) {
    KV_FUZZ_CHECK_MSG(pes[i].pts == expected[i].pts, "PTS of access unit " + std::to_string(i));
    KV_FUZZ_CHECK_MSG(pes[i].payload == expected[i].payload, "payload of access unit " + std::to_string(i));
    // The DTS never goes back within the segment, whatever the camera's
    // clock does, and never passes the PTS: on the 33-bit clock, a step
    // of less than half its range.
    const uint64_t dts = pes[i].has_dts ? pes[i].dts : pes[i].pts;
    KV_FUZZ_CHECK_MSG(((pes[i].pts - dts) & kMask33) < (kMask33 >> 1), "DTS after PTS at " + std::to_string(i));
    if (i > 0) {
      const uint64_t before = pes[i - 1].has_dts ? pes[i - 1].dts : pes[i - 1].pts;
      KV_FUZZ_CHECK_MSG(((dts - before) & kMask33) < (kMask33 >> 1), "DTS went back at " + std::to_string(i));
    }
  }
  if (expected.empty()) KV_FUZZ_CHECK_MSG(ts.empty(), "a segment without access units is not empty");
  return 0;
}
