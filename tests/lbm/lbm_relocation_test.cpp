// A relocation whose carried block goes bad: the manager parks the bad block
// behind the map and carries on with the last mapped block when the update
// does not need it, and refuses (also after a power-up) when it does.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "agent/logical_block_manager.h"
#include "board/nand/nand_driver.h"
#include "tests/lbm/fake_flash.h"
#include "tests/support/fake_raw_partitions.h"

namespace {

constexpr uint32_t B = FakeFlash::kBlockSize;

std::vector<uint8_t> block_of(uint8_t seed) {
  std::vector<uint8_t> v(B);
  for (uint32_t i = 0; i < B; i++) v[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 11));
  return v;
}

class LbmRelocation : public ::testing::Test {
 protected:
  // "image_backup" at blocks 0-9, "amss" at 20-30, logical 0-4 written at 20-24.
  void SetUp() override {
    g_flash.reset(40);
    fake_raw_partitions_clear();
    const RawPartition backup = {"image_backup", 0, 10, 0, FakeFlash::kPageSize};
    raw_partition_add(&backup);
    amss = {"amss", 20, 11, 0, FakeFlash::kPageSize};
    lbm_state_reset();
    ctx = {};
    ctx.partition = &amss;
    ctx.blocks_needed = 3;
    for (uint8_t k = 0; k < 5; k++) ASSERT_EQ(lbm_write_block(&ctx, k, block_of(k).data()), 1);
  }

  // The first n logical blocks as a bad-block-skipping read sees them.
  std::vector<uint8_t> logical(uint32_t n) {
    std::vector<uint8_t> img(static_cast<size_t>(n) * B);
    EXPECT_EQ(nand_read_partition(&amss, img.data(), static_cast<uint32_t>(img.size())),
              static_cast<int32_t>(img.size()));
    return img;
  }

  RawPartition amss;
  PortContext ctx;
};

// Logical 1 goes bad at 21, then the carried block 24 fails too while 23 is
// moved into it: 24 leaves the map, logical 3 (beyond the three blocks the
// update needs) gives up its block, and the blocks the update needs keep
// their order and data.
TEST_F(LbmRelocation, CarriedBlockGoingBadIsParkedWhenTheLastBlockIsNotNeeded) {
  g_flash.fail_program = {21, 24};
  const std::vector<uint8_t> fresh = block_of(50);
  ASSERT_EQ(lbm_write_block(&ctx, 1, fresh.data()), 1);
  EXPECT_TRUE(g_flash.marked_bad[21]);
  EXPECT_TRUE(g_flash.marked_bad[24]);
  const std::vector<uint8_t> img = logical(3);
  EXPECT_EQ(0, std::memcmp(img.data(), block_of(0).data(), B));
  EXPECT_EQ(0, std::memcmp(img.data() + B, fresh.data(), B));
  EXPECT_EQ(0, std::memcmp(img.data() + 2 * B, block_of(2).data(), B));

  // After a power-up the map holds: the next write of logical 2 lands on the
  // block the read sees as logical 2.
  lbm_state_reset();
  const std::vector<uint8_t> again = block_of(60);
  ASSERT_EQ(lbm_write_block(&ctx, 2, again.data()), 1);
  EXPECT_EQ(0, std::memcmp(logical(3).data() + 2 * B, again.data(), B));
  EXPECT_EQ(0, std::memcmp(logical(3).data() + B, fresh.data(), B));
}

// The same faults when the update needs all four blocks: nothing can leave
// the map, so the write fails, and the next power-up does not report the
// unfinished relocation as done.
TEST_F(LbmRelocation, CarriedBlockGoingBadFailsWhenEveryBlockIsNeeded) {
  ctx.blocks_needed = 4;
  ASSERT_EQ(lbm_open(&ctx), 1);
  g_flash.fail_program = {21, 24};
  EXPECT_EQ(lbm_write_block(&ctx, 1, block_of(50).data()), 0);
  EXPECT_TRUE(g_flash.marked_bad[24]);
  lbm_state_reset();
  EXPECT_EQ(lbm_open(&ctx), 0);
  EXPECT_EQ(lbm_write_block(&ctx, 2, block_of(60).data()), 0);
}

// A block that cannot be read while it is carried up fails the write too.
TEST_F(LbmRelocation, UnreadableBlockDuringARelocationFailsTheWrite) {
  g_flash.fail_program = {21};
  g_flash.marked_bad[23] = true;  // logical 3's block no longer reads
  EXPECT_EQ(lbm_write_block(&ctx, 1, block_of(50).data()), 0);
  EXPECT_EQ(0, std::memcmp(g_flash.block_ptr(20), block_of(0).data(), B)) << "logical 0 untouched";
}

}  // namespace
