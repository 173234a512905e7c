// Cameras whose stream itself is unusual, served by democam from clips
// made at test time: a resolution change in the middle of the stream, and
// a stream that never holds an IDR picture.

#include <signal.h>

#include <regex>
#include <set>
#include <thread>

#include "tests/faults/faults.h"
#include "tests/support/h264/clip.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using testsupport::ClipAccessUnit;
using testsupport::ClipOptions;

constexpr int64_t kFrameTicks = 3600;  // 25 fps in 90 kHz

// Writes a clip directory democam serves (--clips=DIR): clip.h264 with
// the access units back to back, clip.index with "offset size pts dts"
// per access unit, times in 90 kHz from the first DTS, and clip.ulaw
// (silence; the tests leave audio out).
void WriteDemocamClip(const fs::path& dir, const std::vector<ClipAccessUnit>& units) {
  fs::create_directories(dir);
  std::string es, index;
  const int64_t dts0 = units.empty() ? 0 : units[0].dts;
  for (const auto& au : units) {
    size_t offset = es.size();
    for (const auto& nal : au.nalus) {
      es.append("\0\0\0\1", 4);
      es.append(nal.begin(), nal.end());
    }
    index += std::to_string(offset) + " " + std::to_string(es.size() - offset) + " " + std::to_string(au.pts - dts0) +
             " " + std::to_string(au.dts - dts0) + "\n";
  }
  testsupport::WriteFile(dir / "clip.h264", es);
  testsupport::WriteFile(dir / "clip.index", index);
  testsupport::WriteFile(dir / "clip.ulaw", std::string(80000, '\xFF'));
}

// Times from 0, in decoding order, one frame apart from the end of what
// came before.
void AppendRetimed(std::vector<ClipAccessUnit>* out, std::vector<ClipAccessUnit> units) {
  if (units.empty()) return;
  const int64_t base = out->empty() ? 0 : out->back().dts + kFrameTicks;
  const int64_t dts0 = units[0].dts;
  for (auto& au : units) {
    au.pts = au.pts - dts0 + base;
    au.dts = au.dts - dts0 + base;
    out->push_back(std::move(au));
  }
}

int NalType(const h264::Bytes& nal) { return nal.empty() ? -1 : nal[0] & 0x1F; }

// "width,height" of each decoded picture.
std::multiset<std::string> FrameSizes(const std::vector<fs::path>& segments) {
  std::string input = "concat:";
  for (size_t i = 0; i < segments.size(); ++i) input += (i ? "|" : "") + segments[i].string();
  auto r = testsupport::Run("ffprobe -v error -select_streams v:0 -show_entries frame=width,height -of csv=p=0 " +
                            testsupport::ShellQuote(input));
  std::multiset<std::string> sizes;
  for (std::string line : testsupport::Lines(r.output)) {
    // Frames with side data get an empty column for it.
    while (!line.empty() && line.back() == ',') line.pop_back();
    if (!line.empty()) sizes.insert(line);
  }
  return sizes;
}

TEST(CameraStream, ResolutionChangeInTheMiddleDecodesInBothSizes) {
  testsupport::TempDir tmp;
  // Two encodes joined: 2 s of 320x240, then 2 s of 480x272 with SPS and
  // PPS of their own (the same ids), then the loop starts over.
  ClipOptions small;
  small.frames = 50;
  ClipOptions large = small;
  large.width = 480;
  large.height = 272;
  fs::create_directories(tmp.path() / "small");
  fs::create_directories(tmp.path() / "large");
  auto first = testsupport::MakeH264Clip(small, tmp.path() / "small");
  auto second = testsupport::MakeH264Clip(large, tmp.path() / "large");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  std::vector<ClipAccessUnit> joined;
  AppendRetimed(&joined, first);
  AppendRetimed(&joined, second);
  WriteDemocamClip(tmp.path() / "clip", joined);

  auto camera = e2e::Camera::Democam({"--no-audio", "--clips=" + (tmp.path() / "clip").string()});
  e2e::WriteCameraList(tmp.path(), e2e::CameraListYAML({{"gate", camera->Url()}}));
  e2e::Recorder rec(tmp.path());
  ASSERT_TRUE(rec.WaitForLines({"^Start recording$"}, 15s));
  auto segments = e2e::WaitForSegments(tmp.path(), camera->Id(), 1, 5s);
  ASSERT_EQ(segments.size(), 1u);
  // Read while it grows, up to its last full block: until a second of
  // each size is in, and the change back at the start of the next loop.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto sizes = FrameSizes(segments);
    if (sizes.count("320,240") >= 75 && sizes.count("480,272") >= 25) break;
    std::this_thread::sleep_for(500ms);
  }
  rec.Signal(SIGTERM);
  ASSERT_EQ(rec.Wait(10s), 128 + SIGTERM) << rec.Stderr();

  EXPECT_TRUE(e2e::StartsWithPatPmtIdr(segments[0]));
  ExpectCleanSegments(segments);
  auto sizes = FrameSizes(segments);
  EXPECT_GE(sizes.count("320,240"), 75u);
  EXPECT_GE(sizes.count("480,272"), 25u);
  std::set<std::string> distinct(sizes.begin(), sizes.end());
  EXPECT_EQ(distinct, (std::set<std::string>{"320,240", "480,272"}));
}

