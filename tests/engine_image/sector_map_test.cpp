// Signatures that leave excluded ranges out, and the floor searches.
#include <gtest/gtest.h>
#include <zlib.h>

#include "engine/image/calc_sig.h"
#include "engine/image/sector_map.h"
#include "tests/engine_image/image_harness.h"

namespace {

TEST(SectorSig, ExcludedRangesAreLeftOut) {
  const std::vector<uint8_t> b = image_test::random_bytes(4096, 3);
  const ExcludedRange one[] = {{100, 100, 50}, {CLOSE_OFFSET, CLOSE_OFFSET, 0}};
  const uint32_t want = calc_sig(calc_sig(0, b.data(), 100), b.data() + 150, 4096 - 150);
  EXPECT_EQ(sector_sig_old(one, b.data(), 0, 4096, 0), want);
  EXPECT_EQ(sector_sig_new(one, b.data(), 0, 4096, 0), want);
  // Old offset 0xFFFFFFFF: no range in old coordinates.
  const ExcludedRange newOnly[] = {{0xFFFFFFFF, 100, 50}, {CLOSE_OFFSET, CLOSE_OFFSET, 0}};
  EXPECT_EQ(sector_sig_old(newOnly, b.data(), 0, 4096, 0), calc_sig(0, b.data(), 4096));
  EXPECT_EQ(sector_sig_new(newOnly, b.data(), 0, 4096, 0), want);
  // A sector that starts inside a range, and one that ends inside it.
  EXPECT_EQ(sector_sig_old(one, b.data() + 120, 120, 200, 0), calc_sig(0, b.data() + 150, 170));
  EXPECT_EQ(sector_sig_old(one, b.data(), 0, 120, 0), calc_sig(0, b.data(), 100));
  // Continued over two pieces equals the whole.
  const uint32_t part = sector_sig_old(one, b.data(), 0, 2048, 0);
  EXPECT_EQ(sector_sig_old(one, b.data() + 2048, 2048, 2048, part), want);
  EXPECT_EQ(calc_sig(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(calc_sig(0x1234, "", 0), 0x1234u);
}

TEST(RangeFloor, LastRecordNotAboveTheValue) {
  const CopyPiece p[] = {{10, 0, 5}, {20, 5, 5}, {40, 30, 5}};
  EXPECT_EQ(range_floor_old(p, 9, 3), -1);
  EXPECT_EQ(range_floor_old(p, 10, 3), 0);
  EXPECT_EQ(range_floor_old(p, 39, 3), 1);
  EXPECT_EQ(range_floor_old(p, 1000, 3), 2);
  EXPECT_EQ(range_floor_old(p, 1000, 0), -1);
  EXPECT_EQ(range_floor_new(p, 29, 3), 1);
}

}  // namespace
