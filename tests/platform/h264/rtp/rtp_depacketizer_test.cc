#include "platform/h264/rtp_depacketizer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace h264 {
namespace {

// What one packet should give.
struct NeedMore {};
struct NonStarting {};
struct Fails {
  std::string text;
};
using Units = std::vector<Bytes>;
using Expect = std::variant<NeedMore, NonStarting, Fails, Units>;

struct Pkt {
  Bytes payload;
  bool marker = false;
  int seq = -1;  // -1: the one after the previous packet
  Expect expect = NeedMore{};
};

const Bytes kSPS = {0x67, 0x42, 0x00, 0x1F};
const Bytes kPPS = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIDR = {0x65, 0x88, 0x84, 0x00};
const Bytes kSlice = {0x41, 0x9A, 0x02};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// FU-A of an IDR slice (NRI 3): indicator 0x7C, header with S/E and type 5.
Bytes Fu(bool start, bool end, Bytes data) {
  return Cat({{0x7C, static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | 5)}, data});
}
Bytes Stap(std::initializer_list<Bytes> units) {
  Bytes out = {0x18};
  for (const Bytes& u : units) {
    out.push_back(static_cast<uint8_t>(u.size() >> 8));
    out.push_back(static_cast<uint8_t>(u.size()));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

std::string Describe(const RTPDecoder::Result& r) {
  if (r.err) return "error: " + r.err.Text();
  std::string s = "access unit of " + std::to_string(r.au.size()) + " units:";
  for (NalView u : r.au) s += " " + std::to_string(u.size()) + "b type " + std::to_string(u.empty() ? -1 : u[0] & 31);
  return s;
}

void Feed(const std::string& name, const std::vector<Pkt>& packets, RTPDecoder* decoder = nullptr) {
  std::unique_ptr<RTPDecoder> own;
  if (!decoder) {
    own = RTPDecoder::Create(1).decoder;
    decoder = own.get();
  }
  uint16_t seq = 1000;
  for (size_t i = 0; i < packets.size(); ++i) {
    const Pkt& p = packets[i];
    if (p.seq >= 0) seq = static_cast<uint16_t>(p.seq);
    const auto r = decoder->Decode(p.payload, p.marker, seq++);
    const std::string where = name + ", packet " + std::to_string(i) + " gave " + Describe(r);
    if (std::holds_alternative<NeedMore>(p.expect)) {
      EXPECT_TRUE(base::Is(r.err, kErrNeedMorePackets)) << where;
    } else if (std::holds_alternative<NonStarting>(p.expect)) {
      EXPECT_TRUE(base::Is(r.err, kErrNonStartingFragment)) << where;
    } else if (auto* f = std::get_if<Fails>(&p.expect)) {
      EXPECT_TRUE(r.err) << where;
      EXPECT_FALSE(base::Is(r.err, kErrNeedMorePackets) || base::Is(r.err, kErrNonStartingFragment)) << where;
      EXPECT_EQ(r.err.Text(), f->text) << where;
    } else {
      const Units& want = std::get<Units>(p.expect);
      EXPECT_FALSE(r.err) << where;
      Units got;
      for (NalView u : r.au) got.emplace_back(u.begin(), u.end());
      EXPECT_EQ(got, want) << where;
    }
    if (r.err) {
      EXPECT_TRUE(r.au.empty()) << where;
    }
  }
}

TEST(RTPDecoder, AccessUnits) {
  const Fails missing{"discarding fragmented NAL unit since an RTP packet is missing"};
  Feed("three FU-A packets", {
                                 {Fu(true, false, {0x88, 0x84})},
                                 {Fu(false, false, {0x01, 0x02})},
                                 {Fu(false, true, {0x03}), true, -1, Units{{0x65, 0x88, 0x84, 0x01, 0x02, 0x03}}},
                             });
  Feed("single units and STAP-A", {
                                      {Stap({kSPS, kPPS})},
                                      {kIDR, true, -1, Units{kSPS, kPPS, kIDR}},
                                      {kSlice, true, -1, Units{kSlice}},  // the previous unit is gone
                                  });
  Feed("lost continuation", {
                                {kSPS, false, 1},
                                {kPPS, false, 2},
                                {Fu(true, false, {0xAA}), false, 3},
                                {Fu(false, false, {0xBB}), false, 5, missing},  // 4 never came
                                {Fu(false, false, {0xCC}), false, 6},           // skipped silently
                                {Fu(false, true, {0xDD}), true, 7, Units{kSPS, kPPS}},
                                {kSlice, true, 8, Units{kSlice}},
                            });
  Feed("lost continuation, then a new unit", {
                                                 {kSPS, false, 1},
                                                 {Fu(true, false, {0xAA}), false, 2},
                                                 {Fu(false, false, {0xBB}), false, 4, missing},
                                                 {kPPS, false, 5},
                                                 {kIDR, true, 6, Units{kSPS, kPPS, kIDR}},
                                             });
  Feed("lost end fragment before a new start", {
                                                   {Fu(true, false, {0xAA}), false, 1},
                                                   {Fu(true, false, {0xBB}), false, 3},
                                                   {Fu(false, true, {0xCC}), true, 4, Units{{0x65, 0xBB, 0xCC}}},
                                               });
  Feed("open fragment ended by a single unit", {
                                                   {Fu(true, false, {0xAA})},
                                                   {kSlice, true, -1, Units{kSlice}},
                                               });
  Feed("non-starting fragment first", {
                                          {Fu(false, false, {0xAA}), false, -1, NonStarting{}},
                                          {Fu(false, true, {0xBB}), true},  // the rest of that unit
                                          {Fu(true, false, {0xCC})},
                                          {Fu(false, true, {0xDD}), true, -1, Units{{0x65, 0xCC, 0xDD}}},
                                      });
  Feed("non-starting fragment after a whole unit", {
                                                       {kSPS},
                                                       {Fu(false, true, {0xBB}), false, -1, NonStarting{}},
                                                       {kIDR, true, -1, Units{kSPS, kIDR}},
                                                   });
  Feed("error on the marker packet delivers what was collected",
       {
           {kSPS},
           {kPPS},
           {Bytes{0x18, 0x00, 0x09, 0x67}, true, -1, Units{kSPS, kPPS}},
           {Bytes{0x18, 0x00, 0x09, 0x67}, true, -1, Fails{"invalid STAP-A packet (invalid size)"}},
       });
  Feed("marker inside an unfinished fragmented unit", {
                                                          {kSPS},
                                                          {Fu(true, false, {0xAA}), true, -1, Units{kSPS}},
                                                          {Fu(false, true, {0xBB}), false, -1, NonStarting{}},
                                                      });
  Feed("packet lost between single units", {
                                               {kSPS, false, 1},
                                               {kIDR, true, 3, Units{kSPS, kIDR}},
                                           });
  Feed("sequence number wrap inside a fragmented unit",
       {
           {Fu(true, false, {0xAA}), false, 65535},
           {Fu(false, true, {0xBB}), true, 0, Units{{0x65, 0xAA, 0xBB}}},
       });
}

// Cameras that hand their encoder's byte stream on as it is put several
// units behind start codes into one single NAL unit packet.
TEST(RTPDecoder, AnnexBInsideASingleUnitPacket) {
  const Bytes kLong = {0, 0, 0, 1};
  const Bytes kShort = {0, 0, 1};
  const Bytes kSlice2 = {0x41, 0x9B, 0x10, 0x00, 0x00, 0x03, 0x01};  // emulation prevention kept
  Feed("SPS, PPS and IDR behind long start codes",
       {{Cat({kLong, kSPS, kLong, kPPS, kLong, {0x65, 0x88}}), true, -1, Units{kSPS, kPPS, {0x65, 0x88}}}});
  Feed("first unit without start code, the others behind short ones",
       {{Cat({kSPS, kShort, kPPS, kShort, {0x65, 0x88}}), true, -1, Units{kSPS, kPPS, {0x65, 0x88}}}});
  Feed(
      "trailing zero bytes belong to the start code",
      {{Cat({kSPS, {0, 0}, kLong, kPPS, {0}}), false}, {Cat({kShort, kSlice2}), true, -1, Units{kSPS, kPPS, kSlice2}}});
  Feed("empty units between start codes are skipped",
       {{Cat({kLong, kLong, kShort, kSlice, kLong}), true, -1, Units{kSlice}}});
  Feed("only start codes", {{Cat({kLong, kShort}), true, -1, NeedMore{}}, {kSlice, true, -1, Units{kSlice}}});
  Feed("a unit with 00 00 03 is no start code", {{kSlice2, true, -1, Units{kSlice2}}});
  Feed("the unit count limit counts every piece", [&] {
    Bytes many;
    for (int i = 0; i < 26; ++i) many = Cat({many, kShort, kSlice});
    return std::vector<Pkt>{{many, true, -1, Fails{"NAL unit count exceeds maximum allowed (25)"}},
                            {kSlice, true, -1, Units{kSlice}}};
  }());
}

TEST(RTPDecoder, MalformedPacketsLoseOnlyThemselvesAndTheOpenUnit) {
  const struct {
    const char* name;
    Bytes payload;
    const char* error;
  } cases[] = {
      {"empty payload", {}, "payload is empty"},
      {"type 0", {0x00, 0x01}, "packet type 0 is not supported"},
      {"STAP-B", {0x19, 0x00}, "packet type 25 is not supported"},
      {"MTAP16", {0x1A, 0x00}, "packet type 26 is not supported"},
      {"MTAP24", {0x1B, 0x00}, "packet type 27 is not supported"},
      {"FU-B", {0x1D, 0x85}, "packet type 29 is not supported"},
      {"type 30", {0x1E}, "packet type 30 is not supported"},
      {"type 31", {0x1F}, "packet type 31 is not supported"},
      {"STAP-A with no unit", {0x18}, "invalid STAP-A packet (no NAL units)"},
      {"STAP-A unit beyond the packet", {0x18, 0x00, 0x05, 0x67, 0x42}, "invalid STAP-A packet (invalid size)"},
      {"STAP-A unit of size 0", {0x18, 0x00, 0x00, 0x00, 0x01, 0x67}, "invalid STAP-A packet (invalid size)"},
      {"STAP-A trailing byte", {0x18, 0x00, 0x01, 0x67, 0x00}, "invalid STAP-A packet (invalid size)"},
      {"FU-A without header", {0x7C}, "invalid FU-A packet (too short)"},
      {"FU-A start and end", {0x7C, 0xC5, 0x01}, "invalid FU-A packet (can't contain both a start and end bit)"},
  };
  for (const auto& c : cases) {
    // Inside an access unit with an open fragmented unit: the packet and the
    // open unit are lost, the collected units come with the marker.
    Feed(c.name, {
                     {kSPS},
                     {Fu(true, false, {0xAA})},
                     {c.payload, false, -1, Fails{c.error}},
                     {Fu(false, true, {0xBB}), false},  // the rest of the broken unit
                     {kIDR, true, -1, Units{kSPS, kIDR}},
                 });
  }
}

TEST(RTPDecoder, UnitCountLimit) {
  std::vector<Pkt> at_limit;
  for (int i = 0; i < 24; ++i) at_limit.push_back({kSlice});
  at_limit.push_back({kSlice, true, -1, Units(25, kSlice)});
  Feed("25 units", at_limit);

  std::vector<Pkt> over;
  over.push_back({kSPS});
  over.push_back({Stap({kPPS, kSlice})});
  for (int i = 0; i < 21; ++i) over.push_back({kSlice});
  over.push_back({Fu(true, false, {0xAA})});  // the 25th unit, open
  over.push_back({Fu(false, true, {0xBB})});
  over.push_back({kSlice, false, -1, Fails{"NAL unit count exceeds maximum allowed (25)"}});
  over.push_back({kSlice});              // the rest of that access unit is skipped
  over.push_back({Stap({kSPS, kPPS})});  //
  over.push_back({kSlice, true});        // up to its marker
  over.push_back({kIDR, true, -1, Units{kIDR}});
  Feed("26 units", over);

  Feed("26 units in a STAP-A", {
                                   {Stap({kSlice, kSlice, kSlice, kSlice, kSlice, kSlice, kSlice, kSlice, kSlice,
                                          kSlice, kSlice, kSlice, kSlice, kSlice, kSlice, kSlice, kSlice, kSlice,
                                          kSlice, kSlice, kSlice, kSlice, kSlice, kSlice, kSlice, kSlice}),
                                    true, -1, Fails{"NAL unit count exceeds maximum allowed (25)"}},
                                   {kIDR, true, -1, Units{kIDR}},
                               });
}

TEST(RTPDecoder, SizeLimits) {
  constexpr size_t kChunk = 60000;  // fragments as large as interleaved frames carry
  const Bytes chunk(kChunk, 0x5A);
  // One NAL unit of header + n bytes in FU-A fragments of kChunk.
  auto fragmented = [&](size_t n, bool marker_at_end, Expect last) {
    std::vector<Pkt> out;
    size_t done = 0;
    while (done < n) {
      const size_t take = std::min(kChunk, n - done);
      const bool start = done == 0;
      done += take;
      const bool end = done == n;
      out.push_back({Fu(start, end, Bytes(chunk.begin(), chunk.begin() + take)), end && marker_at_end});
    }
    out.back().expect = last;
    return out;
  };
  auto concat = [](std::vector<std::vector<Pkt>> parts) {
    std::vector<Pkt> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };

  // Exactly at the limit: the unit and the access unit are 8388608 bytes.
  {
    auto decoder = RTPDecoder::Create(1).decoder;
    uint16_t seq = 0;
    auto packets = fragmented(RTPDecoder::kMaxSize - 1, true, NeedMore{});
    RTPDecoder::Result r;
    for (const Pkt& p : packets) r = decoder->Decode(p.payload, p.marker, seq++);
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.au.size(), 1u);
    EXPECT_EQ(r.au[0].size(), RTPDecoder::kMaxSize);
    EXPECT_EQ(r.au[0][0], 0x65);
    EXPECT_EQ(r.au[0].back(), 0x5A);
  }

  // One byte more in a single unit: that unit is lost, the rest of the
  // access unit is kept.
  {
    auto unit = fragmented(RTPDecoder::kMaxSize, false, Fails{"NAL unit size exceeds maximum allowed (8388608)"});
    Feed("unit over the limit", concat({{{kSPS}}, unit, {{kIDR, true, -1, Units{kSPS, kIDR}}}}));
  }

  // Two units of 4.5 MB: the access unit goes over, and all of it is
  // discarded up to its marker.
  {
    auto first = fragmented(4500000, false, NeedMore{});
    auto second = fragmented(4500000, true, NeedMore{});
    size_t over_at = 0;
    for (size_t total = 4500001 + 1; over_at < second.size(); ++over_at) {
      total += second[over_at].payload.size() - 2 + (over_at == 0 ? 1 : 0);
      if (total > RTPDecoder::kMaxSize) break;
    }
    second[over_at].expect = Fails{"access unit size exceeds maximum allowed (8388608)"};
    Feed("access unit over the limit", concat({{{kSPS}}, first, second, {{kIDR, true, -1, Units{kIDR}}}}));
  }
}

TEST(RTPDecoder, PacketizationModes) {
  for (int mode : {0, 1}) {
    auto [decoder, err] = RTPDecoder::Create(mode);
    EXPECT_FALSE(err) << mode;
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->state(), RTPDecoder::State::kNew);
  }
  for (int mode : {2, 3, -1}) {
    auto [decoder, err] = RTPDecoder::Create(mode);
    EXPECT_EQ(decoder, nullptr);
    EXPECT_EQ(err.Text(), "packetization-mode " + std::to_string(mode) + " is not supported");
  }
}

