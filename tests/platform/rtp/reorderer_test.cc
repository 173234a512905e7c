#include "platform/rtp/reorderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace rtp {
namespace {

using std::chrono::milliseconds;

// Packets whose payload carries their own sequence number, so that a test
// sees that a held packet comes out with its own bytes.
struct Input {
  std::vector<uint16_t> seqs;
  std::vector<Bytes> payloads;
  explicit Input(std::vector<uint16_t> s) : seqs(std::move(s)) {
    for (uint16_t seq : seqs) payloads.push_back({static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0xAB});
  }
};

struct Output {
  std::vector<uint16_t> seqs;
  uint32_t lost = 0;
  std::vector<uint32_t> lines;  // each non-zero lost count: one log line
  int dropped = 0;
  int resyncs = 0;
};

std::vector<uint16_t> Range(uint16_t first, int count) {
  std::vector<uint16_t> out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<uint16_t>(first + i));
  return out;
}

std::vector<uint16_t> Join(std::initializer_list<std::vector<uint16_t>> parts) {
  std::vector<uint16_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Output RunReorderer(const std::vector<uint16_t>& seqs, std::optional<uint16_t> named_first = std::nullopt) {
  Input in(seqs);
  Reorderer reorderer;
  if (named_first) reorderer.ExpectFirst(*named_first);
  Output out;
  for (size_t i = 0; i < seqs.size(); ++i) {
    Packet p;
    p.sequence_number = seqs[i];
    p.timestamp = seqs[i] * 10u;
    p.payload = in.payloads[i];
    auto r = reorderer.Push(p, Time{milliseconds(1000 + i)}, [&](const Packet& q, Time t) {
      // Each packet keeps its own bytes, time stamp and arrival time.
      EXPECT_EQ(q.payload.size(), 3u);
      EXPECT_EQ(q.payload[0] << 8 | q.payload[1], q.sequence_number);
      EXPECT_EQ(q.timestamp, q.sequence_number * 10u);
      size_t pushed_at = 0;
      while (pushed_at < seqs.size() && seqs[pushed_at] != q.sequence_number) ++pushed_at;
      EXPECT_EQ(t, Time{milliseconds(1000 + pushed_at)});
      out.seqs.push_back(q.sequence_number);
    });
    out.lost += r.lost;
    if (r.lost > 0) out.lines.push_back(r.lost);
    out.dropped += r.dropped;
    out.resyncs += r.resynced;
  }
  return out;
}

TEST(Reorderer, Sequences) {
  const struct {
    const char* name;
    std::vector<uint16_t> in;
    std::vector<uint16_t> out;
    uint32_t lost;
    int dropped;
    int resyncs;
  } cases[] = {
      {"in order", {10, 11, 12, 13}, {10, 11, 12, 13}, 0, 0, 0},
      {"swapped", {10, 12, 11, 13}, {10, 11, 12, 13}, 0, 0, 0},
      {"gap filled late", {10, 12, 13, 14, 11, 15}, {10, 11, 12, 13, 14, 15}, 0, 0, 0},
      {"duplicate in order", {10, 11, 11, 12}, {10, 11, 12}, 0, 1, 0},
      {"duplicate of a held packet", {10, 12, 12, 11}, {10, 11, 12}, 0, 1, 0},
      {"wrap at 65535", {65534, 0, 65535, 1}, {65534, 65535, 0, 1}, 0, 0, 0},
      // 11 never comes: 63 packets wait behind it, the 64th gives it up.
      {"gap never filled", Join({{10}, Range(12, 64)}), Join({{10}, Range(12, 64)}), 1, 0, 0},
      {"gap still waited for", Join({{10}, Range(12, 63)}), {10}, 0, 0, 0},
      // Given up, 11 is 65 places behind when it comes: a stray, never handed on.
      {"late after given up", Join({{10}, Range(12, 64), {11}, {76}}), Join({{10}, Range(12, 65)}), 1, 0, 0},
      // 99 ahead of 11: 11 to 46 are given up but for the two held, which come
      // out; 110 waits at the window's last place. The 26 given up after 20
      // are told with the packet that ends their gap, which has not come.
      {"big gap within the window's reach", {10, 12, 20, 110}, {10, 12, 20}, 8, 0, 0},
      {"gap far beyond the window", {10, 11, 13, 1011}, {10, 11, 13}, 935, 0, 0},
      {"restarted sequence", {10, 11, 12, 40000, 40001, 40002}, {10, 11, 12, 40000, 40001, 40002}, 0, 0, 1},
      {"restart flushes the held packets", {10, 12, 40000, 40001}, {10, 12, 40000, 40001}, 0, 0, 1},
      {"backwards restart", {5000, 5001, 100, 101, 102}, {5000, 5001, 100, 101, 102}, 0, 0, 1},
      {"lone stray packet", {10, 11, 40000, 12, 13}, {10, 11, 12, 13}, 0, 0, 0},
      {"far-back stray packet", {5000, 5001, 100, 5002}, {5000, 5001, 5002}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const Output out = RunReorderer(c.in);
    EXPECT_EQ(out.seqs, c.out) << c.name;
    EXPECT_EQ(out.lost, c.lost) << c.name;
    EXPECT_EQ(out.dropped, c.dropped) << c.name;
    EXPECT_EQ(out.resyncs, c.resyncs) << c.name;
  }
}

// Each gap is told once, with all its packets, when the packet after it
// goes on: not a line of one for every packet the window moves by.
TEST(Reorderer, OneLinePerGap) {
  const struct {
    const char* name;
    std::vector<uint16_t> in;
    std::vector<uint32_t> lines;
  } cases[] = {
      {"one", Join({{10}, Range(12, 70)}), {1}},
      {"three", Join({{10}, Range(14, 70)}), {3}},
      {"three, then two", Join({{10}, Range(14, 20), Range(36, 100)}), {3, 2}},
      {"two gaps of two", Join({{10}, Range(13, 10), Range(25, 70)}), {2, 2}},
      {"sixty", Join({{10}, Range(71, 70)}), {60}},
      // All but the last window's worth given up at once; the rest wait.
      {"beyond the window", Join({{10}, Range(200, 10)}), {126}},
      {"beyond the window, then its end", Join({{10}, Range(200, 70)}), {126, 63}},
      {"over the wrap", Join({Range(65530, 3), Range(2, 70)}), {5}},
  };
  for (const auto& c : cases) {
    const Output out = RunReorderer(c.in);
    EXPECT_EQ(out.lines, c.lines) << c.name;
  }
}

// The first packets: nothing in front of the first one received is lost;
// the number the camera named for its first packet (RTP-Info) lets the
// window wait for packets that the first one received overtook.
TEST(Reorderer, FirstPackets) {
  const struct {
    const char* name;
    std::optional<uint16_t> named;
    std::vector<uint16_t> in;
    std::vector<uint16_t> out;
    std::vector<uint32_t> lines;
    int dropped;
  } cases[] = {
      {"none named", std::nullopt, Range(105, 70), Range(105, 70), {}, 0},
      // Without a name the first packet starts the sequence: one sent
      // before it but overtaken on the way comes too late.
      {"none named, the first overtaken", std::nullopt, Join({{101, 100}, Range(102, 5)}), Range(101, 6), {}, 1},
      {"named is the first", 100, Range(100, 70), Range(100, 70), {}, 0},
      {"named, the first overtaken", 100, Join({{101, 100}, Range(102, 5)}), Range(100, 7), {}, 0},
      {"named, one from before it", 100, {101, 99, 100, 102}, Range(100, 3), {}, 1},
      // 100 to 104 never come: not sent to us, or lost before they reached
      // us, which cannot be told apart; not counted.
      {"five in front never come", 100, Range(105, 70), Range(105, 70), {}, 0},
      {"five in front, over the wrap", 65534, Range(3, 70), Range(3, 70), {}, 0},
      {"the last in front never comes", 100, Range(163, 70), Range(163, 70), {}, 0},
      // 101 and 103 overtaken: 101 is the earliest received, 102 and 104
      // lie between packets received and are lost.
      {"five in front, two come late", 100, Join({Range(105, 10), {103, 101}, Range(115, 60)}),
       Join({{101}, {103}, Range(105, 70)}), {1, 1}, 0},
      // A gap far beyond the window right after the first packets.
      {"in front, then a gap beyond the window", 100, Join({{102}, Range(300, 70)}), Join({{102}, Range(300, 70)}),
       {134, 63}, 0},
      // The camera sends from before the number it named (a server's queue):
      // a gap between packets received is lost as anywhere.
      {"first before the named one, a gap", 100, Join({{60}, Range(62, 70)}), Join({{60}, Range(62, 70)}), {1}, 0},
      // Further away the name does not describe the stream: not used.
      {"named a window behind", 100, Join({{164}, {163}, Range(165, 5)}), Join({{164}, Range(165, 5)}), {}, 1},
      {"named far ahead", 5000, Range(100, 70), Range(100, 70), {}, 0},
      {"named far behind, and a gap later", 100, Join({Range(2000, 5), Range(2006, 70)}),
       Join({Range(2000, 5), Range(2006, 70)}), {1}, 0},
  };
  for (const auto& c : cases) {
    const Output out = RunReorderer(c.in, c.named);
    EXPECT_EQ(out.seqs, c.out) << c.name;
    EXPECT_EQ(out.lines, c.lines) << c.name;
    EXPECT_EQ(out.dropped, c.dropped) << c.name;
  }
}

TEST(Reorderer, LongShuffledRunAcrossWrapComesOutInOrder) {
  // 5000 packets across the wrap, each moved up to 20 places: every one
  // comes out, once, in order, with none lost. The first block is in order:
  // the first packet sets where the sequence starts.
  std::vector<uint16_t> seqs = Range(63000, 5000);
  for (size_t i = 20; i + 20 < seqs.size(); i += 20) std::reverse(seqs.begin() + i, seqs.begin() + i + 20);
  const Output out = RunReorderer(seqs);
  EXPECT_EQ(out.seqs, Range(63000, 5000));
  EXPECT_EQ(out.lost, 0u);
  EXPECT_EQ(out.dropped, 0);
}

TEST(GapCounter, CountsGapsAndHandsOnEverything) {
  const struct {
    const char* name;
    std::vector<uint16_t> in;
    uint32_t lost;
    int resyncs;
  } cases[] = {
      {"in order", {1, 2, 3}, 0, 0},
      {"one lost", {1, 3}, 1, 0},
      {"three lost over the wrap", {65534, 2}, 3, 0},
      {"late", {100, 101, 99, 102}, 0, 0},
      {"backwards beyond the window", {100, 20, 21}, 0, 1},
      {"jump", {100, 10000}, 0, 1},
  };
  for (const auto& c : cases) {
    GapCounter counter;
    uint32_t lost = 0;
    int resyncs = 0;
    for (uint16_t seq : c.in) {
      Packet p;
      p.sequence_number = seq;
      auto r = counter.Push(p);
      EXPECT_FALSE(r.dropped);
      lost += r.lost;
      resyncs += r.resynced;
    }
    EXPECT_EQ(lost, c.lost) << c.name;
    EXPECT_EQ(resyncs, c.resyncs) << c.name;
  }
}

}  // namespace
}  // namespace rtp
