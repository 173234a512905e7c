#include "platform/g711/expansion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/support/support.h"

namespace g711 {
namespace {

using testsupport::ShellQuote;

TEST(G711Expansion, KnownCodes) {
  struct Case {
    bool mulaw;
    uint8_t code;
    int16_t linear;
  };
  const Case cases[] = {
      {true, 0x00, -32124},                    // loudest negative
      {true, 0x80, 32124},                     // loudest positive
      {true, 0xFF, 0},                         // the two zeros of mu-law
      {true, 0x7F, 0},      {true, 0xFE, 8},   // smallest step above zero
      {true, 0x7E, -8},     {false, 0xD5, 8},  // A-law has no zero: +8 and -8 are closest
      {false, 0x55, -8},    {false, 0xAA, 32256}, {false, 0x2A, -32256},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Table(c.mulaw)[c.code], c.linear) << (c.mulaw ? "mu-law" : "A-law") << " code " << int(c.code);
  }
}

// A table as raw 16-bit little-endian PCM, the form ffmpeg reads as s16le.
std::string TableBytes(const ExpansionTable& table) {
  std::string bytes;
  for (int16_t v : table) {
    bytes += static_cast<char>(static_cast<uint16_t>(v) & 0xFF);
    bytes += static_cast<char>(static_cast<uint16_t>(v) >> 8);
  }
  return bytes;
}

// ffmpeg's G.711 decoder and encoder are written by others from the same
// recommendation: decoding all 256 codes must give our tables exactly, and
// encoding our tables must give the codes back (the round trip), except
// mu-law's negative zero 0x7F, which encodes as the positive zero 0xFF.
TEST(G711Expansion, AgreesWithAnIndependentCodecBothWays) {
  testsupport::TempDir dir;
  std::string codes;
  for (int c = 0; c < 256; ++c) codes += static_cast<char>(c);
  const auto codes_path = dir.path() / "codes.raw";
  testsupport::WriteFile(codes_path, codes);

  for (bool mulaw : {true, false}) {
    SCOPED_TRACE(mulaw ? "mu-law" : "A-law");
    const std::string format = mulaw ? "mulaw" : "alaw";
    const ExpansionTable& table = Table(mulaw);

    const auto decoded_path = dir.path() / (format + "-decoded.raw");
    auto decoded = testsupport::Run("ffmpeg -nostdin -v error -y -f " + format + " -ar 8000 -ac 1 -i " +
                                    ShellQuote(codes_path.string()) + " -f s16le " + ShellQuote(decoded_path.string()));
    ASSERT_EQ(decoded.status, 0) << decoded.output;
    EXPECT_EQ(testsupport::ReadFile(decoded_path), TableBytes(table));

    const auto linear_path = dir.path() / (format + "-linear.raw");
    testsupport::WriteFile(linear_path, TableBytes(table));
    const auto encoded_path = dir.path() / (format + "-encoded.raw");
    auto encoded =
        testsupport::Run("ffmpeg -nostdin -v error -y -f s16le -ar 8000 -ac 1 -i " + ShellQuote(linear_path.string()) +
                         " -f " + format + " " + ShellQuote(encoded_path.string()));
    ASSERT_EQ(encoded.status, 0) << encoded.output;
    std::string expected = codes;
    if (mulaw) expected[0x7F] = static_cast<char>(0xFF);
    EXPECT_EQ(testsupport::ReadFile(encoded_path), expected);
  }
}

}  // namespace
}  // namespace g711