TEST(RTPDecoder, RandomPacketsNeverBreakTheNextAccessUnit) {
  // Whatever came before, a clean access unit after a marker decodes whole:
  // every error leaves a state the next packet starts from.
  std::mt19937 rng(11);
  auto decoder = RTPDecoder::Create(1).decoder;
  uint16_t seq = 0;
  for (int round = 0; round < 3000; ++round) {
    const int count = static_cast<int>(rng() % 6);
    for (int i = 0; i < count; ++i) {
      Bytes payload(rng() % 12);
      for (auto& b : payload) b = static_cast<uint8_t>(rng());
      if (!payload.empty() && rng() % 2) payload[0] = static_cast<uint8_t>((payload[0] & 0xE0) | (rng() % 2 ? 28 : 24));
      auto r = decoder->Decode(payload, rng() % 4 == 0, rng() % 8 == 0 ? static_cast<uint16_t>(rng()) : seq++);
      for (NalView u : r.au) ASSERT_FALSE(u.empty());
      ASSERT_LE(r.au.size(), RTPDecoder::kMaxNALUnits);
    }
    // End whatever access unit was in progress, then a clean one.
    decoder->Decode(kSlice, true, seq++);
    decoder->Decode(Stap({kSPS, kPPS}), false, seq++);
    decoder->Decode(Fu(true, false, {0x01}), false, seq++);
    auto r = decoder->Decode(Fu(false, true, {0x02}), true, seq++);
    ASSERT_FALSE(r.err) << "round " << round << ": " << r.err.Text();
    ASSERT_EQ(r.au.size(), 3u) << round;
    EXPECT_EQ(Bytes(r.au[2].begin(), r.au[2].end()), (Bytes{0x65, 0x01, 0x02}));
  }
}

