/*
 * Feeds access units to the transport stream writer and checks the packets that come out, by exact
 * bytes or after parsing them back. Data runs from the writer through a buffer into memory, so a
 * test has to flush before it looks at the output. The writer keeps state between access units: a
 * continuity counter per PID and the distance to the last tables and the last PCR. What a unit
 * looks like therefore depends on those before it, and tests that run through many stream layouts
 * build a new writer for each case.
 */
#include "platform/mpegts/writer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/platform/mpegts/memory_output.h"
#include "tests/platform/mpegts/ts_reader.h"

namespace mpegts {
namespace {

using tstest::Bytes;
using tstest::Hex;
using tstest::Packet;
using tstest::Pes;

Bytes Repeat(uint8_t byte, size_t n) { return Bytes(n, byte); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A NAL unit of size bytes with the given header byte and a body that
// makes misplaced bytes show.
Bytes Unit(uint8_t header, size_t size) {
  // size must be at least 1, as the header byte is stored unconditionally. The body starts 0A 11
  // 18 and repeats only after 256 bytes, so a shift by one packet payload of 184 bytes is noticed.
  Bytes unit(size);
  unit[0] = header;
  for (size_t i = 1; i < size; ++i) unit[i] = static_cast<uint8_t>(i * 7 + 3);
  return unit;
}

const Bytes kSPS = Hex("67 64 00 1F AC D9 40 50 05 BB");
const Bytes kPPS = Hex("68 EB E3 CB");
// The sections expected for a single H.264 stream on PID 0x0100 that also carries the PCR; the map
// itself is on PID 0x1000.
const Bytes kPAT = Hex("00 B0 0D 00 00 C1 00 00 00 01 F0 00 71 10 D8 78");
const Bytes kPMT = Hex("02 B0 12 00 01 C1 00 00 E1 00 F0 00 1B E1 00 F0 00 15 BD 4D 56");

// One writer with the single H.264 track over memory.
class WriterTest : public ::testing::Test {
 protected:
  // The byte arrays of the initializer list live until the caller's full expression ends, so the
  // views stay valid for the whole of WriteH264. The returned error tests true on failure, hence
  // the ASSERT_FALSE around the calls.
  base::Error Write(std::initializer_list<Bytes> units, int64_t pts, int64_t dts) {
    std::vector<h264::NalView> views(units.begin(), units.end());
    return writer_.WriteH264(track(), pts, dts, views);
  }
  // PTS and DTS are equal, so the PES header has the short form of 14 bytes. 0x65 is NAL type 5,
  // an IDR slice; 0x41 below is type 1, a slice of a non-IDR picture.
  base::Error WriteIDR(int64_t pts, size_t size = 30) { return Write({kSPS, kPPS, Unit(0x65, size)}, pts, pts); }
  base::Error WriteP(int64_t pts, size_t size = 30) { return Write({Unit(0x41, size)}, pts, pts); }

  // Taken from the writer's own list, where the PID has been assigned; tracks_ was declared with
  // PID 0.
  const Track& track() const { return writer_.tracks()[0]; }

  // Flushes first, since bytes still in buffer_ are not yet in out_. A parse error shows up as
  // text and fails the test, but the packets are still returned.
  std::vector<Packet> Packets() {
    EXPECT_FALSE(buffer_.Flush());
    std::vector<Packet> packets;
    std::string err = tstest::ParsePackets(out_.data(), &packets);
    EXPECT_EQ(err, "");
    return packets;
  }
  std::vector<Pes> PesOf(const std::vector<Packet>& packets) {
    std::vector<Pes> pes;
    EXPECT_EQ(tstest::GatherPes(packets, 0x0100, &pes), "");
    return pes;
  }

  // The order of these members matters: buffer_ points to out_, and writer_ is built from buffer_
  // and tracks_. Members are constructed in this order and destroyed in reverse.
  tstest::MemoryOutput out_;
  BufferedWriter buffer_{&out_};
  Track tracks_[1] = {Track{}};
  Writer writer_{&buffer_, tracks_};
};

// PID 0 in a track asks the writer to choose one. The tables are not sent on construction but
// together with the first access unit.
TEST_F(WriterTest, TrackOfPidZeroGets0x0100AndCreatingWritesNothing) {
  EXPECT_EQ(track().pid, 0x0100);
  EXPECT_EQ(buffer_.Buffered(), 0u);
  EXPECT_TRUE(Packets().empty());
}

TEST_F(WriterTest, FirstAccessUnitByteForByte) {
  const Bytes idr = Unit(0x65, 20);
  ASSERT_FALSE(Write({kSPS, kPPS, idr}, 900000, 900000));
  std::vector<Packet> packets = Packets();
  ASSERT_EQ(packets.size(), 3u);
  // Both table PIDs start at counter 0, the low digit of the fourth byte.
  EXPECT_EQ(packets[0].raw, Cat({Hex("47 40 00 10 00"), kPAT, Repeat(0xFF, 188 - 5 - kPAT.size())}));
  EXPECT_EQ(packets[1].raw, Cat({Hex("47 50 00 10 00"), kPMT, Repeat(0xFF, 188 - 5 - kPMT.size())}));
  // 66 bytes of PES in a packet whose field of 8 bytes leaves 176: the
  // field grows by 110 stuffing bytes to adaptation_field_length 117.
  const Bytes pes = Cat({Hex("00 00 01 E0 00 00 80 80 05 21 00 37 77 41"), Hex("00 00 00 01 09 F0"), Hex("00 00 00 01"),
                         kSPS, Hex("00 00 00 01"), kPPS, Hex("00 00 00 01"), idr});
  // 14 header + 6 delimiter + 4 + 10 SPS + 4 + 4 PPS + 4 + 20 slice = 66.
  ASSERT_EQ(pes.size(), 66u);
  // 0x30 says that field and payload are both present, with counter 0. Flags 0x50 are random
  // access (0x40) and PCR (0x10); the PCR base is 900000 - 9000 = 891000.
  EXPECT_EQ(packets[2].raw, Cat({Hex("47 41 00 30 75 50 00 06 CC 3C 7E 00"), Repeat(0xFF, 110), pes}));
}

TEST_F(WriterTest, DelimiterIsNotDoubled) {
  const Bytes slice = Unit(0x41, 10);
  ASSERT_FALSE(Write({Hex("09 30"), slice}, 0, 0));
  std::vector<Pes> pes = PesOf(Packets());
  ASSERT_EQ(pes.size(), 1u);
  // The caller's delimiter stays as it is, 09 30, and takes the place of the 09 F0 that the writer
  // otherwise puts in front.
  EXPECT_EQ(pes[0].payload, Cat({Hex("00 00 00 01 09 30 00 00 00 01"), slice}));
}

TEST_F(WriterTest, ReorderedPictureCarriesDtsAndPcrFromIt) {
  ASSERT_FALSE(Write({Unit(0x41, 40)}, 900000, 896400));
  std::vector<Packet> packets = Packets();
  std::vector<Pes> pes = PesOf(packets);
  ASSERT_EQ(pes.size(), 1u);
  EXPECT_EQ(pes[0].header, Hex("00 00 01 E0 00 00 80 C0 0A 31 00 37 77 41 11 00 37 5B 21"));
  const Packet& first = packets[pes[0].first_packet];
  // The PCR follows the DTS and not the PTS: 896400 - 9000 = 887400. As the writer's first access
  // unit it gets a PCR even without an IDR slice, so the flags are 0x10 alone.
  EXPECT_EQ(first.pcr_base, 896400u - 9000u);
  EXPECT_FALSE(first.random_access);
  EXPECT_EQ(first.field_flags, 0x10);
}

TEST_F(WriterTest, TimestampsModulo2pow33AndPcrOfDtsZero) {
  constexpr int64_t k2pow33 = int64_t{1} << 33;
  ASSERT_FALSE(WriteIDR(0));
  ASSERT_FALSE(WriteIDR(k2pow33 + 3600));
  std::vector<Packet> packets = Packets();
  std::vector<Pes> pes = PesOf(packets);
  ASSERT_EQ(pes.size(), 2u);
  EXPECT_EQ(packets[pes[0].first_packet].pcr_base, uint64_t(k2pow33 - 9000));
  EXPECT_EQ(packets[pes[0].first_packet].pcr_reserved, 0x3F);
  EXPECT_EQ(packets[pes[0].first_packet].pcr_extension, 0);
  EXPECT_EQ(pes[0].pts, 0);
  EXPECT_EQ(pes[1].pts, 3600);
  // The DTS is 3600 after the wrap, and 3600 - 9000 = -5400 wraps back below 2^33.
  EXPECT_EQ(packets[pes[1].first_packet].pcr_base, uint64_t(k2pow33 - 5400));
}

// Which access units (1-based) get the tables in front and which a PCR,
// for a run of access units with IDR slices at the given places.
TEST_F(WriterTest, TableAndPcrCadence) {
  // Tables come with the first access unit, with an IDR and 40 units after the last tables; a PCR
  // comes with the first, with an IDR and three units after the last PCR. An IDR restarts both
  // counts: with IDRs at 1 and 5 the next tables are at 45, not 41, and the PCRs go 4, 5, 8.
  struct Case {
    const char* name;
    int count;
    std::set<int> idr;
    std::set<int> tables;
    std::set<int> pcr;
  } cases[] = {
      {"no IDR", 45, {}, {1, 41}, {1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 37, 40, 43}},
      {"IDR first and fifth", 45, {1, 5}, {1, 5, 45}, {1, 4, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35, 38, 41, 44}},
      {"IDR right after PCR", 12, {1, 2, 3}, {1, 2, 3}, {1, 2, 3, 6, 9, 12}},
      {"IDR at 40", 81, {40}, {1, 40, 80}, {1,  4,  7,  10, 13, 16, 19, 22, 25, 28, 31, 34, 37, 40,
                                            43, 46, 49, 52, 55, 58, 61, 64, 67, 70, 73, 76, 79}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tstest::MemoryOutput out;
    BufferedWriter buffer(&out);
    Track tracks[1];
    Writer writer(&buffer, tracks);
    for (int i = 1; i <= c.count; ++i) {
      Bytes slice = Unit(c.idr.count(i) ? 0x65 : 0x41, 50);
      h264::NalView units[] = {slice};
      ASSERT_FALSE(writer.WriteH264(writer.tracks()[0], i * 3600, i * 3600, units));
    }
    ASSERT_FALSE(buffer.Flush());
    std::vector<Packet> packets;
    ASSERT_EQ(tstest::ParsePackets(out.data(), &packets), "");
    std::set<int> tables, pcr, random_access;
    int au = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      // An access unit has one packet with the start flag on the video PID, so counting those
      // numbers the units from 1.
      if (packets[i].pid != 0x0100 || !packets[i].unit_start) continue;
      ++au;
      // Tables count for a unit only when PAT and PMT, in this order, are directly in front of its
      // first packet. The test on i keeps the index from running below zero.
      if (i >= 2 && packets[i - 2].pid == 0 && packets[i - 1].pid == 0x1000) tables.insert(au);
      if (packets[i].pcr_base) pcr.insert(au);
      if (packets[i].random_access) random_access.insert(au);
    }
    EXPECT_EQ(au, c.count);
    EXPECT_EQ(tables, c.tables);
    EXPECT_EQ(pcr, c.pcr);
    EXPECT_EQ(random_access, c.idr);
  }
}

// The last (or only) packet of an access unit is filled up by stuffing in
// the adaptation field. slice is the size of the one slice unit; the PES
// around it adds 24 bytes (header 14, delimiter 6, start code 4).
TEST_F(WriterTest, StuffingFillsTheLastPacket) {
  const Bytes pcr = Hex("00 00 00 00 7E 00");  // DTS 9000
  // A packet has 184 bytes behind its header, 176 when the field with a PCR takes 8. So a slice of
  // 160 fits exactly without PCR (160 + 24), and one of 152 with it. With slice 60, 100 bytes are
  // missing: length 0x63 = 99, flags, 98 bytes of 0xFF. With 152 + 181 the second packet lacks
  // three: 02 00 FF.
  struct Case {
    const char* name;
    bool with_pcr;  // written as the segment's first access unit
    size_t slice;
    size_t packets;
    Bytes last_field;  // adaptation field of the last packet, length byte first
  } cases[] = {
      {"exact fit", false, 160, 1, {}},
      {"one missing", false, 159, 1, Hex("00")},
      {"two missing", false, 158, 1, Hex("01 00")},
      {"hundred missing", false, 60, 1, Cat({Hex("63 00"), Repeat(0xFF, 98)})},
      {"smallest", false, 1, 1, Cat({Hex("9E 00"), Repeat(0xFF, 157)})},
      {"exact fit after pcr", true, 152, 1, Cat({Hex("07 10"), pcr})},
      {"one missing with pcr", true, 151, 1, Cat({Hex("08 10"), pcr, Hex("FF")})},
      {"ten missing with pcr", true, 142, 1, Cat({Hex("11 10"), pcr, Repeat(0xFF, 10)})},
      {"second packet one missing", false, 160 + 183, 2, Hex("00")},
      {"second packet exact", true, 152 + 184, 2, {}},
      {"second packet three missing", true, 152 + 181, 2, Hex("02 00 FF")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tstest::MemoryOutput out;
    BufferedWriter buffer(&out);
    Track tracks[1];
    Writer writer(&buffer, tracks);
    Bytes first = Unit(0x41, 10);
    Bytes slice = Unit(0x41, c.slice);
    h264::NalView first_units[] = {first};
    h264::NalView units[] = {slice};
    // A small access unit in front uses up the tables and the first PCR, so that the measured one,
    // the second, has neither.
    if (!c.with_pcr) {
      ASSERT_FALSE(writer.WriteH264(writer.tracks()[0], 9000, 9000, first_units));
    }
    ASSERT_FALSE(buffer.Flush());
    // Must follow the flush, or bytes of the first access unit would be parsed along with the
    // measured one.
    size_t skip = out.data().size();
    ASSERT_FALSE(writer.WriteH264(writer.tracks()[0], 9000, 9000, units));
    ASSERT_FALSE(buffer.Flush());
    std::vector<Packet> packets;
    ASSERT_EQ(tstest::ParsePackets(Bytes(out.data().begin() + skip, out.data().end()), &packets), "");
    // Afterwards index 0 is the packet with the PCR, which the loop below relies on.
    if (c.with_pcr) packets.erase(packets.begin(), packets.begin() + 2);  // the tables
    ASSERT_EQ(packets.size(), c.packets);
    for (size_t i = 0; i + 1 < packets.size(); ++i) {
      // Stuffing belongs in the last packet alone; an earlier one has a field only to carry the
      // PCR.
      EXPECT_EQ(packets[i].has_field, c.with_pcr && i == 0) << "packet " << i;
    }
    const Packet& last = packets.back();
    // 1 means payload only, 3 means field and payload. An exact fit must not leave an empty field
    // behind.
    EXPECT_EQ(last.adaptation_field_control, c.last_field.empty() ? 1 : 3);
    EXPECT_EQ(Bytes(last.raw.begin() + 4, last.raw.begin() + 4 + c.last_field.size()), c.last_field);
    std::vector<Pes> pes;
    ASSERT_EQ(tstest::GatherPes(packets, 0x0100, &pes), "");
    ASSERT_EQ(pes.size(), 1u);
    EXPECT_EQ(pes[0].payload, Cat({Hex("00 00 00 01 09 F0 00 00 00 01"), slice}));
  }
}

TEST_F(WriterTest, LargeAccessUnitIsCutIntoFullPacketsInOrder) {
  const Bytes sei = Unit(0x06, 33);
  const Bytes a = Unit(0x65, 9000);
  const Bytes b = Unit(0x65, 1);
  const Bytes c = Unit(0x65, 25000);
  ASSERT_FALSE(Write({kSPS, kPPS, sei, a, b, c}, 123456, 123456));
  std::vector<Packet> packets = Packets();
  std::vector<Pes> pes = PesOf(packets);
  ASSERT_EQ(pes.size(), 1u);
  const Bytes sc = Hex("00 00 00 01");
  EXPECT_EQ(pes[0].payload, Cat({sc, Hex("09 F0"), sc, kSPS, sc, kPPS, sc, sei, sc, a, sc, b, sc, c}));
  // Skips the two tables, the first video packet with its PCR and the last one. The PES has 34092
  // bytes: 176 in the first packet, 184 full packets of 184, and 60 in the last, which is stuffed.
  for (size_t i = 3; i + 1 < packets.size(); ++i) {
    EXPECT_FALSE(packets[i].has_field) << i;
    EXPECT_FALSE(packets[i].unit_start) << i;
  }
}

TEST_F(WriterTest, ContinuityCountersRunPerPidModulo16) {
  ASSERT_FALSE(WriteIDR(0, 400));  // tables and 3 packets
  // With 61 access units the tables come at the 1st and 41st, so their PIDs have two packets each.
  // The video PID has 3 + 60 x 2 = 123, enough to wrap several times.
  for (int i = 1; i <= 60; ++i) ASSERT_FALSE(WriteP(i * 3600, 250));
  std::vector<Packet> packets = Packets();
  std::map<uint16_t, std::vector<int>> counters;
  for (const Packet& p : packets) counters[p.pid].push_back(p.counter);
  ASSERT_EQ(counters.size(), 3u);
  for (auto& [pid, seq] : counters) {
    ASSERT_GE(seq.size(), 2u) << pid;
    for (size_t i = 0; i < seq.size(); ++i) EXPECT_EQ(seq[i], static_cast<int>(i % 16)) << "PID " << pid;
  }
  EXPECT_GT(counters[0x0100].size(), 16u);
}

TEST_F(WriterTest, ANextWriterContinuesTheCountersOfEveryPid) {
  ASSERT_FALSE(WriteIDR(0, 400));
  for (int i = 1; i <= 44; ++i) ASSERT_FALSE(WriteP(i * 3600, 250));  // tables again at the 40th
  std::vector<Packet> first = Packets();
  std::map<uint16_t, int> next;
  // Overwritten with each packet, so what remains per PID is the counter that the next packet must
  // have. For the video PID that is (3 + 44 x 2) mod 16 = 11.
  for (const Packet& p : first) next[p.pid] = (p.counter + 1) % 16;
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[0x0000], 2);

  // The snapshot holds the next counter to use, not the last one used.
  const Writer::Continuity c = writer_.continuity();
  EXPECT_EQ(c.pat, next[0x0000]);
  EXPECT_EQ(c.pmt, next[0x1000]);
  EXPECT_EQ(c.tracks[0], next[0x0100]);

  tstest::MemoryOutput out;
  BufferedWriter buffer(&out);
  Writer second(&buffer, tracks_);
  // Has to come before the first write, since that already sends a PAT, a PMT and video packets
  // with these counters.
  second.ContinueFrom(c);
  const Bytes slice = Unit(0x41, 500);
  for (int i = 45; i <= 47; ++i) {
    std::vector<h264::NalView> units = {slice};
    ASSERT_FALSE(second.WriteH264(second.tracks()[0], i * 3600, i * 3600, units));
  }
  ASSERT_FALSE(buffer.Flush());
  std::vector<Packet> packets;
  ASSERT_EQ(tstest::ParsePackets(out.data(), &packets), "");
  // A new writer still opens with the tables and a PCR.
  ASSERT_GE(packets.size(), 3u);
  EXPECT_EQ(packets[0].pid, 0x0000);
  EXPECT_EQ(packets[1].pid, 0x1000);
  EXPECT_TRUE(packets[2].pcr_base);
  for (const Packet& p : packets) {
    // The map goes on from the first writer's packets, so a jump at the seam fails just like one
    // within the new output.
    EXPECT_EQ(p.counter, next[p.pid]) << "PID " << p.pid;
    next[p.pid] = (p.counter + 1) % 16;
  }
}

TEST_F(WriterTest, InputItCannotWriteIsRefusedAndWritesNothing) {
  const Bytes slice = Unit(0x41, 10);
  const Bytes empty;
  struct Case {
    const char* name;
    std::vector<h264::NalView> units;
    uint16_t pid;
  } cases[] = {
      {"no units", {}, 0x0100},
      {"first unit empty", {empty, slice}, 0x0100},
      {"later unit empty", {slice, empty}, 0x0100},
      {"unknown track", {slice}, 0x0200},
      {"track without PID", {slice}, 0},
  };
  for (const Case& c : cases) {
    Track track{.pid = c.pid};
    // All of the input is checked before the first byte goes out: a good slice followed by an
    // empty unit still leaves the buffer empty. PID 0 is accepted when creating a writer but not
    // here, where the track must be one from its list.
    EXPECT_TRUE(writer_.WriteH264(track, 0, 0, c.units)) << c.name;
    EXPECT_EQ(buffer_.Buffered(), 0u) << c.name;
  }
  // The refusals left the writer as new: the next unit is the first.
  ASSERT_FALSE(WriteP(0));
  std::vector<Packet> packets = Packets();
  // PAT, PMT and one video packet. Counter 0 and the PCR show that the refused calls used up
  // neither counters nor the first-unit state.
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].counter, 0);
  EXPECT_TRUE(packets[2].pcr_base);
}

TEST(WriterTracksTest, PidsAndTheProgramMap) {
  tstest::MemoryOutput out;
  BufferedWriter buffer(&out);
  Track tracks[] = {Track{.pid = 0x0100}, Track{}, Track{.pid = 0x0300}, Track{}};
  Writer writer(&buffer, tracks);
  ASSERT_EQ(writer.tracks().size(), 4u);
  EXPECT_EQ(writer.tracks()[0].pid, 0x0100);
  // Assigned PIDs pass over the ones in use: 0x0100 is taken, so the second track gets 0x0101. The
  // last gets 0x0102, the next free one, not 0x0103 by its place in the list.
  EXPECT_EQ(writer.tracks()[1].pid, 0x0101);
  EXPECT_EQ(writer.tracks()[2].pid, 0x0300);
  EXPECT_EQ(writer.tracks()[3].pid, 0x0102);

  // The first access unit's track becomes the PCR track.
  const Bytes slice = Unit(0x65, 10);
  h264::NalView units[] = {slice};
  ASSERT_FALSE(writer.WriteH264(writer.tracks()[2], 0, 0, units));
  ASSERT_FALSE(buffer.Flush());
  std::vector<Packet> packets;
  ASSERT_EQ(tstest::ParsePackets(out.data(), &packets), "");
  ASSERT_EQ(packets.size(), 3u);
  // This payload still begins with the pointer_field, so offsets are one higher than in the
  // section: PCR_PID at 9 instead of 8, the low byte of section_length at 3 instead of 2. The
  // length is 12 + 20 + 4 - 3 = 33.
  const Bytes& pmt = packets[1].payload;
  EXPECT_EQ(Bytes(pmt.begin() + 9, pmt.begin() + 11), Hex("E3 00"));  // PCR_PID
  EXPECT_EQ(pmt[3], 12 + 5 * 4 + 4 - 3 + 0) << "section_length";
  EXPECT_EQ(packets[2].pid, 0x0300);
}

}  // namespace
}  // namespace mpegts
