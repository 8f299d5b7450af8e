// The engine's signature is zlib's CRC-32: same value on every input, and
// continuable across any split.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "engine/image/calc_sig.h"

namespace {

// Fills the vector from a 32-bit generator that wraps on overflow, so the same n and seed give the
// same data on every run. The top byte of the state is taken: seed 1 steps to 1015568748, whose
// top byte is 60.
std::vector<uint8_t> bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return v;
}

TEST(CalcSig, EqualsZlibCrc32) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  };
  const std::string check = "123456789";
  const Case cases[] = {
      {"empty", {}},
      {"one zero byte", {0}},
      {"one 0xFF byte", {0xFF}},
      {"check string", std::vector<uint8_t>(check.begin(), check.end())},
      {"seven bytes (below one stride)", bytes(7, 1)},
      {"eight bytes", bytes(8, 2)},
      {"nine bytes", bytes(9, 3)},
      {"a sector", bytes(4096, 4)},
      {"an erased block", std::vector<uint8_t>(131072, 0xFF)},
      {"odd length", bytes(100003, 5)},
  };
  for (const auto& c : cases) {
    // An empty vector's data() may be null; zlib then returns 0, so calc_sig must also give 0 for
    // length 0.
    const uint32_t want = static_cast<uint32_t>(crc32(0, c.data.data(), static_cast<uInt>(c.data.size())));
    EXPECT_EQ(calc_sig(0, c.data.data(), static_cast<uint32_t>(c.data.size())), want) << c.what;
  }
  EXPECT_EQ(calc_sig(0, check.data(), 9), 0xCBF43926u);  // the standard check value
}

TEST(CalcSig, ContinuesFromAPreviousValueAtEverySplit) {
  const auto data = bytes(300, 9);
  const uint32_t whole = calc_sig(0, data.data(), 300);
  // Both ends are included: at 0 and at 300 one part is empty, so a zero-length call has to hand
  // back the value it was given.
  for (uint32_t split = 0; split <= 300; split++) {
    const uint32_t first = calc_sig(0, data.data(), split);
    ASSERT_EQ(calc_sig(first, data.data() + split, 300 - split), whole) << split;
  }
  // From a start value other than 0, as zlib continues it.
  const uint32_t start = 0x12345678;
  EXPECT_EQ(calc_sig(start, data.data(), 300), static_cast<uint32_t>(crc32(start, data.data(), 300)));
}

}  // namespace
