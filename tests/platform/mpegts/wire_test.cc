// Golden bytes of the wire structures: CRC, PAT/PMT, PES header and
// adaptation field.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mpegts/adaptation_field.h"
#include "platform/mpegts/crc32.h"
#include "platform/mpegts/pes_header.h"
#include "platform/mpegts/psi.h"
#include "tests/platform/mpegts/ts_reader.h"

namespace mpegts {
namespace {

using tstest::Bytes;
using tstest::Hex;

Bytes Repeat(uint8_t byte, size_t n) { return Bytes(n, byte); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The second and third bytes hold section_length, which counts what follows them: 0x0D = 13 of the
// 16 bytes here, CRC included. F0 00 is PID 0x1000 of the program map under three reserved one
// bits.
const Bytes kPAT = Hex("00 B0 0D 00 00 C1 00 00 00 01 F0 00 71 10 D8 78");
// section_length 0x12 = 18 of 21 bytes. The first E1 00 is the PCR PID 0x0100 under its reserved
// bits; 1B E1 00 F0 00 is the entry of one stream, five bytes long.
const Bytes kPMT = Hex("02 B0 12 00 01 C1 00 00 E1 00 F0 00 1B E1 00 F0 00 15 BD 4D 56");

TEST(Crc32Test, CheckValueAndSectionResidue) {
  const std::string check = "123456789";
  // This is the check value of the CRC-32 of MPEG-2: start at all ones, most significant bit
  // first, no inversion at the end. The zlib variant gives another value for the same digits.
  EXPECT_EQ(Crc32(h264::ByteView(reinterpret_cast<const uint8_t*>(check.data()), check.size())), 0x0376E6E7u);
  // With no input the start value comes back unchanged, which also shows that nothing is inverted
  // at the end.
  EXPECT_EQ(Crc32({}), 0xFFFFFFFFu);
  // A section followed by its own CRC leaves no remainder.
  EXPECT_EQ(Crc32(kPAT), 0u);
  EXPECT_EQ(Crc32(kPMT), 0u);
}

TEST(PsiTest, SectionsOfTheOneProgram) {
  EXPECT_EQ(PATSection(), kPAT);
  const ElementaryStream video[] = {{kStreamTypeH264, 0x0100}};
  EXPECT_EQ(PMTSection(0x0100, video), kPMT);

  // Two streams: section_length grows by 5 and the CRC is computed anew.
  const ElementaryStream two[] = {{kStreamTypeH264, 0x0100}, {kStreamTypeH264, 0x0101}};
  // The first argument is the PCR PID, chosen apart from the stream list: 0x0101 appears as E1 01
  // at offset 8, although 0x0100 is listed first. The length byte goes from 0x12 to 0x17.
  Bytes pmt2 = PMTSection(0x0101, two);
  ASSERT_EQ(pmt2.size(), kPMT.size() + 5);
  EXPECT_EQ(pmt2[2], 0x17);
  EXPECT_EQ(Bytes(pmt2.begin() + 8, pmt2.begin() + 10), Hex("E1 01"));
  EXPECT_EQ(Crc32(pmt2), 0u);
}

TEST(PsiTest, SectionPacket) {
  std::array<uint8_t, kPacketSize> packet;
  // 0x40 marks the start of a section on PID 0. 0x15 is "payload only" (0x10) plus counter 5, and
  // the last 00 is the pointer_field, so the section begins right behind it. The rest of the 188
  // bytes is 0xFF.
  BuildSectionPacket(kPATPID, kPAT, 5, packet);
  EXPECT_EQ(Bytes(packet.begin(), packet.end()),
            Cat({Hex("47 40 00 15 00"), kPAT, Repeat(0xFF, 188 - 5 - kPAT.size())}));
  BuildSectionPacket(kPMTPID, kPMT, 15, packet);
  EXPECT_EQ(Bytes(packet.begin(), packet.end()),
            Cat({Hex("47 50 00 1F 00"), kPMT, Repeat(0xFF, 188 - 5 - kPMT.size())}));
}

TEST(PesHeaderTest, Layouts) {
  constexpr int64_t k2pow33 = int64_t{1} << 33;
  // The 33 bits are split 3, 15 and 15, each group followed by a one bit. For 90000 the top group
  // is 0, giving 21; the middle is 2, giving 00 05; the low one is 0x5F90, giving BF 21. The
  // leading digit is 2 for a PTS alone, or 3 and 1 when a different DTS follows.
  struct Case {
    const char* name;
    int64_t pts, dts;
    const char* hex;
  } cases[] = {
      {"pts only", 900000, 900000, "000001E0 0000 80 80 05 2100377741"},
      {"pts and dts", 900000, 896400, "000001E0 0000 80 C0 0A 3100377741 1100375B21"},
      {"one second", 90000, 90000, "000001E0 0000 80 80 05 210005BF21"},
      {"largest", k2pow33 - 1, k2pow33 - 1, "000001E0 0000 80 80 05 2FFFFFFFFF"},
      {"wraps at 2^33", k2pow33 + 90000, k2pow33 + 90000, "000001E0 0000 80 80 05 210005BF21"},
      {"negative wraps", -1, -1, "000001E0 0000 80 80 05 2FFFFFFFFF"},
      {"zero", 0, 0, "000001E0 0000 80 80 05 2100010001"},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, kMaxPESHeaderSize> out{};
    size_t n = WritePESHeader(out, kStreamIDVideo, c.pts, c.dts);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Hex(c.hex)) << c.name;
  }
}

TEST(AdaptationFieldTest, FlagsPcrAndStuffing) {
  // The 33-bit base is followed by six one bits and a 9-bit extension of zero. 891000 >> 1 is
  // 0x0006CC3C, and its low bit, 0, sits on top of 7E.
  const Bytes pcr = Hex("00 06 CC 3C 7E 00");  // base 891000
  AdaptationField none;
  AdaptationField with_pcr{.random_access = false, .has_pcr = true, .pcr_base = 891000};
  AdaptationField idr{.random_access = true, .has_pcr = true, .pcr_base = 891000};
  AdaptationField rai{.random_access = true, .has_pcr = false, .pcr_base = 0};
  // The first byte counts the bytes behind it, so a single missing byte is a lone 00 and the flags
  // byte appears only from two on. With 183 missing: B6 = 182 = flags plus 181 bytes of 0xFF.
  struct Case {
    const char* name;
    AdaptationField af;
    size_t stuffing;
    Bytes want;
  } cases[] = {
      {"no field", none, 0, {}},
      {"one byte missing", none, 1, Hex("00")},
      {"two bytes missing", none, 2, Hex("01 00")},
      {"five bytes missing", none, 5, Hex("04 00 FF FF FF")},
      {"183 bytes missing", none, 183, Cat({Hex("B6 00"), Repeat(0xFF, 181)})},
      {"pcr", with_pcr, 0, Cat({Hex("07 10"), pcr})},
      {"pcr, one byte missing", with_pcr, 1, Cat({Hex("08 10"), pcr, Hex("FF")})},
      {"idr", idr, 0, Cat({Hex("07 50"), pcr})},
      {"idr, three missing", idr, 3, Cat({Hex("0A 50"), pcr, Hex("FF FF FF")})},
      {"random access alone", rai, 0, Hex("01 40")},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 188> out{};
    size_t n = WriteAdaptationField(out.data(), c.af, c.stuffing);
    EXPECT_EQ(n, AdaptationFieldSize(c.af) + c.stuffing) << c.name;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.want) << c.name;
  }
}

// The base is DTS - 9000 modulo 2^33, so a DTS below 9000 wraps to the top of the range instead of
// turning negative.
TEST(AdaptationFieldTest, PcrBaseIsATenthOfASecondBeforeTheDts) {
  constexpr uint64_t k2pow33 = uint64_t{1} << 33;
  EXPECT_EQ(PCRBase(900000), 891000u);
  EXPECT_EQ(PCRBase(9000), 0u);
  EXPECT_EQ(PCRBase(0), k2pow33 - 9000);
  EXPECT_EQ(PCRBase(static_cast<int64_t>(k2pow33) + 9001), 1u);
  EXPECT_EQ(PCRBase(-1), k2pow33 - 9001);
}

}  // namespace
}  // namespace mpegts
