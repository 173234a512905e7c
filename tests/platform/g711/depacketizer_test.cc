#include "platform/g711/depacketizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace g711 {
namespace {

TEST(G711Depacketizer, SamplesAreThePayloadWhenItHoldsWholeSamples) {
  struct Case {
    const char* name;
    int channel_count;
    size_t payload_size;
    bool ok;
    bool too_large = false;
  };
  const Case cases[] = {
      {"mono 20 ms", 1, 160, true},
      {"mono one byte", 1, 1, true},
      {"stereo whole", 2, 160, true},
      {"stereo odd", 2, 161, false},
      {"three channels short", 3, 160, false},
      {"three channels whole", 3, 159, true},
      {"channel count 0 is one channel", 0, 161, true},
      {"negative channel count is one channel", -2, 7, true},
      {"empty mono", 1, 0, true},
      {"empty stereo", 2, 0, true},
      // At most half a second of 8 kHz mono per packet: what TCP could
      // carry in one frame would cost a core to encode.
      {"largest taken", 1, 4096, true},
      {"one byte over", 1, 4097, false, true},
      {"a whole interleaved frame", 1, 65531, false, true},
      {"over and not whole", 2, 4097, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> payload(c.payload_size);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    const Depacketizer dec(c.channel_count);
    auto [samples, err] = dec.Decode(payload);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Text();
      // A view of the payload itself: nothing copied, nothing changed.
      EXPECT_EQ(samples.data(), payload.data());
      EXPECT_EQ(samples.size(), payload.size());
    } else if (c.too_large) {
      EXPECT_TRUE(Is(err, kErrPayloadTooLarge));
      EXPECT_EQ(err.Text(), "received payload of more than 4096 bytes");
      EXPECT_TRUE(samples.empty());
    } else {
      EXPECT_TRUE(Is(err, kErrWrongPayloadSize));
      EXPECT_EQ(err.Text(), "received payload of wrong size");
      EXPECT_TRUE(samples.empty());
    }
  }
}

}  // namespace
}  // namespace g711
