// The fuzz target's body over seed inputs as an ordinary test: real streams
// of every flavour, and their truncations and corruptions.
#include <gtest/gtest.h>

#include "tests/codecs/codec_test_support.h"
#include "tests/codecs/fuzz_inflate_body.h"

namespace {

// Builds one fuzz input: a four-byte head of flavour, room4 with its low byte first, and cut, then
// the stream. A room4 of 2250 (0x08CA) is stored as CA 08.
Bytes seed(uint8_t flavour, uint16_t room4, uint8_t cut, const Bytes& stream) {
  Bytes s = {flavour, static_cast<uint8_t>(room4), static_cast<uint8_t>(room4 >> 8), cut};
  s.insert(s.end(), stream.begin(), stream.end());
  return s;
}

TEST(FuzzSeeds, RunCleanly) {
  const Bytes text = synthetic_text(9000, 31);
  const Bytes streams[] = {ref_deflate(text, 6, -15), ref_deflate(text, 9, 15, 1), ref_deflate(text, 1, 31),
                           ref_deflate(text, 0, -15), ref_deflate(text, 6, -15, 8, 4)};
  // Paired with streams by index, so both arrays must change together: window bits of -15, 15 and
  // 31 make raw, zlib and gzip streams for flavours 0, 1 and 2.
  const uint8_t flavours[] = {0, 1, 2, 0, 0};
  for (size_t i = 0; i < 5; i++) {
    for (uint16_t room4 : {uint16_t{2250}, uint16_t{100}, uint16_t{3000}}) {
      for (uint8_t cut : {uint8_t{0}, uint8_t{37}, uint8_t{200}}) {
        Bytes s = seed(flavours[i], room4, cut, streams[i]);
        EXPECT_TRUE(fuzz_inflate_one(s.data(), s.size())) << i;
        // Starting at 4 leaves the head intact, so damage falls on the stream alone; the first
        // cut, at 4, leaves a head with no stream.
        for (size_t at = 4; at < s.size(); at += 97) {
          Bytes bad = s;
          bad[at] ^= 0x5A;
          EXPECT_TRUE(fuzz_inflate_one(bad.data(), bad.size())) << i << " flipped at " << at;
          Bytes shorter(s.begin(), s.begin() + static_cast<long>(at));
          EXPECT_TRUE(fuzz_inflate_one(shorter.data(), shorter.size())) << i << " cut at " << at;
        }
      }
    }
  }
}

}  // namespace
