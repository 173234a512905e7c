/*
 * Checks the two steps of reading an H.264 NAL unit: stripping the escape bytes, then pulling bit
 * fields out of what is left. Most cases are fixed tables of input and expected result. Two seeded
 * random tests send data through the test support writers and back, so a failure repeats on the
 * next run. The BitReader tests hand their bytes straight to the reader without the stripping
 * step, so a run such as 00 00 03 in them would be plain data.
 */
#include "platform/h264/bit_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/h264/emulation_prevention.h"
#include "tests/support/h264/bit_writer.h"

namespace h264 {
namespace {

TEST(EmulationPreventionTest, RemovesEveryThreeAfterTwoZeros) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
  };
  // The zero count starts anew after a dropped 03. In 00 00 03 00 03 the first 03 goes, one zero
  // follows, and the second 03 stays; with two zeros in between, as in "back to back", both go.
  const Case cases[] = {
      {"empty", {}, {}},
      {"nothing to remove", {0x67, 0x42, 0x00, 0x1F}, {0x67, 0x42, 0x00, 0x1F}},
      {"before 01", {0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
      {"before 00", {0x00, 0x00, 0x03, 0x00, 0x01}, {0x00, 0x00, 0x00, 0x01}},
      {"before 03 keeps the second", {0x00, 0x00, 0x03, 0x03}, {0x00, 0x00, 0x03}},
      {"at the end (cabac_zero_word)", {0x11, 0x00, 0x00, 0x03}, {0x11, 0x00, 0x00}},
      {"one zero is not enough", {0x00, 0x03, 0x00, 0x03}, {0x00, 0x03, 0x00, 0x03}},
      {"zero run restarts after removal", {0x00, 0x00, 0x03, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x03}},
      {"back to back", {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00}},
      {"three zeros then 03", {0x00, 0x00, 0x00, 0x03, 0x05}, {0x00, 0x00, 0x00, 0x05}},
      {"03 before the zeros stays", {0x03, 0x00, 0x00, 0x03, 0x02}, {0x03, 0x00, 0x00, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = {0xAA, 0xBB};  // replaced, not appended to
    RemoveEmulationPrevention(c.in, out);
    EXPECT_EQ(out, c.out);
  }
}

// The room is counted in bytes written, not bytes read: five input bytes are used to fill four,
// because the 03 is dropped. The return value is the number written, so no room at all gives 0.
TEST(EmulationPreventionTest, PrefixStopsAtTheBufferEnd) {
  const Bytes in = {0x65, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03};
  std::array<uint8_t, 4> out{};
  ASSERT_EQ(RemoveEmulationPrevention(in, std::span<uint8_t>(out)), 4u);
  EXPECT_EQ((Bytes(out.begin(), out.end())), (Bytes{0x65, 0x00, 0x00, 0x01}));
  EXPECT_EQ(RemoveEmulationPrevention(in, std::span<uint8_t>()), 0u);
}

TEST(EmulationPreventionTest, ReusedBufferKeepsItsStorage) {
  Bytes big(1000, 0x11);
  Bytes out;
  RemoveEmulationPrevention(big, out);
  // Taken after the first call, since an empty vector has no storage worth comparing. Going from
  // 1000 bytes to 3 must then shrink the size without a new allocation.
  const uint8_t* storage = out.data();
  const Bytes small = {0x00, 0x00, 0x03, 0x01};
  RemoveEmulationPrevention(small, out);
  EXPECT_EQ(out, (Bytes{0x00, 0x00, 0x01}));
  EXPECT_EQ(out.data(), storage);
}

TEST(EmulationPreventionTest, UndoesTheEncoderSide) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Mostly zeros and small values, where start code emulation happens.
    Bytes rbsp(rng() % 64);
    for (auto& b : rbsp) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 4);
    if (!rbsp.empty() && rbsp.back() == 0) rbsp.back() = 0x80;  // an RBSP ends in its stop bit
    Bytes escaped = testsupport::AddEmulationPrevention(rbsp);
    // Written as i + 2 < size because size() - 2 would wrap around for outputs shorter than two
    // bytes, and a round may well be empty.
    for (size_t i = 0; i + 2 < escaped.size(); ++i) {
      ASSERT_FALSE(escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] <= 2) << "start code emulated";
    }
    Bytes out;
    RemoveEmulationPrevention(escaped, out);
    ASSERT_EQ(out, rbsp);
  }
}

