/*
 * Feeds small hand-built H.264 access units to the MPEG-TS muxer and checks the segment files byte
 * by byte or packet by packet. Units go in through Write, which takes the muxer's lock itself,
 * while opening, closing and changing FileName happen with that lock held by the caller. A segment
 * has to be closed before ReadSegment parses it. The format record belongs to the test and is
 * shared with the muxer by pointer, so parameter sets the muxer stores show up there at once. The
 * last tests cover bad input, fatal closing and a second thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/converter/mpegts_muxer.h"
#include "tests/pkg/converter/muxer/h264_units.h"
#include "tests/pkg/converter/muxer/muxer_test_util.h"
#include "tests/support/support.h"

namespace converter {
namespace {

using muxertest::Bytes;
using muxertest::MakePPS;
using muxertest::MakeSlice;
using muxertest::MakeSPS;
using muxertest::Slice;
using tstest::Hex;

// Joins the parts with nothing between them; expected payloads therefore name the start code
// before every unit.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The muxer puts this four-byte start code before each unit, the first one included.
const Bytes kSC = Hex("00 00 00 01");
const Bytes kAUD = Hex("09 F0");
const Bytes kSPS = MakeSPS(0);
// Differs from kSPS in the level alone, so slices made for one parse the same with the other,
// while the bytes still tell which set was stored or written.
const Bytes kSPS31 = MakeSPS(0, 31);
const Bytes kPPS = MakePPS();
const Bytes kSEI = Hex("06 05 01 AA 80");
const Bytes kFiller = Hex("0C FF FF 80");

Bytes IDR() { return MakeSlice(Slice::kIDR, 0, 0); }
// MakeSlice keeps the low 4 bits of both numbers, so the POC lsb wraps every 8 pictures: n = 7
// gives 14, n = 8 gives 16 & 15 = 0. Longer runs make the muxer follow that wrap.
Bytes P(uint32_t n, size_t body = 20) { return MakeSlice(Slice::kP, n, 2 * n, body); }

class MuxerTest : public ::testing::Test {
 protected:
  void SetUp() override { m_.H264Format = &format_; }
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  base::Error Write(const std::vector<Bytes>& units, int64_t pts) { return muxertest::Write(m_, units, pts); }

  // Members are destroyed in reverse order: the muxer goes first, then the format record it points
  // to, then the directory holding its files.
  testsupport::TempDir dir_;
  sdp::H264Format format_;
  MpegtsMuxer m_;
};

TEST_F(MuxerTest, FirstAccessUnitOfASession) {
  ASSERT_FALSE(muxertest::Open(m_, Path("0.ts")));
  const Bytes idr = IDR();
  ASSERT_FALSE(Write({kAUD, kSPS, kPPS, idr}, 900000));
  // The sets that came in-band are in the record as soon as the write returns, before the segment
  // is closed.
  EXPECT_EQ(format_.sps, kSPS);
  EXPECT_EQ(format_.pps, kPPS);
  muxertest::Close(m_);

  muxertest::Segment seg = muxertest::ReadSegment(Path("0.ts"));
  // One packet each for PAT, PMT and the picture, which is small enough for a single packet.
  ASSERT_EQ(seg.packets.size(), 3u);
  // PAT on PID 0 with counter 0: program 1 has its PMT on PID 0x1000 (F0 00). The last four bytes
  // are the CRC; only stuffing is left uncompared.
  EXPECT_EQ(Bytes(seg.packets[0].raw.begin(), seg.packets[0].raw.begin() + 21),
            Hex("47 40 00 10 00 00 B0 0D 00 00 C1 00 00 00 01 F0 00 71 10 D8 78"));
  // PMT on PID 0x1000: the PCR is carried on PID 0x0100 (E1 00), and the one stream there has type
  // 0x1B, H.264.
  EXPECT_EQ(Bytes(seg.packets[1].raw.begin(), seg.packets[1].raw.begin() + 26),
            Hex("47 50 00 10 00 02 B0 12 00 01 C1 00 00 E1 00 F0 00 1B E1 00 F0 00 15 BD 4D 56"));
  const tstest::Packet& first = seg.packets[2];
  EXPECT_EQ(first.pid, 0x0100);
  EXPECT_TRUE(first.unit_start);
  EXPECT_EQ(first.counter, 0);
  // 0x40 is the random access indicator and 0x10 the PCR flag; no other adaptation field flag may
  // be set.
  EXPECT_EQ(first.field_flags, 0x50);
  // The PCR runs 9000 ticks, 100 ms at 90 kHz, behind the DTS: 900000 - 9000 = 891000.
  EXPECT_EQ(first.pcr_base, 891000u);
  ASSERT_EQ(seg.pes.size(), 1u);
  // Length 0 leaves the PES unbounded, 0x80 announces a PTS alone and 05 its five bytes. The PTS
  // splits into 3, 15 and 15 bits, here 0, 27 and 15264: 27 * 32768 + 15264 = 900000.
  EXPECT_EQ(seg.pes[0].header, Hex("00 00 01 E0 00 00 80 80 05 21 00 37 77 41"));
  EXPECT_EQ(seg.pes[0].payload, Cat({kSC, kAUD, kSC, kSPS, kSC, kPPS, kSC, idr}));
}

// How the muxer filters one access unit. Each case is a new session whose
// format record starts as given, writes the access units of `before` (each
// of which writes one PES), then the one under test.
TEST_F(MuxerTest, Filtering) {
  const Bytes idr = IDR();
  const Bytes p1 = P(1);
  struct Case {
    const char* name;
    Bytes sps, pps;  // the format record at the start
    // Every unit listed here must write exactly one PES, since the count expected at the end is
    // before.size() plus one if a payload is given.
    std::vector<std::vector<Bytes>> before;
    std::vector<Bytes> au;
    const char* error;             // nullptr: no error
    std::optional<Bytes> payload;  // the PES written, or none
    // Checked in every case, also where the write fails or writes nothing: storing parameter sets
    // does not depend on the picture being written.
    Bytes sps_after, pps_after;
    bool random_access = false;
  } cases[] = {
      {"parameter sets only", {}, {}, {}, {kSPS, kPPS}, nullptr, std::nullopt, kSPS, kPPS},
      {"empty access unit", kSPS, kPPS, {}, {}, nullptr, std::nullopt, kSPS, kPPS},
      {"only empty units", kSPS, kPPS, {{kSPS, kPPS, idr}}, {{}, {}}, nullptr, std::nullopt, kSPS, kPPS},
      {"SEI only", kSPS, kPPS, {{idr}}, {kSEI}, nullptr, std::nullopt, kSPS, kPPS},
      {"delimiter only", kSPS, kPPS, {{idr}}, {kAUD}, nullptr, std::nullopt, kSPS, kPPS},
      {"slice before the first IDR", kSPS, kPPS, {}, {kSEI, p1}, nullptr, std::nullopt, kSPS, kPPS},
      {"its parameter sets stay stored", {}, {}, {}, {kSPS31, kPPS, p1}, nullptr, std::nullopt, kSPS31, kPPS},
      {"IDR takes the stored sets",
       kSPS,
       kPPS,
       {},
       {idr},
       nullptr,
       Cat({kSC, kAUD, kSC, kSPS, kSC, kPPS, kSC, idr}),
       kSPS,
       kPPS,
       true},
      {"later SPS wins",
       {},
       {},
       {},
       {kSPS, kSPS31, kPPS, idr},
       nullptr,
       Cat({kSC, kAUD, kSC, kSPS31, kSC, kPPS, kSC, idr}),
       kSPS31,
       kPPS,
       true},
      {"delimiters anywhere dropped",
       kSPS,
       kPPS,
       {},
       {kAUD, idr, kAUD},
       nullptr,
       Cat({kSC, kAUD, kSC, kSPS, kSC, kPPS, kSC, idr}),
       kSPS,
       kPPS,
       true},
      {"SEI and slice", kSPS, kPPS, {{idr}}, {kSEI, p1}, nullptr, Cat({kSC, kAUD, kSC, kSEI, kSC, p1}), kSPS, kPPS},
      {"other types pass",
       kSPS,
       kPPS,
       {{idr}},
       {kFiller, p1},
       nullptr,
       Cat({kSC, kAUD, kSC, kFiller, kSC, p1}),
       kSPS,
       kPPS},
      {"new SPS in a later slice access unit",
       kSPS,
       kPPS,
       {{idr}},
       {kSPS31, p1},
       nullptr,
       Cat({kSC, kAUD, kSC, p1}),
       kSPS31,
       kPPS},
      {"IDR without SPS", {}, {}, {}, {kPPS, idr}, "no SPS known", std::nullopt, {}, kPPS},
      {"IDR without PPS", {}, {}, {}, {kSPS, idr}, "no PPS known", std::nullopt, kSPS, {}},
      {"IDR without either", {}, {}, {}, {idr}, "no SPS and no PPS known", std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload type is set so that the check after the write can show that taking over new sets
    // leaves the other field alone.
    sdp::H264Format format{.payload_type = 96, .sps = c.sps, .pps = c.pps, .packetization_mode = 1};
    MpegtsMuxer m;
    m.H264Format = &format;
    const std::string path = Path(std::string(c.name) + ".ts");
    ASSERT_FALSE(muxertest::Open(m, path));
    int64_t pts = 90000;
    // The step is added before each write, so with one earlier unit that one gets 93600 and the
    // unit under test 97200, the value pts still holds for the check below.
    for (const auto& au : c.before) ASSERT_FALSE(muxertest::Write(m, au, pts += 3600));
    base::Error err = muxertest::Write(m, c.au, pts += 3600);
    if (c.error) {
      // Looks for the text anywhere in the message, so wording around it is free to differ.
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_EQ(format.sps, c.sps_after);
    EXPECT_EQ(format.pps, c.pps_after);
    EXPECT_EQ(format.payload_type, 96);
    muxertest::Close(m);
    muxertest::Segment seg = muxertest::ReadSegment(path);
    // Has to stop the test on a mismatch, because back() below needs at least one PES.
    ASSERT_EQ(seg.pes.size(), c.before.size() + (c.payload ? 1 : 0));
    if (c.payload) {
      EXPECT_EQ(seg.pes.back().payload, *c.payload);
      EXPECT_EQ(seg.pes.back().pts, pts);
      EXPECT_EQ(seg.packets[seg.pes.back().first_packet].random_access, c.random_access);
    }
    // The tables are written along with the first picture, not on opening, so a session without
    // one leaves a file of 0 bytes.
    if (c.before.empty() && !c.payload) {
      EXPECT_EQ(seg.size, 0u) << "nothing at all is written";
    }
  }
}

TEST_F(MuxerTest, SegmentsStartWithTablesAndPcrWhileTimestampsAndCountersRunOn) {
  ASSERT_FALSE(muxertest::Open(m_, Path("0.ts")));
  ASSERT_FALSE(Write({kSPS, kPPS, IDR()}, 0));
  // A body of 300 bytes does not fit one 188-byte packet, so the video counter moves by more than
  // one per picture.
  for (uint32_t n = 1; n <= 4; ++n) ASSERT_FALSE(Write({P(n, 300)}, n * 3600));
  {
    // Close, the new name and Initialize share one hold of the lock, so no write can fall between
    // two segments.
    std::lock_guard lock(m_.mutex());
    m_.Close();
    m_.FileName = Path("1.ts");
    ASSERT_FALSE(m_.Initialize());
  }
  for (uint32_t n = 5; n <= 7; ++n) ASSERT_FALSE(Write({P(n, 300)}, n * 3600));
  muxertest::Close(m_);

  muxertest::Segment first = muxertest::ReadSegment(Path("0.ts"));
  muxertest::Segment second = muxertest::ReadSegment(Path("1.ts"));
  ASSERT_EQ(first.pes.size(), 5u);
  ASSERT_EQ(second.pes.size(), 3u);
  EXPECT_EQ(first.size % 188, 0u);
  ASSERT_GE(second.packets.size(), 3u);
  // Each PID's counter goes on from the last packet of that PID in the
  // segment before.
  std::map<uint16_t, int> next;
  // Later packets overwrite earlier ones, which leaves the counter expected next on each PID; it
  // has 4 bits, so 15 is followed by 0.
  for (const tstest::Packet& p : first.packets) next[p.pid] = (p.counter + 1) % 16;
  ASSERT_EQ(next.size(), 3u);
  EXPECT_GT(std::count_if(first.packets.begin(), first.packets.end(),
                          [](const tstest::Packet& p) { return p.pid == 0x0100; }),
            1);
  for (const tstest::Packet& p : second.packets) {
    EXPECT_EQ(p.counter, next[p.pid]) << "PID " << p.pid;
    next[p.pid] = (p.counter + 1) % 16;
  }
  EXPECT_EQ(second.packets[0].pid, 0x0000);
  // The first segment held one PAT with counter 0, so a counter that runs on gives 1.
  EXPECT_EQ(second.packets[0].counter, 1);
  EXPECT_EQ(second.packets[1].pid, 0x1000);
  EXPECT_EQ(second.packets[1].counter, 1);
  const tstest::Packet& lead = second.packets[2];
  EXPECT_EQ(lead.pid, 0x0100);
  // A counter restarted with the segment would be 0 here.
  EXPECT_NE(lead.counter, 0);
  EXPECT_TRUE(lead.pcr_base);
  // The segment begins with a P picture: it gets a PCR as the first picture of the file but is no
  // random access point.
  EXPECT_FALSE(lead.random_access);
  // The pictures are not reordered, so DTS equals PTS: 5 * 3600 - 9000 = 9000.
  EXPECT_EQ(*lead.pcr_base, 5u * 3600 - 9000);
  for (size_t i = 0; i < second.pes.size(); ++i) EXPECT_EQ(second.pes[i].pts, (5 + int64_t(i)) * 3600);
  // No parameter sets are put in front of a P picture, even at the start of a segment.
  EXPECT_EQ(second.pes[0].payload, Cat({kSC, kAUD, kSC, P(5, 300)}));
}

TEST_F(MuxerTest, SegmentBeforeTheFirstIDRIsEmpty) {
  ASSERT_FALSE(muxertest::Open(m_, Path("0.ts")));
  // Each write succeeds and stores its sets, but P pictures are dropped until an IDR has come.
  for (uint32_t n = 1; n <= 30; ++n) ASSERT_FALSE(Write({kSPS, kPPS, P(n, 500)}, n * 3600));
  muxertest::Close(m_);
  EXPECT_EQ(std::filesystem::file_size(Path("0.ts")), 0u);
}

TEST_F(MuxerTest, ReorderedPicturesCarryTheirDts) {
  ASSERT_FALSE(muxertest::Open(m_, Path("0.ts")));
  // Decode order I0 P4 B2 P8 B6, frame duration 3600: PTS follow the POC.
  struct Picture {
    Slice kind;
    // frame_num moves on only after a reference picture, so the non-reference B2 and the P8 after
    // it both have 2.
    uint32_t frame_num, poc;
  } pictures[] = {{Slice::kIDR, 0, 0}, {Slice::kP, 1, 4}, {Slice::kB, 2, 2}, {Slice::kP, 2, 8}, {Slice::kB, 3, 6}};
  const int64_t base = 900000;
  int written = 0;
  for (const Picture& p : pictures) {
    std::vector<Bytes> au = {MakeSlice(p.kind, p.frame_num, p.poc)};
    if (p.kind == Slice::kIDR) au = {kSPS, kPPS, au[0]};
    // POC counts two per frame: P4 is shown at base + 7200, B2, decoded after it, at base + 3600.
    base::Error err = Write(au, base + p.poc / 2 * 3600);
    // A picture whose DTS cannot be worked out may be refused; the segment must then hold just the
    // accepted ones.
    if (!err) ++written;
  }
  muxertest::Close(m_);
  muxertest::Segment seg = muxertest::ReadSegment(Path("0.ts"));
  ASSERT_EQ(static_cast<int>(seg.pes.size()), written);
  ASSERT_GE(seg.pes.size(), 2u);
  EXPECT_EQ(seg.pes[0].flags, 0x80) << "the first IDR has DTS = PTS";
  bool reordered = false;
  int64_t last_dts = 0;
  for (const tstest::Pes& pes : seg.pes) {
    // The DTS field is left out when it equals the PTS, so the PTS stands in for it.
    int64_t dts = pes.dts.value_or(pes.pts);
    if (pes.dts) {
      reordered = true;
      // 0xC0 announces PTS and DTS, five bytes each, hence the header length of 10.
      EXPECT_EQ(pes.flags, 0xC0);
      EXPECT_EQ(pes.header_length, 10);
      EXPECT_LT(dts, pes.pts);
    } else {
      EXPECT_EQ(pes.flags, 0x80);
      EXPECT_EQ(pes.header_length, 5);
    }
    EXPECT_GE(dts, last_dts);
    last_dts = dts;
    const tstest::Packet& lead = seg.packets[pes.first_packet];
    if (lead.pcr_base) {
      EXPECT_EQ(*lead.pcr_base, uint64_t(dts - 9000));
    }
  }
  EXPECT_TRUE(reordered) << "P4 is decoded before B2, so its DTS lies before its PTS";
}

TEST_F(MuxerTest, OpenFailureAndMisuseAreErrors) {
  const std::string missing = Path("no/such/dir/0.ts");
  {
    // The scope ends before the next Write, which would otherwise wait forever for the lock held
    // here.
    std::lock_guard lock(m_.mutex());
    m_.FileName = missing;
    EXPECT_EQ(m_.Initialize().Text(), "open " + missing + ": no such file or directory");
    EXPECT_FALSE(m_.IsOpen());
  }
  EXPECT_EQ(Write({kSPS, kPPS, IDR()}, 0).Text(), "no segment is open");
  EXPECT_EQ(format_.sps, kSPS) << "parameter sets are stored even so";
  {
    std::lock_guard lock(m_.mutex());
    // Unlike Close, FlushAndClose returns the error to the caller and lets the process go on.
    EXPECT_EQ(m_.FlushAndClose().Text(), "close " + missing + ": invalid argument");
  }

  // The first access unit that is written is still the session's first.
  ASSERT_FALSE(muxertest::Open(m_, Path("0.ts")));
  {
    std::lock_guard lock(m_.mutex());
    m_.FileName = Path("other.ts");
    // The refused call must leave the open segment in use and create no file under the new name,
    // which the end of the test checks.
    EXPECT_TRUE(m_.Initialize()) << "a segment is still open";
    EXPECT_TRUE(m_.IsOpen());
  }
  // The IDR comes alone; its sets are those stored by the write that failed for want of a segment.
  ASSERT_FALSE(Write({IDR()}, 7200));
  {
    std::lock_guard lock(m_.mutex());
    EXPECT_FALSE(m_.FlushAndClose());
    EXPECT_FALSE(m_.IsOpen());
  }
  muxertest::Segment seg = muxertest::ReadSegment(Path("0.ts"));
  ASSERT_EQ(seg.pes.size(), 1u);
  EXPECT_EQ(seg.pes[0].flags, 0x80);
  EXPECT_FALSE(std::filesystem::exists(Path("other.ts")));

  // Without a format record there is nowhere to keep the sets, so the write must return an error,
  // yet the segment can still be closed.
  MpegtsMuxer no_format;
  ASSERT_FALSE(muxertest::Open(no_format, Path("nf.ts")));
  EXPECT_TRUE(muxertest::Write(no_format, {kSPS, kPPS, IDR()}, 0));
  muxertest::Close(no_format);
}

TEST_F(MuxerTest, CloseWithoutASegmentIsFatal) {
  m_.FileName = Path("never.ts");
  // Close ends the process it runs in, so it is called in a child whose exit status and output are
  // examined here.
  auto [status, out] = testsupport::RunInChild([this] {
    std::lock_guard lock(m_.mutex());
    m_.Close();
  });
  EXPECT_EQ(status, 2);
  // rfind with position 0 matches at the start only, so this is a prefix test and further output
  // may follow.
  EXPECT_EQ(out.rfind("panic: close " + Path("never.ts") + ": invalid argument\n", 0), 0u) << out;
}

// Whatever a camera sends, WriteH264 returns; errors where the stream
// cannot be timed, and never a malformed segment. Run under ASan/UBSan.
TEST_F(MuxerTest, BadInputReturnsErrors) {
  Bytes garbage(64);
  // A fixed formula keeps the bytes the same on every run.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 73 + 11);
  Bytes garbage_sps = garbage;
  // 0x67 makes the unit an SPS and 0x65 below an IDR slice, so the bytes after them reach the
  // parsers for those types.
  garbage_sps[0] = 0x67;
  Bytes ones_slice(40, 0xFF);
  ones_slice[0] = 0x65;
  Bytes zeros_slice(40, 0x00);
  // With no 1 bit anywhere, the first ue(v) of the slice header never finds the end of its prefix.
  zeros_slice[0] = 0x65;
  struct Case {
    const char* name;
    std::vector<Bytes> au;
    bool error;
  } cases[] = {
      {"SPS header byte only", {Hex("67"), kPPS, IDR()}, true},
      {"SPS cut after the level", {Hex("67 4D 00 1E"), kPPS, IDR()}, true},
      {"SPS of garbage", {garbage_sps, kPPS, IDR()}, true},
      {"SPS with POC type 1", {MakeSPS(1), kPPS, IDR()}, true},
      {"slice header byte only", {kSPS, kPPS, Hex("65")}, true},
      {"slice cut in its header", {kSPS, kPPS, Hex("65 88")}, true},
      {"slice of zeros", {kSPS, kPPS, zeros_slice}, true},
      {"slice of ones", {kSPS, kPPS, ones_slice}, false},  // ue(v) of one bit: every field 0, a valid header
      {"one byte of every type", {}, true},                // its one-byte SPS cannot be parsed
      {"empty units around an IDR", {{}, kSPS, {}, kPPS, {}, IDR(), {}}, false},
  };
  // Index 8 is the "one byte of every type" row, so a row added above it must move this index too.
  for (uint8_t type = 0; type < 32; ++type) cases[8].au.push_back({type});
  int64_t pts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdp::H264Format format;
    MpegtsMuxer m;
    m.H264Format = &format;
    const std::string path = Path(std::string(c.name) + ".ts");
    ASSERT_FALSE(muxertest::Open(m, path));
    base::Error err = muxertest::Write(m, c.au, pts += 3600);
    EXPECT_EQ(bool(err), c.error) << err.Text();
    // A good IDR afterwards is written as usual.
    EXPECT_FALSE(muxertest::Write(m, {kSPS, kPPS, IDR()}, pts += 3600));
    muxertest::Close(m);
    muxertest::Segment seg = muxertest::ReadSegment(path);
    // A refused unit leaves no PES behind, so only the good IDR is in the file; otherwise both
    // are.
    EXPECT_EQ(seg.pes.size(), c.error ? 1u : 2u);
  }
}

// A rotation on another thread, as the session's rotation task does it:
// every access unit lands in exactly one segment, whole and in order.
TEST_F(MuxerTest, RotationUnderTheLockLosesNothing) {
  ASSERT_FALSE(muxertest::Open(m_, Path("seg0.ts")));
  constexpr int kUnits = 400;
  constexpr int kRotations = 12;
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int n = 0; n < kUnits; ++n) {
      // An IDR every 25 units; the P bodies grow from 151 to 549 bytes, so rotations meet pictures
      // of varying packet counts.
      std::vector<Bytes> au = n % 25 == 0 ? std::vector<Bytes>{kSPS, kPPS, IDR()}
                                          : std::vector<Bytes>{P(static_cast<uint32_t>(n % 25), 150 + n % 400)};
      EXPECT_FALSE(Write(au, int64_t{n} * 3600));
      written.store(n + 1);
    }
  });
  // Rotation r waits for r * 400 / 13 units, 30 for the first and 369 for the twelfth, which
  // spreads the rotations over the run while the writer keeps going.
  for (int r = 1; r <= kRotations; ++r) {
    while (written.load() < r * kUnits / (kRotations + 1)) std::this_thread::yield();
    // Held from Close to Initialize, so the writer cannot find the muxer without a segment and
    // fail.
    std::lock_guard lock(m_.mutex());
    m_.Close();
    m_.FileName = Path("seg" + std::to_string(r) + ".ts");
    ASSERT_FALSE(m_.Initialize());
  }
  writer.join();
  muxertest::Close(m_);

  int64_t next_pts = 0;
  for (int r = 0; r <= kRotations; ++r) {
    SCOPED_TRACE(r);
    muxertest::Segment seg = muxertest::ReadSegment(Path("seg" + std::to_string(r) + ".ts"));
    // Two rotations may follow each other with no unit between them, which leaves an empty
    // segment.
    if (seg.pes.empty()) continue;
    EXPECT_EQ(seg.packets[0].pid, 0x0000);
    EXPECT_EQ(seg.packets[1].pid, 0x1000);
    EXPECT_TRUE(seg.packets[2].pcr_base);
    for (const tstest::Pes& pes : seg.pes) {
      // Unit n has PTS n * 3600, so one running value across all segments shows a lost, doubled or
      // misplaced unit at once.
      EXPECT_EQ(pes.pts, next_pts);
      next_pts += 3600;
    }
  }
  EXPECT_EQ(next_pts, int64_t{kUnits} * 3600);
}

TEST_F(MuxerTest, WriteWaitsForTheLock) {
  ASSERT_FALSE(muxertest::Open(m_, Path("0.ts")));
  std::atomic<bool> done{false};
  // Declared outside the locked scope so that join comes after the release; joining inside it
  // would deadlock.
  std::thread writer;
  {
    std::lock_guard lock(m_.mutex());
    writer = std::thread([&] {
      EXPECT_FALSE(Write({kSPS, kPPS, IDR()}, 0));
      done = true;
    });
    // Gives the writer time to reach the lock. A slow start cannot make the check below fail,
    // since done is then still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
  }
  writer.join();
  EXPECT_TRUE(done.load());
  // Released again. (try_lock rather than try_lock_for: ThreadSanitizer
  // does not see the lock taken by pthread_mutex_clocklock.)
  std::unique_lock lock(m_.mutex(), std::defer_lock);
  // Trying instead of waiting turns a lock left held by WriteH264 into a failed check rather than
  // a hang.
  EXPECT_TRUE(lock.try_lock());
  m_.Close();
}

}  // namespace
}  // namespace converter
