#include "platform/rtp/timing.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace rtp {
namespace {

using std::chrono::milliseconds;

const Time kT0{std::chrono::seconds(5000)};

const Bytes kNonIDR = {0x41, 0x9A};
const Bytes kIDR = {0x65, 0x88};
const Bytes kSPS = {0x67, 0x42};
const Bytes kPPS = {0x68, 0xCE};
const Bytes kSEI = {0x06, 0x05};
const Bytes kStapSeiSps = {0x18, 0x00, 0x02, 0x06, 0x05, 0x00, 0x02, 0x67, 0x42};
const Bytes kStapSeiSlice = {0x18, 0x00, 0x02, 0x06, 0x05, 0x00, 0x02, 0x41, 0x9A};
const Bytes kStapCut = {0x18, 0x00, 0x09, 0x67, 0x42};
const Bytes kFuStartIDR = {0x7C, 0x85, 0xAA};
const Bytes kFuMiddleIDR = {0x7C, 0x05, 0xAA};
const Bytes kFuStartSlice = {0x5C, 0x81, 0xAA};

TEST(H264StartsTiming, IdrSpsPpsAloneInAggregatesOrAsFirstFragment) {
  const struct {
    const char* name;
    Bytes payload;
    bool starts;
  } cases[] = {
      {"empty", {}, false},
      {"non-IDR slice", kNonIDR, false},
      {"SEI", kSEI, false},
      {"IDR slice", kIDR, true},
      {"SPS", kSPS, true},
      {"PPS", kPPS, true},
      {"STAP-A with an SPS", kStapSeiSps, true},
      {"STAP-A without", kStapSeiSlice, false},
      {"STAP-A cut short", kStapCut, false},
      {"FU-A start of an IDR slice", kFuStartIDR, true},
      {"FU-A continuation of an IDR slice", kFuMiddleIDR, false},
      {"FU-A start of a non-IDR slice", kFuStartSlice, false},
      {"FU-A without its header", {0x7C}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(H264StartsTiming(c.payload), c.starts) << c.name;
}

struct Step {
  size_t format;  // 0 video (90 kHz, H.264), 1 audio (8 kHz, any packet)
  uint32_t rtp;
  int at_ms;  // arrival after kT0
  Bytes payload;
  std::optional<int64_t> pts;
};

void RunSteps(const char* name, const std::vector<Step>& steps, uint32_t video_rate = 90000) {
  TimeBase base;
  ASSERT_EQ(base.AddFormat(video_rate, TimingStart::kH264), 0u);
  ASSERT_EQ(base.AddFormat(8000, TimingStart::kAnyPacket), 1u);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    Packet p;
    p.timestamp = s.rtp;
    p.payload = s.payload;
    EXPECT_EQ(base.Timestamp(s.format, p, kT0 + milliseconds(s.at_ms)), s.pts) << name << ", step " << i;
  }
}

TEST(TimeBase, VideoTimedFirst) {
  RunSteps("video first", {
                              {0, 1000, 0, kNonIDR, std::nullopt},
                              {0, 1000, 1, kSPS, 0},
                              {0, 1000, 2, kFuStartIDR, 0},  // the latest packet that can start timing
                              {0, 1000, 3, kFuMiddleIDR, 0},
                              {0, 4000, 35, kNonIDR, 3000},
                              // 100 ms after the FU-A start: 800 samples at 8 kHz.
                              {1, 123456, 102, {0xFF}, 800},
                              {1, 123616, 122, {0xFF}, 960},
                              {0, 7000, 68, kNonIDR, 6000},
                          });
}

TEST(TimeBase, AudioTimedFirst) {
  RunSteps("audio first", {
                              {1, 1000, 0, {0xD5}, 0},
                              {1, 1160, 20, {0xD5}, 160},
                              {0, 50, 25, kNonIDR, std::nullopt},
                              // Latest audio packet: 160 samples = 1800 ticks at 90 kHz, plus
                              // 10 ms since it arrived = 900 ticks.
                              {0, 777, 30, kIDR, 2700},
                              {0, 3777, 63, kNonIDR, 5700},
                              {1, 1320, 40, {0xD5}, 320},
                          });
}

TEST(TimeBase, RtpTimestampWrapAndReorderedPictures) {
  RunSteps("wrap", {
                       {0, 0xFFFFF000u, 0, kIDR, 0},
                       {0, 0x00000F00u, 33, kNonIDR, 0x1F00},
                       // A B-frame shows before the previous picture: a negative step.
                       {0, 0x00000F00u - 6000, 66, kNonIDR, 0x1F00 - 6000},
                   });
  // Long runs keep counting past 32 bits.
  TimeBase base;
  base.AddFormat(90000, TimingStart::kAnyPacket);
  Packet p;
  int64_t pts = 0;
  for (int i = 0; i < 5; ++i) {
    pts = *base.Timestamp(0, p, kT0);
    p.timestamp += 0x7FFFFFFF;
  }
  EXPECT_EQ(pts, 4 * int64_t{0x7FFFFFFF});
}

TEST(TimeBase, ClockRateZeroNeverTimes) {
  RunSteps("video rate 0",
           {
               {0, 1000, 0, kIDR, std::nullopt},
               {0, 4000, 33, kSPS, std::nullopt},
               {1, 5, 40, {0xD5}, 0},  // the other format starts the time base instead
               {0, 7000, 66, kIDR, std::nullopt},
           },
           0);
}

TEST(TimeBase, ResetStartsANewTimeBase) {
  TimeBase base;
  base.AddFormat(8000, TimingStart::kAnyPacket);
  Packet p;
  p.timestamp = 100;
  EXPECT_EQ(base.Timestamp(0, p, kT0), 0);
  p.timestamp = 260;
  EXPECT_EQ(base.Timestamp(0, p, kT0), 160);
  base.Reset();
  p.timestamp = 99999;
  EXPECT_EQ(base.Timestamp(0, p, kT0), 0);
  EXPECT_EQ(base.Timestamp(7, p, kT0), std::nullopt);  // no such format
}

TEST(TimeBase, VideoAndAudioLoopsQueryAtTheSameTime) {
  // Run under ThreadSanitizer this shows the query is safe from two loops.
  TimeBase base;
  base.AddFormat(90000, TimingStart::kH264);
  base.AddFormat(8000, TimingStart::kAnyPacket);
  auto loop = [&](size_t format, uint32_t step, Bytes payload, std::vector<int64_t>* out) {
    Packet p;
    p.payload = payload;
    for (int i = 0; i < 20000; ++i) {
      p.timestamp = static_cast<uint32_t>(i) * step;
      if (auto pts = base.Timestamp(format, p, kT0 + milliseconds(i))) out->push_back(*pts);
    }
  };
  std::vector<int64_t> video, audio;
  std::thread a(loop, 0, 3000, kIDR, &video);
  std::thread b(loop, 1, 160, Bytes{0xD5}, &audio);
  a.join();
  b.join();
  ASSERT_EQ(video.size(), 20000u);
  ASSERT_EQ(audio.size(), 20000u);
  for (size_t i = 1; i < video.size(); ++i) ASSERT_EQ(video[i] - video[i - 1], 3000);
  for (size_t i = 1; i < audio.size(); ++i) ASSERT_EQ(audio[i] - audio[i - 1], 160);
  // One of them started at 0.
  EXPECT_TRUE(video[0] == 0 || audio[0] == 0);
}

}  // namespace
}  // namespace rtp