TEST(BitReaderTest, FixedWidthFieldsAcrossBytes) {
  const Bytes data = {0b1010'1100, 0b0101'0011, 0xFF, 0x00, 0x12, 0x34, 0x56, 0x78};
  BitReader r(data);
  EXPECT_EQ(r.ReadBits(0), 0u);
  EXPECT_TRUE(r.ReadFlag());
  EXPECT_EQ(r.ReadBits(3), 0b010u);
  // The flag and the three bits before leave four bits, 1100, in the first byte; the other two,
  // 01, come from the top of the second.
  EXPECT_EQ(r.ReadBits(6), 0b1100'01u);  // crosses into the second byte
  EXPECT_EQ(r.ReadBits(6), 0b01'0011u);
  EXPECT_EQ(r.ReadBits(16), 0xFF00u);
  EXPECT_EQ(r.BitsLeft(), 32u);
  EXPECT_EQ(r.ReadBits(32), 0x12345678u);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.BitsLeft(), 0u);
}

// With n leading zeros the value is 2^n - 1 plus the n bits after the first one. For 00111 that is
// 3 + 3 = 6. The signed reading maps odd k to (k + 1) / 2 and even k to -k / 2, so 6 becomes -3.
TEST(BitReaderTest, ExpGolombCodes) {
  struct Case {
    Bytes data;
    uint32_t ue;
    int32_t se;
  };
  // ue(v) and se(v) of the same bits, 9.1 Table 9-2 and 9-3.
  const Case cases[] = {
      {{0b1000'0000}, 0, 0},
      {{0b0100'0000}, 1, 1},
      {{0b0110'0000}, 2, -1},
      {{0b0010'0000}, 3, 2},
      {{0b0011'1000}, 6, -3},
      {{0b0001'0000, 0}, 7, 4},
      // 31 leading zeros: the largest code that fits.
      {{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, 4294967294u, -2147483647},
      {{0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, 2147483647u, 1073741824},
      {{0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02}, 2147483648u, -1073741824},
  };
  for (const auto& c : cases) {
    BitReader ue(c.data);
    EXPECT_EQ(ue.ReadUE(), c.ue);
    EXPECT_TRUE(ue.ok());
    BitReader se(c.data);
    EXPECT_EQ(se.ReadSE(), c.se);
    EXPECT_TRUE(se.ok());
  }
}

TEST(BitReaderTest, FailuresAreStickyAndReadZero) {
  struct Case {
    const char* name;
    Bytes data;
    void (*read)(BitReader&);
  };
  // The u(33) and 32-zero inputs hold 40 and 72 bits, enough for what is asked, so it is the width
  // limit that must fail them and not the end of the data.
  const Case cases[] = {
      {"u(n) past the end", {0xFF}, [](BitReader& r) { r.ReadBits(9); }},
      {"u(33)", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, [](BitReader& r) { r.ReadBits(33); }},
      {"u(-1)", {0xFF}, [](BitReader& r) { r.ReadBits(-1); }},
      {"ue(v) all zeros", {0x00, 0x00}, [](BitReader& r) { r.ReadUE(); }},
      {"ue(v) suffix cut", {0b0001'0000}, [](BitReader& r) { r.ReadUE(), r.ReadUE(); }},
      {"ue(v) of 32 leading zeros",
       {0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00},
       [](BitReader& r) { r.ReadUE(); }},
      {"se(v) past the end", {}, [](BitReader& r) { r.ReadSE(); }},
      {"skip past the end", {0xFF}, [](BitReader& r) { r.Skip(9); }},
      {"empty", {}, [](BitReader& r) { r.ReadFlag(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitReader r(c.data);
    c.read(r);
    EXPECT_FALSE(r.ok());
    // Holds even where bits were left unread, as after u(33), so a loop that polls the reader ends
    // after a failure.
    EXPECT_EQ(r.BitsLeft(), 0u);
    EXPECT_EQ(r.ReadBits(1), 0u);
    EXPECT_EQ(r.ReadUE(), 0u);
    EXPECT_FALSE(r.MoreRBSPData());
    EXPECT_FALSE(r.ok());
  }
}

TEST(BitReaderTest, MoreRBSPDataStopsAtTheStopBit) {
  // Fields 101, stop bit, zero padding, then a cabac_zero_word-like tail.
  const Bytes data = {0b1011'0000, 0x00};
  BitReader r(data);
  EXPECT_TRUE(r.MoreRBSPData());
  r.ReadBits(2);
  EXPECT_TRUE(r.MoreRBSPData());
  // Moves onto the last one bit of the data, at index 3; with only the stop bit and zeros ahead,
  // no payload remains.
  r.ReadBits(1);
  EXPECT_FALSE(r.MoreRBSPData());
  EXPECT_FALSE(BitReader(Bytes{0x00, 0x00}).MoreRBSPData());
  EXPECT_FALSE(BitReader(Bytes{0x80}).MoreRBSPData());
  // The one bit in 0x01 is payload here, because a later one bit, in 0x80, is the stop bit.
  EXPECT_TRUE(BitReader(Bytes{0x01, 0x80}).MoreRBSPData());
}

TEST(BitReaderTest, ReadsWhatTheWriterWrote) {
  std::mt19937_64 rng(11);
  struct Field {
    int kind;  // 0 u(n), 1 ue(v), 2 se(v)
    int bits;
    uint64_t u;
    int64_t s;
  };
  for (int round = 0; round < 100; ++round) {
    std::vector<Field> fields(1 + rng() % 40);
    testsupport::BitWriter w;
    for (auto& f : fields) {
      f.kind = static_cast<int>(rng() % 3);
      f.bits = static_cast<int>(rng() % 33);
      // Keeps the top f.bits bits, so 5 gives 0 to 31. Zero is handled apart because shifting a
      // 64-bit value by 64 is undefined. For ue and se the width only varies the magnitude, which
      // mixes short and long codes.
      uint64_t random = f.bits == 0 ? 0 : rng() >> (64 - f.bits);
      switch (f.kind) {
        case 0:
          f.u = random;
          w.PutBits(f.bits, f.u);
          break;
        case 1:
          f.u = random % 4294967295u;  // up to 2^32 - 2
          w.PutUE(f.u);
          break;
        default:
          f.s = static_cast<int64_t>(random % 2147483647u) * (rng() % 2 ? 1 : -1);
          w.PutSE(f.s);
      }
    }
    Bytes data = w.Take();
    BitReader r(data);
    // Nothing in the stream marks where a field begins, so the reads must repeat the order and
    // widths of the writes; one wrong length would shift each field after it.
    for (const auto& f : fields) {
      if (f.kind == 0) {
        ASSERT_EQ(r.ReadBits(f.bits), f.u);
      } else if (f.kind == 1) {
        ASSERT_EQ(r.ReadUE(), f.u);
      } else {
        ASSERT_EQ(r.ReadSE(), f.s);
      }
    }
    ASSERT_TRUE(r.ok());
    // Only the padding to a whole byte may remain, at most seven bits.
    EXPECT_LT(r.BitsLeft(), 8u);
  }
}

}  // namespace
}  // namespace h264