// An access unit past the decoder's own room is assembled in a buffer of
// its thread's pool. Each case runs on a thread of its own, whose pool
// starts empty.
void OnFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

// SPS and PPS, then an IDR slice of slice_bytes in FU-A fragments of 1400
// bytes, its bytes a pattern; the marker on the last fragment.
struct BigUnit {
  std::vector<Bytes> packets;
  Units want;
};
BigUnit MakeBigUnit(size_t slice_bytes, uint8_t seed) {
  BigUnit b;
  Bytes slice = {0x65};
  for (size_t i = 0; i < slice_bytes; ++i) slice.push_back(static_cast<uint8_t>((i * 7 + seed) % 251));
  b.want = {kSPS, kPPS, slice};
  b.packets = {kSPS, kPPS};
  for (size_t at = 1; at < slice.size(); at += 1400) {
    const size_t end = std::min(slice.size(), at + 1400);
    b.packets.push_back(Fu(at == 1, end == slice.size(), Bytes(slice.begin() + at, slice.begin() + end)));
  }
  return b;
}
// Feeds all packets of the unit but the last.
void FeedAllButLast(RTPDecoder& d, const BigUnit& b, uint16_t& seq) {
  for (size_t i = 0; i + 1 < b.packets.size(); ++i) {
    ASSERT_TRUE(base::Is(d.Decode(b.packets[i], false, seq++).err, kErrNeedMorePackets)) << i;
  }
}
Units FeedLast(RTPDecoder& d, const BigUnit& b, uint16_t& seq) {
  auto r = d.Decode(b.packets.back(), true, seq++);
  EXPECT_FALSE(r.err) << r.err.Text();
  Units got;
  for (NalView u : r.au) got.emplace_back(u.begin(), u.end());
  return got;
}