TEST(CameraStream, NoIdrPictureEverWritesNothing) {
  testsupport::TempDir tmp;
  ClipOptions options;
  options.frames = 100;
  options.gop = 250;  // one IDR picture, the first, which is taken out
  fs::create_directories(tmp.path() / "enc");
  auto units = testsupport::MakeH264Clip(options, tmp.path() / "enc");
  ASSERT_GT(units.size(), 2u);
  // The clip reader wants an SPS and a PPS somewhere: they come last, as
  // an access unit of their own, so the first 4 s of every loop carry no
  // unit that can start the timing.
  h264::Bytes sps, pps;
  std::vector<ClipAccessUnit> no_idr;
  for (auto& au : units) {
    ClipAccessUnit kept = au;
    kept.nalus.clear();
    for (auto& nal : au.nalus) {
      if (NalType(nal) == 7) sps = nal;
      if (NalType(nal) == 8) pps = nal;
      if (NalType(nal) != 5 && NalType(nal) != 7 && NalType(nal) != 8) kept.nalus.push_back(nal);
    }
    if (!au.idr) no_idr.push_back(std::move(kept));
  }
  ASSERT_FALSE(sps.empty());
  ASSERT_FALSE(pps.empty());
  ClipAccessUnit params;
  params.nalus = {h264::Bytes{0x09, 0xF0}, sps, pps};
  params.pts = params.dts = no_idr.back().dts + kFrameTicks;
  no_idr.push_back(params);
  std::vector<ClipAccessUnit> clip;
  AppendRetimed(&clip, no_idr);
  WriteDemocamClip(tmp.path() / "clip", clip);

  auto camera = e2e::Camera::Democam({"--no-audio", "--clips=" + (tmp.path() / "clip").string()});
  e2e::WriteCameraList(tmp.path(), e2e::CameraListYAML({{"gate", camera->Url()}}));
  e2e::Recorder rec(tmp.path());
  ASSERT_TRUE(rec.WaitForLines(
      {"^Start recording$", "^waiting for timestamp$", "^waiting for timestamp \\(\\d+ more in the last second\\)$"},
      15s));
  // Past the parameter sets at the end of the loop, into the next one.
  std::this_thread::sleep_for(6s);
  ASSERT_FALSE(rec.Wait(0s).has_value()) << rec.Stderr();
  rec.Signal(SIGTERM);
  ASSERT_EQ(rec.Wait(10s), 128 + SIGTERM) << rec.Stderr();
  EXPECT_EQ(rec.PanicText(), "");
  // Every packet of the first loop dropped, each counted: a line a second,
  // with the number left out since the one before.
  const auto lines = rec.MessagesWith("waiting for timestamp");
  size_t packets = 0;
  const std::regex counted(R"(^waiting for timestamp(?: \((\d+) more in the last second\))?$)");
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, counted)) << line;
    packets += 1 + (m[1].matched ? std::stoul(m[1].str()) : 0);
  }
  EXPECT_GT(packets, 50u);
  EXPECT_LT(lines.size(), 12u);
  auto segments = e2e::Segments(tmp.path(), camera->Id());
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(fs::file_size(segments[0]), 0u);
}

}  // namespace
}  // namespace faults