TEST(RTPDecoder, LargeAccessUnitsBorrowFromTheThreadsPool) {
  // SPS (4) + PPS (4) + slice: the access unit's bytes.
  const size_t own_slice = RTPDecoder::kOwnRoom - 8 - 1;

  // Up to the own room nothing is borrowed; one byte more is, and the
  // units collected before the switch come out whole with the rest.
  for (size_t slice : {own_slice, own_slice + 1, size_t{200000}}) {
    OnFreshThread([&] {
      auto d = RTPDecoder::Create(1).decoder;
      const BigUnit b = MakeBigUnit(slice, 3);
      uint16_t seq = 0;
      FeedAllButLast(*d, b, seq);
      EXPECT_EQ(FeedLast(*d, b, seq), b.want) << slice;
      d->Release();
      EXPECT_EQ(RTPDecoder::PooledBuffers(), slice > own_slice ? 1u : 0u) << slice;
    });
  }

  // One buffer serves the cameras in turn; its bytes are the new unit's.
  // A decoder that gave its buffer back has the whole of its own room again.
  OnFreshThread([&] {
    auto a = RTPDecoder::Create(1).decoder;
    auto b = RTPDecoder::Create(1).decoder;
    const BigUnit first = MakeBigUnit(200000, 1);
    const BigUnit second = MakeBigUnit(180000, 2);
    uint16_t seq_a = 0, seq_b = 0;
    FeedAllButLast(*a, first, seq_a);
    auto r = a->Decode(first.packets.back(), true, seq_a++);
    ASSERT_EQ(r.au.size(), 3u);
    const uint8_t* room = r.au[0].data();
    EXPECT_EQ(RTPDecoder::PooledBuffers(), 0u);
    a->Release();
    EXPECT_EQ(RTPDecoder::PooledBuffers(), 1u);
    const BigUnit fits = MakeBigUnit(own_slice, 4);
    FeedAllButLast(*a, fits, seq_a);
    EXPECT_EQ(RTPDecoder::PooledBuffers(), 1u);
    EXPECT_EQ(FeedLast(*a, fits, seq_a), fits.want);
    a->Release();
    FeedAllButLast(*b, second, seq_b);
    EXPECT_EQ(RTPDecoder::PooledBuffers(), 0u);
    r = b->Decode(second.packets.back(), true, seq_b++);
    ASSERT_EQ(r.au.size(), 3u);
    EXPECT_EQ(r.au[0].data(), room);
    EXPECT_EQ(Bytes(r.au[2].begin(), r.au[2].end()), second.want[2]);
    // Without Release the buffer goes back at the next packet.
    EXPECT_EQ(b->Decode(kSlice, true, seq_b++).au.size(), 1u);
    EXPECT_EQ(RTPDecoder::PooledBuffers(), 1u);
  });

  // More large units at once than the pool keeps: each gets a buffer of
  // its own, the pool keeps kPoolBuffers of them. A decoder that goes in
  // the middle of one gives its buffer back.
  OnFreshThread([] {
    const size_t n = RTPDecoder::kPoolBuffers + 2;
    std::vector<std::unique_ptr<RTPDecoder>> decoders;
    std::vector<BigUnit> units;
    std::vector<uint16_t> seqs(n, 0);
    for (size_t i = 0; i < n; ++i) {
      decoders.push_back(RTPDecoder::Create(1).decoder);
      units.push_back(MakeBigUnit(100000 + i * 1000, static_cast<uint8_t>(i)));
      FeedAllButLast(*decoders[i], units[i], seqs[i]);
    }
    EXPECT_EQ(RTPDecoder::PooledBuffers(), 0u);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(FeedLast(*decoders[i], units[i], seqs[i]), units[i].want) << i;
      decoders[i]->Release();
    }
    EXPECT_EQ(RTPDecoder::PooledBuffers(), RTPDecoder::kPoolBuffers);
    FeedAllButLast(*decoders[0], units[0], seqs[0]);
    EXPECT_EQ(RTPDecoder::PooledBuffers(), RTPDecoder::kPoolBuffers - 1);
    decoders[0].reset();
    EXPECT_EQ(RTPDecoder::PooledBuffers(), RTPDecoder::kPoolBuffers);
  });
}

}  // namespace
}  // namespace h264
